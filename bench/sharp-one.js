// SPDX-License-Identifier: BSD-3-Clause
// One file through sharp with mozjpeg: node sharp-one.js IN OUT [QUALITY]
const sharp = require('sharp');
const quality = Number(process.argv[4] || 80);
sharp(process.argv[2]).jpeg({ quality, mozjpeg: true }).toFile(process.argv[3])
  .catch((e) => { console.error(e.message); process.exit(1); });
