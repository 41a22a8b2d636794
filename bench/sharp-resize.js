// SPDX-License-Identifier: BSD-3-Clause
// Resizes files through sharp into a folder, one after the other:
//   node sharp-resize.js LONG_EDGE OUTDIR FILES...
// Prints one JSON line per file with the wall and CPU milliseconds spent
// on it inside this process (CPU of every thread, node's start-up left out),
// then one with the process's peak RSS in KiB.
const path = require('path');
const sharp = require('sharp');

async function main() {
  const [edge, outdir, ...files] = process.argv.slice(2);
  const n = Number(edge);
  for (const f of files) {
    const cpu = process.cpuUsage();
    const start = process.hrtime.bigint();
    await sharp(f)
      .resize({ width: n, height: n, fit: 'inside', withoutEnlargement: true })
      .jpeg({ quality: 80, mozjpeg: true })
      .toFile(path.join(outdir, path.basename(f)));
    const used = process.cpuUsage(cpu);
    const wall = Number(process.hrtime.bigint() - start) / 1e6;
    console.log(JSON.stringify({ file: f, wall_ms: wall, cpu_ms: (used.user + used.system) / 1000 }));
  }
  console.log(JSON.stringify({ max_rss_kb: process.resourceUsage().maxRSS }));
}

main().catch((e) => { console.error(e.message); process.exit(1); });
