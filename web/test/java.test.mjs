// The demo page and the Java desktop demo (quorvel-desktop.jar, javax.sound through ALSA's
// PulseAudio plugin) on one private PulseAudio daemon, the page in Debian's chromium, a real
// window under Xvfb: the demo's send is heard by the page (#messages), and the page's Send is heard
// by the demo's listen --once, whose --reply the page shows, in both modes.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import {
  Missing, cannotRun, javaDemo, pressSendUntilHeard, runProcess, sendUntilShown, shownOn, startDemoStage, stopAll, tempDir,
} from './support/components.mjs';

const work = tempDir('quorvel_web_java_');
const stops = [];
let setupError = null;
let page;
let demo;
let pulse;
const pageErrors = [];

// Runs the Java demo on the test's daemon; resolves with its exit code and output.
const runDemo = (args, options) =>
  runProcess(demo.java, [`-Dquorvel.library=${demo.library}`, '-jar', demo.jar, ...args], pulse.env, options);

before(async () => {
  try {
    demo = javaDemo();
    const stage = await startDemoStage(work.dir, stops, pageErrors);
    pulse = stage.pulse;
    page = await stage.openDemo(await stage.launch('profile', '--use-fake-ui-for-media-stream'));
    await page.click('#listen');
    await page.waitForFunction(() => /Listening at \d+ Hz/.test(document.getElementById('status').textContent), { timeout: 15000 });
  } catch (err) {
    if (!(err instanceof Missing)) throw err;
    setupError = err.message;
  }
});

after(async () => {
  await stopAll(stops);
  work.remove();
});

const messagesText = () => page.$eval('#messages', (e) => e.innerText);

describe('the demo page and the Java desktop demo', () => {
  // One send after the other with no Send of the page's between: the page must leave each
  // conversation it heard opened, or it drops the next one.
  for (const mode of ['pulse', 'phase']) {
    test(`the page hears the Java demo's send in ${mode} mode`, async (t) => {
      if (setupError) return cannotRun(t, setupError);
      const text = `java to page in ${mode} mode`;
      const tries = await sendUntilShown(page, runDemo, text, mode);
      if (tries > 1) console.error(`note: the page heard the Java demo's ${mode}-mode send at try ${tries}`);
      assert.match(await messagesText(), new RegExp(`${text}\\s*${mode}, -?\\d+\\.\\d dBFS, \\d\\d:\\d\\d:\\d\\d`));
    });
  }

  for (const mode of ['pulse', 'phase']) {
    test(`the Java demo's listen --once --reply hears the page's Send in ${mode} mode`, async (t) => {
      if (setupError) return cannotRun(t, setupError);
      const text = `page to java in ${mode} mode`;
      const answer = `java answers in ${mode} mode`;
      // The demo says it is listening once its line is open; its first block takes a moment more.
      const { tries, heard } = await pressSendUntilHeard(page, runDemo,
        ['listen', '--once', '--seconds', '60', '--reply', answer], text, mode, { settleMs: 500 });
      if (tries > 1) console.error(`note: the Java demo heard the page's ${mode}-mode Send at try ${tries}`);
      assert.equal(heard.code, 0, `the demo's listen exit ${heard.code}: ${heard.stdout} ${heard.stderr}`);
      assert.match(heard.stdout, new RegExp(`message, ${text.length} bytes: ${text}`));
      if (!(await shownOn(page, answer, 20000))) assert.fail(`the page did not show the answer "${answer}": ${await messagesText()}`);
    });
  }

  test('raised no errors on the page', (t) => {
    if (setupError) return cannotRun(t, setupError);
    assert.deepEqual(pageErrors, []);
  });
});
