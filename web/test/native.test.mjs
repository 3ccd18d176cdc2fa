// The package against the native quorvel tool: the same samples for a table of frames, and the
// tool's sounds heard by decode, and decode's sounds heard by the tool, both ways at 44.1 and 48 kHz.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { load } from '../lib/index.js';
import { Missing, cannotRun, tempDir, tool } from './support/components.mjs';
import { readWav, wavOf } from './support/wav.mjs';

const qv = await load();
let quorvel = null;
let missing = '';
try {
  quorvel = tool();
} catch (err) {
  if (!(err instanceof Missing)) throw err;
  missing = err.message;
}
const work = tempDir('quorvel_web_native_');
after(() => work.remove());

const payload = (n, seed) => Uint8Array.from({ length: n }, (_, i) => (i * 37 + seed * 101 + 5) & 0xff);

// The tool's sound of data with the given options, as raw 16-bit samples.
function toolSound(data, o) {
  const args = ['encode', '--file', '-', '-o', '-', '--mode', o.mode, '--seed', String(o.seed)];
  if (o.repeat) args.push('--repeat', String(o.repeat));
  if (o.close) args.push('--close');
  if (o.appId) args.push('--app-id', String(o.appId));
  const out = execFileSync(quorvel, args, { input: Buffer.from(data), maxBuffer: 1 << 26 });
  return new Int16Array(out.buffer, out.byteOffset, out.length >> 1);
}

function firstDifference(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) if (a[i] !== b[i]) return `sample ${i}: ${a[i]} against ${b[i]}`;
  return a.length === b.length ? null : `lengths ${a.length} against ${b.length}`;
}

describe('with the native tool', () => {
  before((t) => { if (!quorvel) cannotRun(t, missing); });

  const frames = [
    { mode: 'pulse', length: 1, seed: 1 },
    { mode: 'pulse', length: 9, seed: 2 },
    { mode: 'pulse', length: 60, seed: 3, appId: 513 },
    { mode: 'pulse', length: 231, seed: 4 },
    { mode: 'pulse', length: 20, seed: 5, repeat: 3, close: true },
    { mode: 'phase', length: 7, seed: 6 },
    { mode: 'phase', length: 40, seed: 7, appId: -1 },
    { mode: 'phase', length: 238, seed: 8 },
    { mode: 'phase', length: 12, seed: 4000000000, repeat: 2, close: true },
  ];
  test('encode makes the native transmitters\' samples for a table of frames', (t) => {
    if (!quorvel) return cannotRun(t, missing);
    for (const f of frames) {
      const data = payload(f.length, f.seed);
      const ours = qv.encode(data, { mode: f.mode, seed: f.seed, repeat: f.repeat ?? 1, close: f.close ?? false, appId: f.appId ?? 0 });
      const native = toolSound(data, f);
      assert.equal(firstDifference(ours, native), null, JSON.stringify(f));
    }
  });

  for (const rate of [44100, 48000]) {
    for (const mode of ['pulse', 'phase']) {
      test(`the tool's ${mode}-mode file at ${rate} Hz is decoded`, (t) => {
        if (!quorvel) return cannotRun(t, missing);
        const file = join(work.dir, `tool_${mode}_${rate}.wav`);
        const text = `from the tool, ${mode} at ${rate}`;
        execFileSync(quorvel, ['encode', text, '--mode', mode, '--rate', String(rate), '-o', file]);
        const wav = readWav(readFileSync(file));
        assert.equal(wav.rate, rate);
        assert.deepEqual(qv.decode(wav.samples, { rate }).map((m) => [m.text, m.mode, m.kind]), [[text, mode, 'opening']]);
      });

      test(`the package's ${mode}-mode sound at ${rate} Hz is decoded by the tool`, (t) => {
        if (!quorvel) return cannotRun(t, missing);
        const text = `from the package, ${mode} at ${rate}`;
        const sound = qv.encode(text, { mode });
        const samples = rate === 44100 ? sound
          : Int16Array.from(qv.convertRate(sound, 44100, rate), (s) => Math.max(-32768, Math.min(32767, Math.round(s * 32768))));
        const file = join(work.dir, `package_${mode}_${rate}.wav`);
        writeFileSync(file, wavOf(samples, rate));
        const lines = execFileSync(quorvel, ['decode', file, '--json', '--no-progress'], { encoding: 'utf8' })
          .trim().split('\n').map((l) => JSON.parse(l)).filter((o) => o.type === 'message');
        assert.deepEqual(lines.map((o) => [o.text, o.mode]), [[text, mode]]);
      });
    }
  }
});
