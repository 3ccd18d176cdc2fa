// The package in Node: round trips, rate conversion at the input, conversations between engines
// in memory, and the errors callers get for bad arguments.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { load } from '../lib/index.js';

const qv = await load();
const bytes = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 131 + seed * 7 + 11) & 0xff);

describe('encode and decode', () => {
  const cases = [
    { mode: 'pulse', data: 'Hello, phone.' },
    { mode: 'phase', data: 'Hello, phone.' },
    { mode: 'pulse', data: bytes(1, 1) },
    { mode: 'pulse', data: bytes(231, 2) },
    { mode: 'phase', data: bytes(238, 3) },
    { mode: 'phase', data: 'ünïcödé ✓' },
  ];
  for (const { mode, data } of cases) {
    const label = typeof data === 'string' ? JSON.stringify(data) : `${data.length} bytes`;
    test(`${mode}: ${label} comes back with its mode, kind and text`, () => {
      const sound = qv.encode(data, { mode, seed: 42 });
      assert.ok(sound instanceof Int16Array && sound.length > 4410);
      const heard = qv.decode(sound);
      assert.equal(heard.length, 1);
      const [m] = heard;
      const expected = typeof data === 'string' ? new TextEncoder().encode(data) : data;
      assert.deepEqual(m.data, expected);
      assert.equal(m.mode, mode);
      assert.equal(m.kind, 'opening');
      assert.equal(m.text, typeof data === 'string' ? data : undefined);
      assert.ok(m.time > 0 && m.time <= sound.length / 44100, `time ${m.time}`);
      // Listening on the other mode only hears nothing.
      assert.deepEqual(qv.decode(sound, { mode: mode === 'pulse' ? 'phase' : 'pulse' }), []);
    });
  }

  test('the same seed gives the same sound, another seed another frame', () => {
    const a = qv.encode('seeded', { seed: 9 });
    assert.deepEqual(qv.encode('seeded', { seed: 9 }), a);
    assert.notDeepEqual(qv.encode('seeded', { seed: 10 }), a);
  });

  test('a recording of several messages gives them all, in order, with the exact receivers too', () => {
    const parts = ['first', 'second', 'third'].map((t, i) => qv.encode(t, { mode: i === 1 ? 'phase' : 'pulse', seed: i }));
    const gap = new Int16Array(22050);
    const all = new Int16Array(parts.reduce((n, p) => n + p.length + gap.length, 0));
    let at = 0;
    for (const p of parts) {
      all.set(p, at);
      at += p.length + gap.length;
    }
    for (const receiver of ['robust', 'exact']) {
      assert.deepEqual(qv.decode(all, { receiver }).map((m) => [m.text, m.mode]),
        [['first', 'pulse'], ['second', 'phase'], ['third', 'pulse']], receiver);
    }
  });

  test('48 kHz float input, as a browser records it, is converted and heard in both modes', () => {
    for (const mode of ['pulse', 'phase']) {
      const sound = qv.encode(`at 48 kHz in ${mode} mode`, { mode, seed: 3 });
      const floats = qv.convertRate(sound, 44100, 48000);
      assert.ok(floats instanceof Float32Array);
      assert.equal(floats.length, Math.round((sound.length * 48000) / 44100));
      // Quieter and with a little noise, as a microphone gives it.
      let seed = 1;
      const noisy = floats.map((s) => {
        seed = (seed * 1103515245 + 12345) >>> 0;
        return 0.3 * s + 0.002 * ((seed / 2 ** 32) - 0.5);
      });
      const heard = qv.decode(noisy, { rate: 48000 });
      assert.deepEqual(heard.map((m) => [m.text, m.mode]), [[`at 48 kHz in ${mode} mode`, mode]]);
    }
  });

  test('rate conversion there and back keeps a tone within 0.1 dB and its shape', () => {
    const n = 44100;
    const tone = Float32Array.from({ length: n }, (_, i) => 0.5 * Math.sin((2 * Math.PI * 13092 * i) / 44100));
    const back = qv.convertRate(qv.convertRate(tone, 44100, 48000), 48000, 44100);
    assert.equal(back.length, n);
    let err = 0;
    let sig = 0;
    for (let i = 2000; i < n - 2000; i++) {
      err += (back[i] - tone[i]) ** 2;
      sig += tone[i] ** 2;
    }
    const snr = 10 * Math.log10(sig / err);
    assert.ok(snr > 60, `there and back: SNR ${snr.toFixed(1)} dB`);
  });
});

// Two engines on one desk, in memory: each one's sound is fed to the other block by block, with
// silence between sounds; an engine is told its sound has played once its last block was fed.
function desk(a, b, outbox, until, seconds) {
  const block = 2205;
  const playing = new Map([[a, null], [b, null]]);
  for (let t = 0; t < (seconds * 44100) / block && !until(); t++) {
    const blocks = new Map();
    for (const e of [a, b]) {
      let p = playing.get(e);
      if (!p && outbox.get(e).length) p = { sound: outbox.get(e).shift(), at: 0 };
      const out = new Int16Array(block);
      if (p) {
        out.set(p.sound.subarray(p.at, p.at + block));
        p.at += block;
        if (p.at >= p.sound.length) {
          blocks.set(e, { out, ended: true });
          p = null;
        }
      }
      playing.set(e, p);
      if (!blocks.has(e)) blocks.set(e, { out, ended: false });
    }
    a.feed(blocks.get(b).out);
    b.feed(blocks.get(a).out);
    for (const e of [a, b]) if (blocks.get(e).ended) e.soundPlayed();
  }
}

describe('Engine', () => {
  function pair(modeA = 'pulse') {
    const got = { a: [], b: [], errors: [] };
    const outbox = new Map();
    const a = new qv.Engine({
      onMessage: (data, info) => got.a.push({ data, info }),
      onSound: (s, info) => { assert.equal(info.rate, 44100); outbox.get(a).push(s); },
      onError: (code, text) => got.errors.push(['a', code, text]),
    });
    const b = new qv.Engine({
      onMessage: (data, info) => got.b.push({ data, info }),
      onSound: (s) => outbox.get(b).push(s),
      onError: (code, text) => got.errors.push(['b', code, text]),
    });
    outbox.set(a, []);
    outbox.set(b, []);
    a.setMode(modeA);
    b.setMode('both');
    return { a, b, got, outbox };
  }

  for (const mode of ['pulse', 'phase']) {
    test(`a 700-byte message in ${mode} mode is fetched in fragments and answered`, () => {
      const { a, b, got, outbox } = pair(mode);
      const message = bytes(700, 5);
      a.send(message);
      desk(a, b, outbox, () => got.b.length > 0, 60);
      assert.equal(got.b.length, 1, `B heard ${got.b.length} messages; errors ${JSON.stringify(got.errors)}`);
      assert.deepEqual(got.b[0].data, message);
      assert.equal(got.b[0].info.mode, mode);
      assert.equal(got.b[0].info.kind, 'opening');
      // B answers in the conversation, on its mode, from inside its own callback's aftermath.
      b.send('got all 700');
      desk(a, b, outbox, () => got.a.length > 0, 20);
      assert.deepEqual(got.a.map((m) => [m.info.text, m.info.kind, m.info.mode]), [['got all 700', 'reply', mode]]);
      assert.deepEqual(got.errors, []);
      a.free();
      b.free();
    });
  }

  test('ack mode unanswered ends in error 1 after its retries', () => {
    const errors = [];
    let sounds = 0;
    const e = new qv.Engine({ onSound: () => { sounds++; e.soundPlayed(); }, onError: (c, t) => errors.push([c, t]) });
    e.send('anyone?', { ackMs: 300, retries: 2 });
    for (let i = 0; i < 40 && !errors.length; i++) e.feed(new Int16Array(4410));
    assert.equal(errors.length, 1);
    assert.equal(errors[0][0], 1);
    assert.match(errors[0][1], /Exceeded retries/);
    assert.equal(sounds, 3);
    e.free();
  });

  test('an unanswered message ends its conversation with error 2 once the answer timeout has passed', () => {
    for (const ms of [800, 3000]) {
      const errors = [];
      const e = new qv.Engine({ onSound: () => e.soundPlayed(), onError: (c) => errors.push(c) });
      e.setAnswerTimeout(ms);
      e.send('hello?');
      let fed = 0;
      while (!errors.length && fed < 10 * 44100) {
        e.feed(new Int16Array(441));
        fed += 441;
      }
      assert.deepEqual(errors, [2]);
      // Counted in samples from the end of the own sound, which played at once here.
      assert.ok(Math.abs((fed / 44100) * 1000 - ms) <= 50, `error after ${(fed / 44.1).toFixed(0)} ms of samples, timeout ${ms}`);
      e.free();
    }
  });

  test('a callback that throws does not stop the engine or the events after it', () => {
    const heard = [];
    const thrown = [];
    const rx = new qv.Engine({
      onMessage: (d, info) => { heard.push(info.text); throw new Error(`from the callback: ${info.text}`); },
      onCallbackError: (err, event) => thrown.push([err.message, event]),
    });
    for (const text of ['one', 'two']) {
      rx.feed(qv.encode(text, { seed: text.length + heard.length }));
      rx.feed(new Int16Array(44100));
      rx.reset();
    }
    assert.deepEqual(heard, ['one', 'two']);
    assert.deepEqual(thrown, [['from the callback: one', 'message'], ['from the callback: two', 'message']]);
    rx.free();
  });

  test('48 kHz float blocks fed in odd sizes are converted on the way in', () => {
    const heard = [];
    const rx = new qv.Engine({ onMessage: (d, info) => heard.push(info.text) });
    rx.setMode('both');
    const floats = qv.convertRate(qv.encode('odd blocks at 48k', { mode: 'phase', seed: 1 }), 44100, 48000);
    const all = new Float32Array(floats.length + 48000);
    all.set(floats);
    for (let at = 0, k = 0; at < all.length; k++) {
      const n = [1, 127, 480, 4099][k % 4];
      rx.feed(all.subarray(at, at + n), 48000);
      at += n;
    }
    assert.deepEqual(heard, ['odd blocks at 48k']);
    rx.free();
  });

  test('engines dropped without free() are released once collected', () => {
    const script = new URL('./support/dropped_engines.mjs', import.meta.url);
    const out = JSON.parse(execFileSync(process.execPath, ['--expose-gc', fileURLToPath(script)], { encoding: 'utf8' }));
    // 300 engines held at once would take over 300 MB; collected ones leave their memory for reuse.
    assert.ok(out.heapBytes < 100 * 2 ** 20, `module memory ${out.heapBytes} bytes`);
    assert.ok(out.held < 40, `${out.held} engines still held`);
  });

  test('free() releases the engine once; later calls say it was freed', () => {
    const e = new qv.Engine();
    e.free();
    e.free();
    assert.throws(() => e.send('x'), /used after free/);
    assert.throws(() => e.feed(new Int16Array(10)), /used after free/);
  });
});

describe('bad arguments throw clear errors', () => {
  const e = new qv.Engine();
  const cases = [
    ['encode of a number', () => qv.encode(5), TypeError, /encode: data must be a string or a Uint8Array, not number 5/],
    ['encode of nothing', () => qv.encode(''), Error, /encode: .*empty|no bytes/i],
    ['encode too long for pulse', () => qv.encode(bytes(232, 0)), Error, /encode: .*too long|does not fit/i],
    ['encode in an unknown mode', () => qv.encode('x', { mode: 'fm' }), RangeError, /encode: mode must be 'pulse', 'phase', not "fm"/],
    ['encode with a fractional seed', () => qv.encode('x', { seed: 1.5 }), TypeError, /encode: seed must be an integer/],
    ['encode a run phase mode cannot carry', () => qv.encode(new Uint8Array(8), { mode: 'phase' }), Error, /encode: /],
    ['decode of an Array', () => qv.decode([0, 1, 2]), TypeError, /decode: samples must be an Int16Array or a Float32Array, not Array/],
    ['decode at rate 0', () => qv.decode(new Int16Array(10), { rate: 0 }), RangeError, /decode: rate must be in 1\.\.768000/],
    ['decode at a rate too far from 44100', () => qv.decode(new Int16Array(10), { rate: 100 }), Error, /decode: .*rate/i],
    ['decode with an unknown receiver', () => qv.decode(new Int16Array(10), { receiver: 'best' }), RangeError, /receiver must be 'robust', 'exact'/],
    ['Engine with a callback that is not a function', () => new qv.Engine({ onMessage: 'x' }), TypeError, /onMessage must be a function/],
    ['send of nothing', () => e.send(new Uint8Array(0)), Error, /send: .*empty|no bytes/i],
    ['send of 4095 bytes', () => e.send(new Uint8Array(4095).fill(1)), Error, /send: .*too long|does not fit/i],
    ['send with retries -1', () => e.send('x', { ackMs: 100, retries: -1 }), RangeError, /send: retries must be in 0\.\.100/],
    ['feed of a string', () => e.feed('abc'), TypeError, /feed: samples must be an Int16Array or a Float32Array/],
    ['setMode none', () => e.setMode('none'), RangeError, /setMode: mode must be 'pulse', 'phase', 'both'/],
    ['setAppId 70000', () => e.setAppId(70000), RangeError, /setAppId: id must be in -32768\.\.65535/],
    ['setReceiver fast', () => e.setReceiver('fast'), RangeError, /setReceiver: profile must be/],
    ['setAnswerTimeout 0', () => e.setAnswerTimeout(0), RangeError, /setAnswerTimeout: ms must be in 1\.\.2000000000/],
  ];
  for (const [name, fn, type, pattern] of cases) {
    test(name, () => assert.throws(fn, (err) => err instanceof type && pattern.test(err.message)));
  }
  test('the engine is still usable after refused calls', () => {
    e.setMode('phase');
    e.send('still here');
    e.free();
  });
});
