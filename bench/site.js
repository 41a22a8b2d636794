// SPDX-License-Identifier: BSD-3-Clause
// The site job through sharp: every photo of IN_DIR at each width (never
// enlarged) in AVIF, WebP and JPEG, as {stem}-{width}.{ext} in OUT_DIR,
// CONCURRENCY photos at a time in this one process (default: the CPU count),
// each photo decoded once and its variants made from clones of it:
//   node site.js IN_DIR OUT_DIR [CONCURRENCY]
// Widths and qualities come from the environment: SITE_WIDTHS (480,960,1600),
// AVIF_QUALITY (50), WEBP_QUALITY (80), JPEG_QUALITY (80). Prints one JSON
// line: files written, their bytes, seconds.
const fs = require('fs');
const os = require('os');
const path = require('path');
const sharp = require('sharp');

const [inDir, outDir, count] = process.argv.slice(2);
if (!inDir || !outDir) {
  console.error('usage: node site.js IN_DIR OUT_DIR [CONCURRENCY]');
  process.exit(2);
}
const limit = Number(count) || os.availableParallelism();
const widths = (process.env.SITE_WIDTHS || '480,960,1600').split(',').map(Number);
const formats = [
  ['avif', (s) => s.avif({ quality: Number(process.env.AVIF_QUALITY || 50) })],
  ['webp', (s) => s.webp({ quality: Number(process.env.WEBP_QUALITY || 80) })],
  ['jpg', (s) => s.jpeg({ quality: Number(process.env.JPEG_QUALITY || 80), mozjpeg: true })],
];
const photos = fs.readdirSync(inDir).filter((f) => /\.(jpe?g|png)$/i.test(f)).sort();
fs.mkdirSync(outDir, { recursive: true });

let files = 0;
let bytes = 0;
async function variants(name) {
  const stem = path.parse(name).name;
  // rotate(): upright by the Exif orientation, as imgslim makes its results.
  const source = sharp(path.join(inDir, name)).rotate();
  await Promise.all(
    widths.flatMap((width) =>
      formats.map(async ([ext, encode]) => {
        const out = path.join(outDir, `${stem}-${width}.${ext}`);
        const info = await encode(source.clone().resize({ width, withoutEnlargement: true })).toFile(out);
        files += 1;
        bytes += info.size;
      }),
    ),
  );
}

let next = 0;
async function worker() {
  while (next < photos.length) await variants(photos[next++]);
}
const start = process.hrtime.bigint();
Promise.all(Array.from({ length: limit }, worker))
  .then(() => {
    const seconds = Number(process.hrtime.bigint() - start) / 1e9;
    console.log(JSON.stringify({ photos: photos.length, files, bytes, seconds }));
  })
  .catch((e) => {
    console.error(e.message);
    process.exit(1);
  });
