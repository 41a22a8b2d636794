# SPDX-License-Identifier: BSD-3-Clause
"""Rate-distortion sweep of imgslim against sharp with mozjpeg.

Every photograph of a folder goes through both tools at each quality, one
process per file, files and tools taken in turn. For each tool and quality:
bits per pixel over the whole set (summed bytes over summed pixels), mean
SSIM (bench.py's: 11x11 Gaussian window, per R, G and B, averaged) and mean
PSNR of luma (Rec. 601 Y of the decoded RGB), against the decoded input.
The Bjontegaard delta rate of imgslim against sharp follows: the log rate
fitted as a cubic in the quality measure, both fits integrated over the
range the two curves share; negative means fewer bytes at equal quality.
SSIM is fitted as -10 log10(1 - SSIM), in which the curves are close to
straight. Writes the rows to WORK/rd.csv and both curves to a PNG.
    python3 bench/rd.py --imgslim BIN --sharp bench/sharp-one.js --corpus DIR --work DIR --plot FILE.png
    python3 bench/rd.py ... --merge A/rd.csv B/rd.csv   (the report of runs made apart)
"""

import argparse
import csv
import math
import os
import shutil
import statistics
import sys

import cv2
import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402

QUALITIES = (40, 50, 60, 70, 80, 90, 95)
TOOLS = ("imgslim", "sharp (mozjpeg)")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--imgslim")
    p.add_argument("--sharp")
    p.add_argument("--corpus", help="a folder of JPEG photographs")
    p.add_argument("--work")
    p.add_argument("--plot", required=True, help="the PNG to write")
    p.add_argument("--qualities", default=",".join(map(str, QUALITIES)))
    p.add_argument("--merge", nargs="+", metavar="CSV",
                   help="report on the rows of earlier runs (rd.csv files, e.g. of qualities run apart) instead")
    return p.parse_args()


def merged(paths):
    rows = []
    for path in paths:
        with open(path, newline="") as f:
            for r in csv.DictReader(f):
                for k in ("quality", "pixels", "bytes"):
                    r[k] = int(r[k])
                for k in ("ssim", "psnr_y", "user_s", "sys_s"):
                    r[k] = float(r[k])
                rows.append(r)
    return rows


def command(tool, args, src, out, q):
    if tool == "imgslim":
        return [args.imgslim, src, "-f", "-q", str(q), "-o", os.path.dirname(out)]
    return ["node", args.sharp, src, out, str(q)]


def luma(image):
    return cv2.cvtColor(image[..., :3], cv2.COLOR_BGR2YCrCb)[..., 0].astype(np.float64)


def psnr_y(ref, out):
    mse = float(np.mean((luma(ref) - luma(out)) ** 2))
    return 99.0 if mse == 0 else 10 * math.log10(255.0**2 / mse)


def ssim_db(s):
    return -10 * math.log10(max(1e-10, 1 - s))


def bd_rate(rate_a, quality_a, rate_b, quality_b):
    """Bjontegaard delta rate of A against B, in percent."""
    fit_a = np.polyfit(quality_a, np.log(rate_a), 3)
    fit_b = np.polyfit(quality_b, np.log(rate_b), 3)
    lo, hi = max(min(quality_a), min(quality_b)), min(max(quality_a), max(quality_b))
    int_a, int_b = np.polyint(fit_a), np.polyint(fit_b)
    mean_a = (np.polyval(int_a, hi) - np.polyval(int_a, lo)) / (hi - lo)
    mean_b = (np.polyval(int_b, hi) - np.polyval(int_b, lo)) / (hi - lo)
    return 100 * (math.exp(mean_a - mean_b) - 1)


def main():
    args = parse_args()
    if args.merge:
        rows = merged(args.merge)
        report(rows, sorted({r["quality"] for r in rows}), args)
        return
    qualities = [int(q) for q in args.qualities.split(",")]
    files = sorted(os.path.join(args.corpus, n) for n in os.listdir(args.corpus))
    out_root = os.path.join(args.work, "rd")
    shutil.rmtree(out_root, ignore_errors=True)
    log = os.path.join(args.work, "rd-stderr.log")
    os.makedirs(args.work, exist_ok=True)
    open(log, "w").close()
    refs = {f: bench.load(f) for f in files}
    pixels = {f: refs[f].shape[0] * refs[f].shape[1] for f in files}
    rows = []
    for q in qualities:
        for f in files:
            for tool in TOOLS:
                d = os.path.join(out_root, tool.split()[0], str(q))
                os.makedirs(d, exist_ok=True)
                out = os.path.join(d, os.path.basename(f))
                _, user, system, _, status = bench.run(command(tool, args, f, out, q), log,
                                                       os.path.join(args.work, "rss.txt"))
                if status != 0 or not os.path.exists(out):
                    raise SystemExit(f"{tool} failed on {f} at quality {q}; see {log}")
                image = bench.load(out)
                rows.append(dict(tool=tool, quality=q, file=os.path.basename(f), pixels=pixels[f],
                                 bytes=os.path.getsize(out), ssim=bench.ssim(refs[f], image),
                                 psnr_y=psnr_y(refs[f], image), user_s=user, sys_s=system))
                os.remove(out)
        print(f"quality {q} done", file=sys.stderr, flush=True)
    with open(os.path.join(args.work, "rd.csv"), "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    report(rows, qualities, args)


def curve(rows, tool, qualities):
    points = []
    for q in qualities:
        sel = [r for r in rows if r["tool"] == tool and r["quality"] == q]
        px = sum(r["pixels"] for r in sel)
        points.append(dict(q=q, bpp=8 * sum(r["bytes"] for r in sel) / px, bytes=sum(r["bytes"] for r in sel),
                           ssim=statistics.fmean(r["ssim"] for r in sel), ssim_min=min(r["ssim"] for r in sel),
                           psnr_y=statistics.fmean(r["psnr_y"] for r in sel),
                           cpu=1e9 * sum(r["user_s"] + r["sys_s"] for r in sel) / px))
    return points


def report(rows, qualities, args):
    curves = {t: curve(rows, t, qualities) for t in TOOLS}
    lines = ["| Quality | Tool | bits/pixel | Bytes vs sharp | SSIM mean | SSIM min | PSNR-Y mean dB | CPU ms/MP |",
             "| ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: |"]
    for i, q in enumerate(qualities):
        for t in TOOLS:
            p = curves[t][i]
            ratio = p["bytes"] / curves[TOOLS[1]][i]["bytes"]
            lines.append(f"| {q} | {t} | {p['bpp']:.4f} | {ratio:.4f} | {p['ssim']:.5f} | {p['ssim_min']:.5f} | "
                         f"{p['psnr_y']:.3f} | {p['cpu']:.1f} |")
    a, b = curves[TOOLS[0]], curves[TOOLS[1]]
    bd_ssim = bd_rate([p["bpp"] for p in a], [ssim_db(p["ssim"]) for p in a],
                      [p["bpp"] for p in b], [ssim_db(p["ssim"]) for p in b])
    bd_psnr = bd_rate([p["bpp"] for p in a], [p["psnr_y"] for p in a],
                      [p["bpp"] for p in b], [p["psnr_y"] for p in b])
    files = len({r["file"] for r in rows})
    lines.append("")
    lines.append(f"{files} photographs, qualities {qualities[0]} to {qualities[-1]}. BD-rate of imgslim against sharp: "
                 f"{bd_ssim:+.2f}% on SSIM (target <= -5%), {bd_psnr:+.2f}% on luma PSNR. "
                 "CPU includes node's start-up for sharp.")
    print("\n".join(lines))
    plot(curves, args.plot, bd_ssim, bd_psnr)


def plot(curves, path, bd_ssim, bd_psnr):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    fig, axes = plt.subplots(1, 2, figsize=(11, 4.2))
    for tool, style in zip(TOOLS, ("o-", "s--")):
        pts = curves[tool]
        axes[0].plot([p["bpp"] for p in pts], [p["ssim"] for p in pts], style, label=tool)
        axes[1].plot([p["bpp"] for p in pts], [p["psnr_y"] for p in pts], style, label=tool)
        for p in pts if tool == TOOLS[0] else []:
            axes[0].annotate(str(p["q"]), (p["bpp"], p["ssim"]), fontsize=7, xytext=(3, -9),
                             textcoords="offset points")
    axes[0].set(xlabel="bits per pixel", ylabel="mean SSIM (RGB)", title=f"SSIM (BD-rate {bd_ssim:+.1f}%)")
    axes[1].set(xlabel="bits per pixel", ylabel="mean PSNR of luma, dB", title=f"Luma PSNR (BD-rate {bd_psnr:+.1f}%)")
    for ax in axes:
        ax.grid(alpha=0.3)
        ax.legend()
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
