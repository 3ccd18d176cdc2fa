// The demo page in Debian's chromium, a real window under Xvfb, on a PulseAudio daemon of the
// test's own (a null sink, and a source remapped from its monitor as the microphone): the native
// tool's send is heard by the page, the page's Send is heard by the tool's listen --once, in both
// modes; a screenshot shows a real render; a refused and an absent microphone are told apart; the
// page raises no errors.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import {
  Missing, cannotRun, pressSendUntilHeard, runProcess, sendUntilShown, shownOn, startDemoStage, stopAll, tempDir, tool, web,
} from './support/components.mjs';
import { coloursIn, readPng } from './support/png.mjs';

const work = tempDir('quorvel_web_page_');
const stops = [];
let setupError = null;
let page;
let browser;
let launch;
let openDemo;
let quorvel;
let pulse;
const pageErrors = [];

// Runs the tool on the test's daemon; resolves with its exit code and output.
const runTool = (args, options) => runProcess(quorvel, args, pulse.env, options);

before(async () => {
  try {
    quorvel = tool();
    const stage = await startDemoStage(work.dir, stops, pageErrors);
    ({ pulse, launch, openDemo } = stage);
    // The microphone prompt answered Allow, as a user does.
    browser = await launch('profile', '--use-fake-ui-for-media-stream');
    page = await openDemo(browser);
  } catch (err) {
    if (!(err instanceof Missing)) throw err;
    setupError = err.message;
  }
});

after(async () => {
  await stopAll(stops);
  work.remove();
});

// Presses Listen on a fresh page of a fresh browser context and returns the status shown.
async function listenStatus(where) {
  const context = await where.createBrowserContext();
  try {
    const p = await openDemo(context);
    await p.click('#listen');
    await p.waitForFunction(() => document.getElementById('status').classList.contains('error'), { timeout: 15000 })
      .catch(() => {});
    return await p.$eval('#status', (e) => ({ text: e.textContent, error: e.classList.contains('error') }));
  } finally {
    await context.close();
  }
}

const messagesText = () => page.$eval('#messages', (e) => e.innerText);

describe('the demo page in chromium', () => {
  test('listens to the microphone', async (t) => {
    if (setupError) return cannotRun(t, setupError);
    await page.click('#listen');
    await page.waitForFunction(() => /Listening at \d+ Hz/.test(document.getElementById('status').textContent), { timeout: 15000 });
  });

  for (const mode of ['pulse', 'phase']) {
    test(`hears the tool's send in ${mode} mode`, async (t) => {
      if (setupError) return cannotRun(t, setupError);
      const text = `tool to page in ${mode} mode`;
      const tries = await sendUntilShown(page, runTool, text, mode);
      if (tries > 1) console.error(`note: the page heard the tool's ${mode}-mode send at try ${tries}`);
      assert.match(await messagesText(), new RegExp(`${text}\\s*${mode}, -?\\d+\\.\\d dBFS, \\d\\d:\\d\\d:\\d\\d`));
    });

    test(`its Send in ${mode} mode is heard by the tool's listen --once, and the answer by the page`, async (t) => {
      if (setupError) return cannotRun(t, setupError);
      const text = `page to tool in ${mode} mode`;
      const answer = `tool answers in ${mode} mode`;
      const { tries, heard } = await pressSendUntilHeard(page, runTool,
        ['listen', '--once', '--frames', '--seconds', '60', '--reply', answer], text, mode);
      if (tries > 1) console.error(`note: listen heard the page's ${mode}-mode Send at try ${tries}`);
      assert.equal(heard.code, 0, `listen exit ${heard.code}: ${heard.stdout} ${heard.stderr}`);
      assert.match(heard.stdout, new RegExp(`message, ${text.length} bytes.*${mode}.*: ${text}`));
      if (!(await shownOn(page, answer, 20000))) assert.fail(`the page did not show the answer "${answer}": ${await messagesText()}`);
      // The conversation ends when the answer timeout passes without a further message; until
      // then the page's engine takes no new opening message.
      await page.waitForFunction(() => document.getElementById('status').textContent.includes('No answer came'), { timeout: 15000 });
    });
  }

  test('renders: a screenshot with the spectrogram drawn and the messages listed', async (t) => {
    if (setupError) return cannotRun(t, setupError);
    const dir = join(web, 'build');
    mkdirSync(dir, { recursive: true });
    const file = join(dir, 'demo_page.png');
    const png = Buffer.from(await page.screenshot({ type: 'png' }));
    writeFileSync(file, png);
    const image = readPng(png);
    const box = await page.$eval('#spectrogram', (e) => {
      const r = e.getBoundingClientRect();
      return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
    });
    const scale = image.width / (await page.evaluate(() => window.innerWidth));
    // The spectrogram of the sounds just played: many shades, not one flat colour.
    const shades = coloursIn(image, Math.round(box.x * scale), Math.round(box.y * scale), Math.round(box.w * scale), Math.round(box.h * scale));
    assert.ok(shades > 40, `the spectrogram has ${shades} colours (${file})`);
    assert.ok(coloursIn(image, 0, 0, image.width, image.height) > 100, `the page is blank (${file})`);
  });

  test('says so when the microphone is refused', async (t) => {
    if (setupError) return cannotRun(t, setupError);
    // A browser whose microphone prompt is answered Block.
    const status = await listenStatus(await launch('profile-deny', '--deny-permission-prompts'));
    assert.deepEqual(status, { text: 'The microphone was refused: allow this page to use it and press Listen again.', error: true });
  });

  test('says so when there is no microphone', async (t) => {
    if (setupError) return cannotRun(t, setupError);
    // Without the remapped source the daemon has only monitor sources, which are no microphones.
    execFileSync('pactl', ['unload-module', 'module-remap-source'], { env: pulse.env });
    const status = await listenStatus(browser);
    assert.deepEqual(status, { text: 'No microphone was found: connect one and press Listen again.', error: true });
  });

  test('raised no errors', (t) => {
    if (setupError) return cannotRun(t, setupError);
    assert.deepEqual(pageErrors, []);
  });
});
