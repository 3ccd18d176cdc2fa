// The real components the tests use: the native quorvel tool, a private PulseAudio daemon, an X
// server (Xvfb) and Debian's chromium. A test that cannot find one says so loudly and is skipped;
// under QUORVEL_AUDIO_REQUIRED=1 (as the test command sets it) or CI it fails instead.
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { delimiter, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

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
