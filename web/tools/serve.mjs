// npm run demo: builds the module when it is missing, serves web/ and prints the page's address.
// PORT chooses the port (default 8080; a free one when that is taken).
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { serve } from './server.mjs';

const web = resolve(dirname(fileURLToPath(import.meta.url)), '..');
if (!existsSync(join(web, 'dist', 'quorvel_wasm.js'))) {
  execFileSync(process.execPath, [join(web, 'tools', 'build.mjs')], { stdio: 'inherit' });
}
const wanted = Number(process.env.PORT ?? 8080);
let site;
try {
  site = await serve(web, { port: wanted });
} catch (err) {
  if (err.code !== 'EADDRINUSE') throw err;
  site = await serve(web, { port: 0 });
}
console.log(`The demo page: ${site.url}/demo/index.html  (Ctrl-C stops the server)`);
