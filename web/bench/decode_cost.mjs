// Decode cost of the WebAssembly build in Node against the native build, in one run: the same
// recording (messages in both modes between stretches of quiet noise) decoded by qv.decode here
// and by the C interface natively (bench/native_decode.c against the repository's build/), in
// alternating rounds. Costs are CPU time of the process (a busy machine stretches wall-clock
// time, CPU time much less); the ratio is the median of the rounds' ratios. ggwave's npm package
// decodes its own sound beside it, per second of audio.
//   node bench/decode_cost.mjs [SECONDS=60] [ROUNDS=5]
// Needs the native build (cmake -S . -B build && cmake --build build) and npm install here.
import { execFileSync } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { load } from '../lib/index.js';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const root = resolve(web, '..');
const seconds = Number(process.argv[2] ?? 60);
const rounds = Number(process.argv[3] ?? 5);
const passes = 3;
const out = join(web, 'build', 'bench');
mkdirSync(out, { recursive: true });

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
let seed = 12345;
const noise = () => {
  seed = (seed * 1103515245 + 12345) >>> 0;
  return (seed / 2 ** 32 - 0.5) * 200;
};

// The recording: a message every 4 s, modes alternating, over noise 44 dB below full scale.
const qv = await load();
const rate = 44100;
const recording = new Int16Array(seconds * rate);
for (let i = 0; i < recording.length; i++) recording[i] = noise();
let messages = 0;
for (let at = rate / 2, k = 0; at + 3 * rate < recording.length; at += 4 * rate, k++) {
  const s = qv.encode(`message ${k} of the cost run`, { mode: k % 2 ? 'phase' : 'pulse', seed: k });
  for (let i = 0; i < s.length; i++) recording[at + i] = Math.max(-32768, Math.min(32767, recording[at + i] + s[i] * 0.5));
  messages++;
}
const file = join(out, 'cost_recording.s16');
writeFileSync(file, Buffer.from(recording.buffer));

const runner = join(out, 'native_decode');
const core = join(root, 'build', 'libquorvel-core.a');
execFileSync('cc', ['-std=c99', '-O2', '-c', join(web, 'bench', 'native_decode.c'), `-I${join(root, 'include')}`, '-o', `${runner}.o`]);
execFileSync('c++', [`${runner}.o`, core, '-lm', '-o', runner]);

// ggwave: its default parameters (48000 Hz float samples), its own sound for a message of the
// same length, a message every 4 s over silence, fed in blocks of its frame size.
const ggFactory = createRequire(import.meta.url)('ggwave');
const gg = await ggFactory();
gg.disableLog();
const ggParams = gg.getDefaultParameters();
const ggInstance = gg.init(ggParams);
const ggRate = ggParams.sampleRateInp;
const ggBytes = gg.encode(ggInstance, 'message 0 of the cost run', gg.ProtocolId.GGWAVE_PROTOCOL_AUDIBLE_FAST, 25);
const ggSound = new Float32Array(ggBytes.buffer.slice(ggBytes.byteOffset, ggBytes.byteOffset + ggBytes.byteLength));
const ggRecording = new Float32Array(seconds * ggRate);
let ggMessages = 0;
for (let at = ggRate / 2; at + ggSound.length < ggRecording.length; at += 4 * ggRate) {
  ggRecording.set(ggSound, at);
  ggMessages++;
}
for (let i = 0; i < ggRecording.length; i++) ggRecording[i] += noise() / 32768;
// A fresh instance per pass, as decode() starts afresh on each recording.
function ggDecode() {
  const block = ggParams.samplesPerFrame * 16;
  const rx = gg.init(ggParams);
  let found = 0;
  for (let at = 0; at < ggRecording.length; at += block) {
    const part = ggRecording.subarray(at, at + block);
    const r = gg.decode(rx, new Int8Array(part.buffer, part.byteOffset, part.byteLength));
    if (r && r.length) found++;
  }
  gg.free(rx);
  return found;
}

const cpuMs = (f) => {
  const start = process.cpuUsage();
  const value = f();
  const used = process.cpuUsage(start);
  return [(used.user + used.system) / 1000, value];
};
// One pass of each first, so that the engines' code is compiled before it is timed.
qv.decode(recording);
ggDecode();
const results = { native: [], wasm: [], ggwave: [] };
const ratios = { wasm: [], ggwave: [] };
const found = {};
for (let r = 0; r < rounds; r++) {
  const round = { native: [], wasm: [], ggwave: [] };
  for (const line of execFileSync(runner, [file, String(rate), String(passes)], { encoding: 'utf8' }).trim().split('\n')) {
    const [ms, n] = line.split(' ').map(Number);
    round.native.push(ms);
    found.native = n;
  }
  for (let p = 0; p < passes; p++) {
    let ms;
    [ms, found.wasm] = cpuMs(() => qv.decode(recording).length);
    round.wasm.push(ms);
    [ms, found.ggwave] = cpuMs(ggDecode);
    round.ggwave.push(ms);
  }
  for (const k of Object.keys(results)) results[k].push(...round[k]);
  ratios.wasm.push(median(round.wasm) / median(round.native));
  ratios.ggwave.push(median(round.ggwave) / median(round.native));
}

const perSecond = (ms) => (ms / seconds).toFixed(2);
console.log(`${seconds} s recordings, ${rounds} rounds of ${passes} passes, medians (CPU ms per second of audio)`);
console.log('| decoder | input | messages found | CPU ms per second of audio | against native |');
console.log('|---|---|---|---|---|');
const native = median(results.native);
console.log(`| quorvel, native (C interface, build/) | 44100 Hz int16, both modes, robust | ${found.native}/${messages} | ${perSecond(native)} | 1 |`);
console.log(`| quorvel, WebAssembly in Node ${process.versions.node} | same | ${found.wasm}/${messages} | ${perSecond(median(results.wasm))} | ${median(ratios.wasm).toFixed(2)} |`);
console.log(`| ggwave ${createRequire(import.meta.url)('ggwave/package.json').version} (npm), WebAssembly | ${ggRate} Hz float, its own sound (audible fast) | ${found.ggwave}/${ggMessages} | ${perSecond(median(results.ggwave))} | ${median(ratios.ggwave).toFixed(2)} |`);
