// SPDX-License-Identifier: BSD-3-Clause
// One file through sharp as WebP or AVIF, for bench/formats.py:
//   node sharp-formats.js IN OUT webp|avif [QUALITY]
// Without QUALITY sharp's defaults (webp 80, avif 50). Prints the CPU
// seconds (user+sys, all threads) of the decode and encode alone, so that
// Node's start-up does not count, and the process's peak RSS in KiB.
const sharp = require('sharp');
const [input, output, format, quality] = process.argv.slice(2);
const options = quality === undefined ? {} : { quality: Number(quality) };
const start = process.cpuUsage();
sharp(input)[format](options).toFile(output)
  .then(() => {
    const used = process.cpuUsage(start);
    console.log(`${(used.user + used.system) / 1e6} ${process.resourceUsage().maxRSS}`);
  })
  .catch((e) => { console.error(e.message); process.exit(1); });
