# SPDX-License-Identifier: BSD-3-Clause
"""Downscaling photographs to JPEG: imgslim against sharp and ImageMagick.

Twelve wallpaper photographs (five of 5120x2880, seven of 2560x1600) to long
edge 2048 and 1024 at quality 80, three ways:

  imgslim        imgslim -j 1 -q 80 --long-edge N, all files in one run
                 ("batch") and each file in its own run ("single")
  sharp          sharp(f).resize({width: N, height: N, fit: 'inside',
                 withoutEnlargement: true}).jpeg({quality: 80, mozjpeg: true})
                 in one node process (batch) and one process per file
                 (single); times are taken inside the script
                 (bench/sharp-resize.js), so node's start-up is left out
  convert+imgslim  convert f -resize NxN to a quality-100 4:4:4 JPEG, then
                 imgslim -j 1 -q 80 on that, per file

Per way: wall and CPU milliseconds per file (median of the runs), total
bytes, SSIM (bench.py's) and SSIMULACRA2 (bench/resize_score) of the output
against ImageMagick's 16-bit linear-light Lanczos reference
(convert f -colorspace RGB -filter Lanczos -resize NxN -colorspace sRGB),
and peak RSS: the largest /usr/bin/time %M of the single runs.

With --png (--png-only: nothing else), also a large PNG (a photograph made
8000x6000 by ImageMagick) to long edge 1024 through imgslim and, where
BUILD_DIR has bench/resize_rss, through decode_resized alone and a whole
decode and resize_image: peak RSS and times.

  bench/resize.py BUILD_DIR [--runs R] [--work DIR] [--png | --png-only]

BUILD_DIR must hold imgslim and bench/resize_score
(cmake --build BUILD_DIR --target imgslim resize_score resize_rss). Needs
node with bench/package.json's sharp installed (bench/run.sh does it),
imagemagick, python3-opencv and plasma-workspace-wallpapers.
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench  # noqa: E402  (its run, load and ssim)

WALL = "/usr/share/wallpapers"
LARGE = ["Flow", "Honeywave", "SafeLanding", "Shell", "Volna"]
SMALL = ["BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow", "FallenLeaf", "Path"]
EDGES = [2048, 1024]
CONVERT = "/usr/bin/convert"
HERE = os.path.dirname(os.path.abspath(__file__))


def photos(work):
    """The photographs copied under their own names (the files are all called by their size)."""
    d = os.path.join(work, "photos")
    os.makedirs(d, exist_ok=True)
    files = []
    for names, size in ((LARGE, "5120x2880"), (SMALL, "2560x1600")):
        for n in names:
            files.append(os.path.join(d, n + ".jpg"))
            if not os.path.exists(files[-1]):
                shutil.copyfile(f"{WALL}/{n}/contents/images/{size}.jpg", files[-1])
    return files


def output_of(d, f):
    """What a way wrote for f in d: f's name, or imgslim's NAME_<id>_compressed.jpg."""
    name = os.path.basename(f)
    if os.path.exists(os.path.join(d, name)):
        return os.path.join(d, name)
    stem = os.path.splitext(name)[0] + "_"
    (found,) = [x for x in os.listdir(d) if x.startswith(stem)]
    return os.path.join(d, found)


class Runner:
    def __init__(self, work):
        self.work = work
        self.log = os.path.join(work, "stderr.log")
        open(self.log, "w").close()

    def timed(self, cmd, stdout=None):
        """Wall and CPU seconds and peak RSS KiB of one command (under /usr/bin/time)."""
        rss = os.path.join(self.work, "rss.txt")
        with open(self.log, "ab") as err, open(stdout or os.devnull, "wb") as out:
            start = time.perf_counter()
            child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss, "-q"] + cmd,
                                     stdin=subprocess.DEVNULL, stdout=out, stderr=err)
            _, status, usage = os.wait4(child.pid, 0)
            wall = time.perf_counter() - start
        if os.waitstatus_to_exitcode(status) != 0:
            raise SystemExit(f"failed: {' '.join(cmd)} (see {self.log})")
        with open(rss) as f:
            kib = int(f.read().split()[-1])
        return wall, usage.ru_utime + usage.ru_stime, kib


def fresh(d):
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    return d


def sharp_lines(path):
    with open(path) as f:
        lines = [json.loads(line) for line in f if line.strip()]
    return [x for x in lines if "file" in x], lines[-1]["max_rss_kb"]


def measure(args, runner, files, edge, runs):
    """Per way: {'batch': [(wall, cpu) per run, per file], 'single': {file: [(wall, cpu)]}, 'rss': KiB, 'out': dir}."""
    imgslim = os.path.join(args.build, "imgslim")
    ours = [imgslim, "-j", "1", "-q", "80"]
    sharp = ["node", os.path.join(HERE, "sharp-resize.js"), str(edge)]
    w = os.path.join(args.work, str(edge))
    res = {k: dict(batch=[], single={f: [] for f in files}, rss=0, out=os.path.join(w, k, "out"))
           for k in ("imgslim", "sharp", "convert+imgslim")}
    n = len(files)
    for _ in range(runs):
        # imgslim, all files in one run, then each alone.
        r = res["imgslim"]
        t, c, _ = runner.timed(ours + ["--long-edge", str(edge), "-o", fresh(r["out"])] + files)
        r["batch"].append((t / n, c / n))
        d = fresh(os.path.join(w, "imgslim", "single"))
        for f in files:
            t, c, m = runner.timed(ours + ["--long-edge", str(edge), "-o", d, f])
            r["single"][f].append((t, c))
            r["rss"] = max(r["rss"], m)
        # sharp: the script's own per-file times.
        r = res["sharp"]
        log = os.path.join(w, "sharp.json")
        runner.timed(sharp + [fresh(r["out"])] + files, stdout=log)
        per, _ = sharp_lines(log)
        r["batch"].append((sum(x["wall_ms"] for x in per) / 1000 / n, sum(x["cpu_ms"] for x in per) / 1000 / n))
        d = fresh(os.path.join(w, "sharp", "single"))
        for f in files:
            _, _, m = runner.timed(sharp + [d, f], stdout=log)
            (x,), _ = sharp_lines(log)
            r["single"][f].append((x["wall_ms"] / 1000, x["cpu_ms"] / 1000))
            r["rss"] = max(r["rss"], m)
        # ImageMagick's resize, then imgslim on its nearly lossless JPEG.
        r = res["convert+imgslim"]
        out = fresh(r["out"])
        tmp = fresh(os.path.join(w, "convert+imgslim", "tmp"))
        for f in files:
            mid = os.path.join(tmp, os.path.basename(f))
            t1, c1, m1 = runner.timed([CONVERT, f, "-resize", f"{edge}x{edge}", "-quality", "100",
                                       "-sampling-factor", "1x1", mid])
            t2, c2, m2 = runner.timed(ours + ["-o", out, mid])
            r["single"][f].append((t1 + t2, c1 + c2))
            r["rss"] = max(r["rss"], m1, m2)
        r["batch"].append((statistics.fmean(s[-1][0] for s in r["single"].values()),
                           statistics.fmean(s[-1][1] for s in r["single"].values())))
    return res


def reference(args, f, edge):
    name = os.path.splitext(os.path.basename(f))[0]
    ref = os.path.join(args.work, "ref", f"{name}-{edge}.png")
    if not os.path.exists(ref):
        os.makedirs(os.path.dirname(ref), exist_ok=True)
        subprocess.run([CONVERT, f, "-colorspace", "RGB", "-filter", "Lanczos", "-resize", f"{edge}x{edge}",
                        "-colorspace", "sRGB", ref], check=True)
    return ref


def scores(args, files, edge, out):
    s1, s2, size = [], [], 0
    score = os.path.join(args.build, "bench", "resize_score")
    for f in files:
        ref = reference(args, f, edge)
        o = output_of(out, f)
        size += os.path.getsize(o)
        s1.append(bench.ssim(bench.load(ref), bench.load(o)))
        s2.append(float(subprocess.run([score, ref, o], check=True, capture_output=True, text=True).stdout))
    return size, s1, s2


def med(pairs, i):
    return statistics.median(p[i] for p in pairs)


def table(args, files, runs):
    rows = ["| edge | way | wall ms/file batch | CPU ms/file batch | wall ms/file single | CPU ms/file single | "
            "bytes | SSIM mean | SSIM min | SSIMULACRA2 mean | SSIMULACRA2 min | peak RSS MB |",
            "|---|---|---|---|---|---|---|---|---|---|---|---|"]
    ratios = ["| edge | imgslim / sharp | wall batch | CPU batch | wall single | CPU single | bytes | "
              "SSIM mean diff | SSIMULACRA2 mean diff | peak RSS |", "|---|---|---|---|---|---|---|---|---|---|"]
    raw = {}
    for edge in EDGES:
        res = measure(args, args.runner, files, edge, runs)
        summary = {}
        for way, r in res.items():
            size, s1, s2 = scores(args, files, edge, r["out"])
            single = [(med(v, 0), med(v, 1)) for v in r["single"].values()]
            s = dict(wall_b=1000 * med(r["batch"], 0), cpu_b=1000 * med(r["batch"], 1),
                     wall_s=1000 * statistics.fmean(x for x, _ in single),
                     cpu_s=1000 * statistics.fmean(y for _, y in single), bytes=size,
                     ssim=statistics.fmean(s1), ssim_min=min(s1), s2=statistics.fmean(s2), s2_min=min(s2),
                     rss=r["rss"] / 1024)
            summary[way] = s
            rows.append(f"| {edge} | {way} | {s['wall_b']:.0f} | {s['cpu_b']:.0f} | {s['wall_s']:.0f} | "
                        f"{s['cpu_s']:.0f} | {s['bytes']} | {s['ssim']:.5f} | {s['ssim_min']:.5f} | "
                        f"{s['s2']:.2f} | {s['s2_min']:.2f} | {s['rss']:.1f} |")
        a, b = summary["imgslim"], summary["sharp"]
        ratios.append(f"| {edge} | | {a['wall_b'] / b['wall_b']:.2f} | {a['cpu_b'] / b['cpu_b']:.2f} | "
                      f"{a['wall_s'] / b['wall_s']:.2f} | {a['cpu_s'] / b['cpu_s']:.2f} | "
                      f"{a['bytes'] / b['bytes']:.3f} | {a['ssim'] - b['ssim']:+.5f} | {a['s2'] - b['s2']:+.2f} | "
                      f"{a['rss'] / b['rss']:.2f} |")
        raw[edge] = summary
    with open(os.path.join(args.work, "resize.json"), "w") as f:
        json.dump(raw, f, indent=1)
    return "\n".join(rows) + "\n\n" + "\n".join(ratios)


def large_png(args):
    """imgslim --long-edge 1024 on an 8000x6000 photograph PNG: times and peak RSS."""
    png = os.path.join(args.work, "large-8000x6000.png")
    if not os.path.exists(png):
        src = f"{WALL}/SafeLanding/contents/images/5120x2880.jpg"
        subprocess.run([CONVERT, src, "-resize", "8000x6000!", png], check=True)
    imgslim = os.path.join(args.build, "imgslim")
    rss_tool = os.path.join(args.build, "bench", "resize_rss")
    rows = ["| command | wall ms | CPU ms | peak RSS MB |", "|---|---|---|---|"]
    cmds = [("imgslim -j 1 --long-edge 1024", lambda d: [imgslim, "-j", "1", "--long-edge", "1024", "-o", d, png])]
    if os.path.exists(rss_tool):
        cmds.append(("resize_rss (decode_resized only)", lambda d: [rss_tool, png, "1024", "shrink"]))
        cmds.append(("resize_rss full (decode_image + resize_image)", lambda d: [rss_tool, png, "1024", "full"]))
    for name, cmd in cmds:
        got = []
        for _ in range(args.runs):
            d = fresh(os.path.join(args.work, "png-out"))
            got.append(args.runner.timed(cmd(d)))
        rows.append(f"| {name} | {1000 * med(got, 0):.0f} | {1000 * med(got, 1):.0f} | "
                    f"{max(g[2] for g in got) / 1024:.1f} |")
    return "\n".join(rows)


def main():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("build")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "imgslim-resize-bench"))
    p.add_argument("--png", action="store_true", help="add the large-PNG memory table")
    p.add_argument("--png-only", action="store_true", help="only the large-PNG memory table")
    args = p.parse_args()
    args.build = os.path.abspath(args.build)
    os.makedirs(args.work, exist_ok=True)
    args.runner = Runner(args.work)
    if not args.png_only:
        print(table(args, photos(args.work), args.runs), flush=True)
    if args.png or args.png_only:
        print("\n" + large_png(args))


if __name__ == "__main__":
    main()
