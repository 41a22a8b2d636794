// SPDX-License-Identifier: BSD-3-Clause
// Every JPEG of a folder through sharp with mozjpeg, CONCURRENCY files at a
// time in this one process (default: the CPU count), at QUALITY (default 80):
//   node sharp-folder.js IN_DIR OUT_DIR [CONCURRENCY [QUALITY]]
const fs = require('fs');
const os = require('os');
const path = require('path');
const sharp = require('sharp');

const [inDir, outDir, count, q] = process.argv.slice(2);
const limit = Number(count) || os.availableParallelism();
const quality = Number(q) || 80;
const files = fs.readdirSync(inDir).filter((f) => /\.jpe?g$/i.test(f));
fs.mkdirSync(outDir, { recursive: true });
let next = 0;
async function worker() {
  while (next < files.length) {
    const name = files[next++];
    await sharp(path.join(inDir, name)).jpeg({ quality, mozjpeg: true }).toFile(path.join(outDir, name));
  }
}
Promise.all(Array.from({ length: limit }, worker)).catch((e) => {
  console.error(e.message);
  process.exit(1);
});
