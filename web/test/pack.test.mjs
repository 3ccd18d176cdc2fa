// The packed tarball, installed offline into a fresh Node project, works there: the module is
// inside it, ES module imports resolve, and the type declarations compile a strict TypeScript
// program against it.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, test } from 'node:test';
import { tempDir, web } from './support/components.mjs';

const work = tempDir('quorvel_web_pack_');
after(() => work.remove());
// An empty cache of our own: with --offline, nothing can come from the network or elsewhere.
const npm = (args, cwd) => execFileSync('npm', [...args, '--cache', join(work.dir, 'cache'), '--no-audit', '--no-fund', '--loglevel=error'],
  { cwd, encoding: 'utf8' });

test('npm pack makes a tarball that a fresh project installs offline and uses', () => {
  const packed = JSON.parse(npm(['pack', '--json', '--pack-destination', work.dir], web))[0];
  const files = packed.files.map((f) => f.path).sort();
  assert.deepEqual(files.filter((f) => !f.startsWith('lib/')), ['README.md', 'dist/quorvel_wasm.js', 'package.json']);
  for (const f of ['lib/index.js', 'lib/index.d.ts', 'lib/browser.js', 'lib/browser.d.ts', 'lib/worklet.js', 'lib/args.js']) {
    assert.ok(files.includes(f), `${f} is packed`);
  }
  assert.equal(packed.version, '0.3.0');

  const app = join(work.dir, 'app');
  execFileSync('mkdir', ['-p', app]);
  writeFileSync(join(app, 'package.json'), JSON.stringify({ name: 'app', private: true, type: 'module' }));
  npm(['install', '--offline', join(work.dir, packed.filename)], app);
  writeFileSync(join(app, 'main.mjs'), `
    import { load } from 'quorvel';
    const qv = await load();
    const sound = qv.encode('installed offline', { mode: 'phase', seed: 1 });
    const [m] = qv.decode(qv.convertRate(sound, 44100, 48000), { rate: 48000 });
    const heard = [];
    const rx = new qv.Engine({ onMessage: (d, info) => heard.push(info.text) });
    rx.setMode('both');
    rx.feed(qv.encode('to an engine'));
    rx.feed(new Int16Array(44100));
    rx.free();
    console.log(JSON.stringify({ version: qv.version, text: m.text, mode: m.mode, heard }));
  `);
  const out = JSON.parse(execFileSync(process.execPath, ['main.mjs'], { cwd: app, encoding: 'utf8' }));
  assert.deepEqual(out, { version: '0.3.0', text: 'installed offline', mode: 'phase', heard: ['to an engine'] });

  const tsc = join(web, 'node_modules', 'typescript', 'bin', 'tsc');
  if (!existsSync(tsc)) assert.fail('typescript is missing: run npm install in web/');
  writeFileSync(join(app, 'main.ts'), `
    import { load, type Message } from 'quorvel';
    const qv = await load();
    const sound: Int16Array = qv.encode(new Uint8Array([1, 2, 3]), { mode: 'pulse', seed: 5 });
    const found: Message[] = qv.decode(sound, { rate: 44100, mode: 'both', receiver: 'robust' });
    const e = new qv.Engine({ onSound: (s: Int16Array) => { void s; e.soundPlayed(); }, onError: (c: number, t: string) => { void c; void t; } });
    e.send('typed', { ackMs: 500, retries: 2 });
    console.log(found.length, found[0]?.text ?? found[0]?.data.length);
  `);
  execFileSync(process.execPath, [tsc, '--noEmit', '--strict', '--target', 'es2022', '--module', 'nodenext',
    '--moduleResolution', 'nodenext', '--lib', 'es2022,dom', 'main.ts'], { cwd: app, encoding: 'utf8' });
});
