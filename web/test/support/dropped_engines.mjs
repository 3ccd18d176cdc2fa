// Run with --expose-gc by api.test.mjs: makes engines (about 1 MB of module memory each) and drops
// them without free(); prints the module's memory and the engines still held once they are
// collected.
import { load } from '../../lib/index.js';

const qv = await load();
for (let i = 0; i < 300; i++) {
  const e = new qv.Engine();
  e.feed(new Int16Array(4410));
  if (i % 20 === 19) {
    globalThis.gc();
    await new Promise((r) => setTimeout(r, 0));
  }
}
globalThis.gc();
await new Promise((r) => setTimeout(r, 0));
console.log(JSON.stringify({ heapBytes: qv.module.HEAPU8.length, held: qv.sinks.size }));
