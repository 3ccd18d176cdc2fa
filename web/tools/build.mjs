// npm run build: the engine core (CMake under emcmake, tools and tests off) and the bindings of
// src/ linked into dist/quorvel_wasm.js, an ES module that carries the WebAssembly binary inside
// it. Needs emscripten (Debian: apt-get install emscripten; scripts/setup.sh installs it).
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { cpus } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const root = resolve(web, '..');
const build = join(web, 'build', 'core');
const dist = join(web, 'dist');

const env = { ...process.env };
// Debian's emscripten finds its Node modules (acorn, ...) only there.
if (!env.NODE_PATH && existsSync('/usr/share/nodejs')) env.NODE_PATH = '/usr/share/nodejs';

function run(command, args) {
  try {
    execFileSync(command, args, { stdio: 'inherit', env });
  } catch (err) {
    if (err.code === 'ENOENT') {
      console.error(`build: ${command} not found; install emscripten (Debian: apt-get install emscripten)`);
    }
    process.exit(1);
  }
}

if (!existsSync(join(root, 'CMakeLists.txt'))) {
  console.error(`build: the engine's sources are not at ${root}; build from the repository's web/ folder`);
  process.exit(1);
}

const jobs = String(Math.min(4, cpus().length));
run('emcmake', ['cmake', '-S', root, '-B', build, '-DCMAKE_BUILD_TYPE=Release',
  '-DQUORVEL_TESTS=OFF', '-DQUORVEL_BENCH=OFF', '-DQUORVEL_TOOLS=OFF', '-DQUORVEL_JNI=OFF',
  '-DQUORVEL_JAVA_TESTS=OFF', '-DQUORVEL_INSTALL=OFF', '-DQUORVEL_LTO=OFF', '-Wno-dev']);
run('cmake', ['--build', build, '-j', jobs, '--target', 'quorvel_core']);

const sources = readdirSync(join(web, 'src')).filter((f) => /\.(c|cpp)$/.test(f)).map((f) => join(web, 'src', f));
const exported = ['malloc', 'free', 'qvw_version', 'qvw_strerror', 'qvw_engine_new', 'qvw_engine_free',
  'qvw_set_mode', 'qvw_set_receiver', 'qvw_set_app_id', 'qvw_set_answer_timeout', 'qvw_reset',
  'qvw_send', 'qvw_feed', 'qvw_feed_float', 'qvw_sound_played', 'qvw_encode', 'qvw_free',
  'qvw_decode_int16', 'qvw_decode_float', 'qvw_rate_new', 'qvw_rate_push', 'qvw_rate_free'];
mkdirSync(dist, { recursive: true });
run('em++', [
  '-O3', '-std=c++17', '-Wall', '-Wextra', '-ffp-contract=off',
  `-I${join(root, 'include')}`, `-I${join(build, 'include')}`,
  ...sources, join(build, 'libquorvel-core.a'),
  '--js-library', join(web, 'src', 'events.js'),
  '-sMODULARIZE=1', '-sEXPORT_ES6=1', '-sEXPORT_NAME=createQuorvelModule',
  // The binary inside the module; web and worker only: Node runs the web code path (it has
  // fetch, atob and WebAssembly), and the module stays free of require().
  '-sSINGLE_FILE=1', '-sENVIRONMENT=web,worker', '-sFILESYSTEM=0',
  '-sALLOW_MEMORY_GROWTH=1', '-sINITIAL_MEMORY=4194304', '-sTOTAL_STACK=262144',
  `-sEXPORTED_FUNCTIONS=${exported.map((f) => `_${f}`).join(',')}`,
  '-sEXPORTED_RUNTIME_METHODS=UTF8ToString',
  '-o', join(dist, 'quorvel_wasm.js'),
]);
console.log(`build: ${join(dist, 'quorvel_wasm.js')}`);
