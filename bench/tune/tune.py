# SPDX-License-Identifier: BSD-3-Clause
"""Runs jpegtune with several settings over a folder of photographs and prints,
per setting, the summed final bytes, the mean and least SSIM against the
decoded input (bench.py's SSIM) and the encode and lossless-pass CPU per
megapixel (summed over the files, least of jpegtune's repetitions).
    python3 bench/tune/tune.py JPEGTUNE FOLDER "key=value ..." ["key=value ..." ...]
The settings run in turn on each file, so a busy machine slows them alike."""

import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import bench  # noqa: E402


def main():
    tool, folder, settings = sys.argv[1], sys.argv[2], sys.argv[3:]
    files = sorted(os.path.join(folder, n) for n in os.listdir(folder) if n.lower().endswith(".jpg"))
    totals = {s: dict(bytes=0, enc=0.0, los=0.0, mp=0.0, ssim=[], changed=0) for s in settings}
    with tempfile.TemporaryDirectory() as tmp:
        for f in files:
            ref = bench.load(f)
            for s in settings:
                out = os.path.join(tmp, "out.jpg")
                line = subprocess.run([tool, f, out] + s.split(), check=True, capture_output=True,
                                      text=True).stdout.split()
                mp, enc, los = float(line[0]), float(line[6]), float(line[9])
                t = totals[s]
                t["mp"] += mp
                t["enc"] += enc * mp
                t["los"] += los * mp
                t["bytes"] += os.path.getsize(out)
                t["changed"] += int(line[16])
                t["ssim"].append(bench.ssim(ref, bench.load(out)))
    base = totals[settings[0]]
    print("| Setting | Bytes | vs first | SSIM mean | SSIM min | encode ms/MP | lossless ms/MP | changed |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for s in settings:
        t = totals[s]
        print(f"| {s} | {t['bytes']} | {t['bytes'] / base['bytes']:.4f} | {sum(t['ssim']) / len(t['ssim']):.5f} | "
              f"{min(t['ssim']):.5f} | {t['enc'] / t['mp']:.1f} | {t['los'] / t['mp']:.1f} | {t['changed']} |")


if __name__ == "__main__":
    main()
