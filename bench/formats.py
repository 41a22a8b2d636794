#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""WebP, AVIF and JPEG XL from the original pixels: imgslim's encoders
(build/bench/formats_encode) against cwebp, avifenc and cjxl on the same
files. Prints a Markdown table: output bytes, wall time of the process (the
median of --runs), and PSNR against the decoded original (ImageMagick's
compare on the outputs decoded by dwebp, avifdec and djxl).

  bench/formats.py [--build build] [--runs 3] [--only ours-avif,...] FILE...
"""
import argparse
import math
import os
import re
import statistics
import sys
import subprocess
import tempfile
import time
from pathlib import Path


def run(argv):
    start = time.perf_counter()
    subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    return (time.perf_counter() - start) * 1000


def decoder(path):
    suffix = Path(path).suffix
    return {".webp": ["dwebp", "-quiet", path, "-o"], ".avif": ["avifdec", path],
            ".jxl": ["djxl", path]}[suffix]


def psnr(reference_png, encoded, work):
    decoded = os.path.join(work, "decoded.png")
    d = subprocess.run(decoder(encoded) + [decoded], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if d.returncode != 0:
        print(f"{' '.join(decoder(encoded))} failed: {d.stdout}{d.stderr}", file=sys.stderr)
        return float("nan")
    r = subprocess.run(["compare", "-metric", "PSNR", reference_png, decoded, "null:"],
                       stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    value = re.match(r"[0-9.]+|inf", r.stderr).group(0)
    return float("inf") if value == "inf" else float(value)


def tools(build, quality):
    ours = os.path.join(build, "bench", "formats_encode")
    q = str(quality)
    quantizer = str(((100 - quality) * 63 + 50) // 100)
    return {
        "ours-webp": (".webp", lambda i, o: [ours, i, o, "webp", q]),
        "cwebp": (".webp", lambda i, o: ["cwebp", "-quiet", i, "-o", o]),
        "cwebp-q-m6": (".webp", lambda i, o: ["cwebp", "-quiet", "-q", q, "-m", "6", i, "-o", o]),
        "ours-avif": (".avif", lambda i, o: [ours, i, o, "avif", q]),
        "avifenc": (".avif", lambda i, o: ["avifenc", "--min", quantizer, "--max", quantizer, i, o]),
        "avifenc-420": (".avif", lambda i, o: ["avifenc", "-y", "420", "--min", quantizer, "--max", quantizer, i, o]),
        "ours-jxl": (".jxl", lambda i, o: [ours, i, o, "jxl", q]),
        "cjxl": (".jxl", lambda i, o: ["cjxl", "-q", q, "--lossless_jpeg=0", i, o]),
        "ours-jxl-jpeg": (".jxl", lambda i, o: [ours, i, o, "jxl-jpeg"]),
        "cjxl-jpeg": (".jxl", lambda i, o: ["cjxl", i, o]),
    }


def measure(name, suffix, argv, files, runs, work):
    rows = []
    for f in files:
        is_jpeg = Path(f).suffix.lower() in (".jpg", ".jpeg")
        if name.endswith("-jpeg") and not is_jpeg:
            continue
        out = os.path.join(work, "out" + suffix)
        times = [run(argv(f, out)) for _ in range(runs)]
        reference = os.path.join(work, "reference.png")
        subprocess.run(["convert", f, reference], check=True)
        label = Path(f).parts[-4] if "wallpapers" in Path(f).parts else Path(f).name
        rows.append((name, label, os.path.getsize(f), os.path.getsize(out), statistics.median(times),
                     psnr(reference, out, work)))
        print(name, *rows[-1][1:], file=sys.stderr, flush=True)
    return rows


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default="build")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--quality", type=int, default=80)
    p.add_argument("--only", default="")
    p.add_argument("files", nargs="+")
    a = p.parse_args()
    table = tools(a.build, a.quality)
    chosen = a.only.split(",") if a.only else list(table)
    rows = []
    with tempfile.TemporaryDirectory() as work:
        for name in chosen:
            suffix, argv = table[name]
            rows += measure(name, suffix, argv, a.files, a.runs, work)
    print("| Tool | File | In bytes | Out bytes | ms (median) | PSNR dB |")
    print("| --- | --- | ---: | ---: | ---: | ---: |")
    for name, f, size_in, size_out, ms, db in rows:
        print(f"| {name} | {f} | {size_in} | {size_out} | {ms:.0f} | {db:.2f} |")
    print()
    print("| Tool | Files | Out/in bytes | ms total | PSNR mean |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for name in dict.fromkeys(r[0] for r in rows):
        mine = [r for r in rows if r[0] == name]
        finite = [r[5] for r in mine if math.isfinite(r[5])]
        mean = f"{statistics.mean(finite):.2f}" if finite else "inf"
        print(f"| {name} | {len(mine)} | {sum(r[3] for r in mine) / sum(r[2] for r in mine):.4f} | "
              f"{sum(r[4] for r in mine):.0f} | {mean} |")


if __name__ == "__main__":
    main()
