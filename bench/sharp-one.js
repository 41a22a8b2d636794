// One file through sharp with mozjpeg: node sharp-one.js IN OUT
const sharp = require('sharp');
sharp(process.argv[2]).jpeg({ quality: 80, mozjpeg: true }).toFile(process.argv[3])
  .catch((e) => { console.error(e.message); process.exit(1); });
