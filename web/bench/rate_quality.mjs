// The package's rate conversion (the core's RateStream, which decode and Engine.feed use, as the
// tool does) beside libsoxr at its high quality (`sox ... rate -h`), the tool's converter before
// RateStream: the error against an exact tone after 48000 to 44100 Hz; and the messages decoded
// from noisy 48 kHz recordings by the package and by the tool.
//   node bench/rate_quality.mjs [RECORDINGS=20]      (needs sox and the native build's tool)
import { execFileSync } from 'node:child_process';
import { mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { load } from '../lib/index.js';
import { wavOf } from '../test/support/wav.mjs';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const quorvel = process.env.QUORVEL_TOOL ?? resolve(web, '..', 'build', 'tools', 'quorvel', 'quorvel');
const out = join(web, 'build', 'bench');
mkdirSync(out, { recursive: true });
const qv = await load();
const recordings = Number(process.argv[2] ?? 20);

const tone = (hz, rate, n) => Float32Array.from({ length: n }, (_, i) => 0.5 * Math.sin((2 * Math.PI * hz * i) / rate));
function snr(got, want) {
  let e = 0;
  let s = 0;
  for (let i = 4000; i < want.length - 4000; i++) {
    e += (got[i] - want[i]) ** 2;
    s += want[i] ** 2;
  }
  return 10 * Math.log10(s / e);
}
console.log('| tone, 48000 to 44100 Hz | package and tool (RateStream) | libsoxr HQ (sox rate -h) |');
console.log('|---|---|---|');
for (const hz of [1000, 6000, 13092, 18000, 20000]) {
  const input = tone(hz, 48000, 96000);
  const want = tone(hz, 44100, 88200);
  const ours = qv.convertRate(input, 48000, 44100);
  const raw = join(out, 'tone.f32');
  writeFileSync(raw, Buffer.from(input.buffer));
  const soxOut = execFileSync('sox', ['-t', 'f32', '-r', '48000', '-c', '1', raw, '-t', 'f32', '-', 'rate', '-h', '44100']);
  const theirs = new Float32Array(soxOut.buffer.slice(soxOut.byteOffset, soxOut.byteOffset + soxOut.length));
  console.log(`| ${hz} Hz | ${snr(ours, want).toFixed(1)} dB | ${snr(theirs, want).toFixed(1)} dB |`);
}

// Noisy 48 kHz recordings: a message at -20 dBFS in white noise at the given SNR of the sound.
let seed = 7;
const gauss = () => {
  seed = (seed * 1103515245 + 12345) >>> 0;
  const u = (seed + 1) / 2 ** 32;
  seed = (seed * 1103515245 + 12345) >>> 0;
  return Math.sqrt(-2 * Math.log(u)) * Math.cos((2 * Math.PI * seed) / 2 ** 32);
};
console.log(`\n| mode, SNR | messages decoded of ${recordings}: package | tool |`);
console.log('|---|---|---|');
for (const [mode, snrDb] of [['pulse', -5], ['phase', -2]]) {
  let ours = 0;
  let tools = 0;
  for (let k = 0; k < recordings; k++) {
    const sound = qv.convertRate(qv.encode(`rate quality ${k}`, { mode, seed: k }), 44100, 48000);
    let power = 0;
    for (const s of sound) power += s * s;
    const sigma = Math.sqrt(power / sound.length) * 0.1 * 10 ** (-snrDb / 20);
    const rec = new Int16Array(sound.length + 48000);
    for (let i = 0; i < rec.length; i++) {
      const s = (i >= 24000 && i - 24000 < sound.length ? sound[i - 24000] * 0.1 : 0) + sigma * gauss();
      rec[i] = Math.max(-32768, Math.min(32767, Math.round(s * 32768)));
    }
    if (qv.decode(rec, { rate: 48000 }).some((m) => m.text === `rate quality ${k}`)) ours++;
    const file = join(out, 'rate_quality.wav');
    writeFileSync(file, wavOf(rec, 48000));
    let lines = '';
    try {
      lines = execFileSync(quorvel, ['decode', file, '--json', '--no-progress'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] });
    } catch (err) {
      lines = err.stdout ?? '';
    }
    if (lines.includes(`"text":"rate quality ${k}"`)) tools++;
  }
  console.log(`| ${mode}, ${snrDb} dB | ${ours} | ${tools} |`);
}
