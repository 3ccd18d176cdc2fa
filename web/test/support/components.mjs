// The real components the tests use: the native quorvel tool, the Java desktop demo, a private
// PulseAudio daemon, an X server (Xvfb) and Debian's chromium, and the demo page's stage built of
// them. A test that cannot find one says so loudly and is skipped; under QUORVEL_AUDIO_REQUIRED=1
// (as the test command sets it) or CI it fails instead.
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import puppeteer from 'puppeteer-core';
import { serve } from '../../tools/server.mjs';

export const web = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const required = process.env.QUORVEL_AUDIO_REQUIRED === '1' || Boolean(process.env.CI);

export class Missing extends Error {}

/** Skips t with the reason, printed where it is seen; under the required setting it fails. */
export function cannotRun(t, reason) {
  if (required) throw new Error(`must run here but cannot: ${reason}`);
  console.error(`SKIPPED ${t.name}: ${reason}`);
  t.skip(reason);
}

function executable(path) {
  try {
    accessSync(path, constants.X_OK);
    return true;
  } catch {
    return false;
  }
}

export function onPath(names) {
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of names) if (dir && executable(join(dir, name))) return join(dir, name);
  }
  return null;
}

/** The native tool: QUORVEL_TOOL, or the repository's build. */
export function tool() {
  const path = process.env.QUORVEL_TOOL ?? resolve(web, '..', 'build', 'tools', 'quorvel', 'quorvel');
  if (!executable(path)) throw new Missing(`the native quorvel tool is not at ${path} (build the repository, or set QUORVEL_TOOL)`);
  return path;
}

/**
 * The Java desktop demo: a JVM (QUORVEL_JAVA, or java on PATH), quorvel-desktop.jar
 * (QUORVEL_DESKTOP_JAR) and libQuorvel.so (QUORVEL_LIBRARY), the jar and library by default from
 * the repository's build.
 */
export function javaDemo() {
  const build = resolve(web, '..', 'build');
  const java = process.env.QUORVEL_JAVA ?? onPath(['java']);
  if (!java || !executable(java)) throw new Missing('no JVM (Debian package default-jdk-headless), or set QUORVEL_JAVA');
  const jar = process.env.QUORVEL_DESKTOP_JAR ?? join(build, 'quorvel-desktop.jar');
  const library = process.env.QUORVEL_LIBRARY ?? join(build, 'libQuorvel.so');
  for (const [path, what] of [[jar, 'QUORVEL_DESKTOP_JAR'], [library, 'QUORVEL_LIBRARY']]) {
    if (!existsSync(path)) throw new Missing(`${path} is not there (build the repository with Java, or set ${what})`);
  }
  return { java, jar, library };
}

export function tempDir(prefix) {
  const dir = mkdtempSync(join(tmpdir(), prefix));
  return { dir, remove: () => rmSync(dir, { recursive: true, force: true }) };
}

/** A PulseAudio daemon of the test's own (support/pulse.sh); env reaches it. */
export function startPulse(dir) {
  let pid;
  try {
    pid = Number(execFileSync(join(web, 'test', 'support', 'pulse.sh'), [dir], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] }).trim());
  } catch (err) {
    throw new Missing(`no PulseAudio daemon: ${String(err.stderr ?? err.message).trim()}`);
  }
  const env = {
    ...process.env, HOME: join(dir, 'home'), XDG_RUNTIME_DIR: join(dir, 'run'),
    PULSE_CLIENTCONFIG: join(dir, 'client.conf'),
  };
  for (const k of ['PULSE_SERVER', 'PULSE_SINK', 'PULSE_SOURCE']) delete env[k];
  return {
    env,
    stop() {
      try { process.kill(pid); } catch { /* gone already */ }
    },
  };
}

/** An X server of the test's own; resolves to { display, stop() }. */
export function startXvfb() {
  const xvfb = onPath(['Xvfb']);
  if (!xvfb) return Promise.reject(new Missing('Xvfb is not installed (Debian package xvfb)'));
  return new Promise((ok, fail) => {
    const child = spawn(xvfb, ['-displayfd', '3', '-screen', '0', '1280x1000x24', '-nolisten', 'tcp'],
      { stdio: ['ignore', 'ignore', 'pipe', 'pipe'] });
    let text = '';
    let errors = '';
    const timer = setTimeout(() => { child.kill(); fail(new Missing(`Xvfb did not start: ${errors}`)); }, 15000);
    child.stderr.on('data', (d) => { errors += d; });
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) {
        clearTimeout(timer);
        ok({ display: `:${text.trim()}`, stop: () => child.kill() });
      }
    });
    child.on('exit', (code) => { clearTimeout(timer); fail(new Missing(`Xvfb exited (${code}): ${errors}`)); });
  });
}

/** Debian's chromium, or CHROMIUM. */
export function chromium() {
  const path = process.env.CHROMIUM ?? onPath(['chromium', 'chromium-browser', 'google-chrome']);
  if (!path || !existsSync(path)) throw new Missing('chromium is not installed (Debian package chromium), or set CHROMIUM');
  return path;
}

/**
 * Runs command with args on env, killed after timeoutMs. Returns { stdout, stderr, done }: the
 * output so far, and a promise of { code, stdout, stderr } at its exit; onErr hears the whole
 * stderr so far each time more comes.
 */
export function runProcess(command, args, env, { onErr, timeoutMs = 90000 } = {}) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '' };
  child.stdout.on('data', (d) => { out.stdout += d; });
  child.stderr.on('data', (d) => { out.stderr += d; onErr?.(out.stderr); });
  const timer = setTimeout(() => child.kill(), timeoutMs);
  out.done = new Promise((ok) => child.on('close', (code) => { clearTimeout(timer); ok({ code, ...out }); }));
  return out;
}

/**
 * The demo page's stage in workDir: a private PulseAudio daemon, an X server, the web folder
 * served over HTTP, launch(profile, ...args), which starts chromium with those extra arguments in
 * a real window on them (its user data in workDir/<profile>), and openDemo. Every part started is
 * added to stops, to be stopped in that order (browsers first); pageErrors collects what the
 * pages opened by openDemo raise.
 */
export async function startDemoStage(workDir, stops, pageErrors) {
  const browserPath = chromium();
  const pulse = startPulse(workDir);
  stops.push(() => pulse.stop());
  const x = await startXvfb();
  stops.push(x.stop);
  const site = await serve(web);
  stops.push(() => site.server.close());
  const launch = async (profile, ...extraArgs) => {
    const args = [
      ...extraArgs, '--autoplay-policy=no-user-gesture-required',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--no-first-run', '--disable-quic', '--window-size=1100,900',
      // Output buffers of 2048 frames: fewer gaps in the sound when the machine is busy.
      '--audio-buffer-size=2048',
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    const browser = await puppeteer.launch({
      executablePath: browserPath, headless: false, args, userDataDir: join(workDir, profile),
      env: { ...pulse.env, DISPLAY: x.display }, defaultViewport: { width: 1080, height: 820 },
    });
    stops.unshift(() => browser.close());
    return browser;
  };
  // A new page (of a browser or a browser context) on the demo, once it says it is ready.
  const openDemo = async (where) => {
    const p = await where.newPage();
    p.on('pageerror', (err) => pageErrors.push(`page error: ${err.message}`));
    p.on('console', (m) => { if (m.type() === 'error') pageErrors.push(`console: ${m.text()}`); });
    p.on('requestfailed', (r) => pageErrors.push(`request failed: ${r.url()}`));
    await p.goto(`${site.url}/demo/index.html`);
    await p.waitForSelector('body[data-ready="true"]', { timeout: 20000 });
    return p;
  };
  return { pulse, launch, openDemo };
}

/** Stops what stops holds, in order, whatever each stop throws. */
export async function stopAll(stops) {
  for (const stop of stops) {
    try { await stop(); } catch { /* going down anyway */ }
  }
}

/** Whether the page's #messages shows text, waiting up to ms for it (0: as it is now). */
export async function shownOn(page, text, ms) {
  if (ms === 0) return page.$eval('#messages', (e, x) => e.innerText.includes(x), text);
  return page.waitForFunction((x) => document.getElementById('messages').innerText.includes(x), { timeout: ms }, text)
    .then(() => true, () => false);
}

// A sound played through a busy machine's sound server can come out with a gap, which damages
// its frame; as a user would, the tests send again, up to this many times in all.
export const SEND_ATTEMPTS = 3;

/**
 * Sends text in mode with send(args) (a runProcess of the tool's or the demo's send) until the
 * page shows it, up to SEND_ATTEMPTS times, 8 s apart; fails when it never does. Returns the sends
 * made.
 */
export async function sendUntilShown(page, send, text, mode) {
  let tries = 0;
  while (tries < SEND_ATTEMPTS && !(await shownOn(page, text, 0))) {
    tries++;
    const sent = await send(['send', text, '--mode', mode]).done;
    if (sent.code !== 0) throw new Error(`send exit ${sent.code}: ${sent.stderr}`);
    await shownOn(page, text, 8000);
  }
  if (!(await shownOn(page, text, 0))) {
    const messages = await page.$eval('#messages', (e) => e.innerText);
    throw new Error(`the page did not show "${text}" after ${tries} sends: ${messages}`);
  }
  return tries;
}

/**
 * Starts listener = run(args, options) (a runProcess of a listen) and, once it says it is
 * listening, presses the page's Send with text in mode until the listener exits, up to
 * SEND_ATTEMPTS presses 8 s apart. Resolves with the presses made and the listener's exit.
 */
export async function pressSendUntilHeard(page, run, args, text, mode, { settleMs = 0 } = {}) {
  let listening;
  const ready = new Promise((ok) => { listening = ok; });
  const listener = run(args, { onErr: (e) => { if (e.includes('listening')) listening(); } });
  await Promise.race([ready, listener.done]);
  if (settleMs > 0) await new Promise((r) => setTimeout(r, settleMs));
  await page.$eval('#send-text', (e, v) => { e.value = v; }, text);
  await page.select('#mode', mode);
  let tries = 0;
  let exited = false;
  listener.done.then(() => { exited = true; });
  while (tries < SEND_ATTEMPTS && !exited) {
    tries++;
    await page.click('#send');
    for (let i = 0; i < 80 && !exited; i++) await new Promise((r) => setTimeout(r, 100));
  }
  return { tries, heard: await listener.done };
}
