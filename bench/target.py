#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""--target against fixed qualities, ours and sharp's, on photographs of
plasma-workspace-wallpapers (the 11 of 2560x1600).

For each target T, three ways to a set of JPEGs that all score at least T
(SSIMULACRA 2.1 against the decoded original, scored by our metric):
  --target T   imgslim --target T on every photo;
  -q Q         imgslim at the lowest fixed quality at which every photo
               reaches T (from the highest quality the search chose, raised
               while some photo falls short);
  sharp Q      sharp's mozjpeg (sharp(file).jpeg({quality, mozjpeg: true}))
               at the lowest fixed quality at which every photo reaches T
               (each photo's lowest by bisection, then the highest of those,
               raised while some photo falls short).
Per way: total bytes, least and mean score, CPU seconds per megapixel of the
timed run (one process for all files, one file at a time: imgslim -j 1,
sharp one at a time in one Node process); for --target also the encodes and
scores per file (bench/jpeg_encoders search, the same search, which also
gives the search's CPU against mozjpeg's search alone in one process). The CPU of a plain
imgslim -q 80 run is the yardstick for the ratio column. Plots total bytes
against least score for the three ways.

  bench/run.sh --target [--large]    (installs the peers and matplotlib, builds)
  bench/target.py BUILD_DIR [--large] [--plot bench/target.png]
  bench/target.py BUILD_DIR --heldout [--baseline OLD_IMGSLIM]
  (BUILD_DIR holds imgslim and bench/target_search; --large adds the
  5120x2880 photos; sharp from bench/node_modules)

--heldout takes the 12 JPEG photos of mate-backgrounds' nature set instead
(1280x1024 to 2560x1920), which neither encoder's settings were chosen on.
--baseline adds a row per target for another imgslim's --target (an older
build, say), its CPU also as a ratio to this build's --target. Last, the
BD-rate of --target against sharp over scores 60-90: per photo ours at the
targets 60, 65, ..., 90 and sharp at qualities 30, 35, ..., 100 (and those
its bisection tried), log(bytes) linear between the measured points, the
mean difference over the scores both cover; the geometric mean over photos.
"""
import math
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
WALL = "/usr/share/wallpapers"
HELDOUT = "/usr/share/backgrounds/mate/nature"
NAMES = ["BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow", "FallenLeaf", "Grey", "Kite",
         "OneStandsOut", "Path", "summer_1am"]
LARGE = ["Flow", "Honeywave", "SafeLanding", "Shell", "Volna"]
TARGETS = tuple(int(t) for t in os.environ.get("TARGETS", "60 70 80 90").split())


def timed(cmd):
    """Runs cmd; returns its stdout and the CPU seconds (user + system) it took."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    out = subprocess.run(cmd, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return out, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


class Bench:
    def __init__(self, build, work, photos, imgslim=None):
        self.imgslim = imgslim or os.path.join(build, "imgslim")
        self.tool = os.path.join(build, "bench", "target_search")
        self.encoders = os.path.join(build, "bench", "jpeg_encoders")
        self.work = work
        self.photos = photos
        self.sharp_cache = {}  # (photo, quality) -> (bytes, score)

    def imgslim_run(self, args, name, imgslim=None):
        out = os.path.join(self.work, name)
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        report = os.path.join(self.work, name + ".jsonl")
        _, cpu = timed([imgslim or self.imgslim, "-j", "1", "-f", "--report", report] + self.photos + args + ["-o", out])
        with open(report) as f:
            records = {os.path.basename(r["input"]): r for r in map(json.loads, f)}
        return out, records, cpu

    def scores(self, photo, outputs):
        text, _ = timed([self.tool, "score", photo] + outputs)
        return [float(line.split("\t")[1]) for line in text.splitlines()]

    def fixed_scores(self, out):
        """Each photo's output in `out` scored against its original."""
        return [self.scores(p, [os.path.join(out, os.path.basename(p))])[0] for p in self.photos]

    def sharp(self, photo, quality):
        key = (photo, quality)
        if key not in self.sharp_cache:
            out = os.path.join(self.work, "sharp-one.jpg")
            subprocess.run(["node", os.path.join(BENCH, "sharp-one.js"), photo, out, str(quality)], check=True)
            self.sharp_cache[key] = (os.path.getsize(out), self.scores(photo, [out])[0])
        return self.sharp_cache[key]

    def sharp_lowest(self, photo, target):
        """The lowest sharp quality whose output reaches target, by bisection (101: none does)."""
        lo, hi = 0, 101  # lo misses (or is below the range), hi reaches (or is above it)
        while hi - lo > 1:
            middle = (lo + hi) // 2
            if self.sharp(photo, middle)[1] >= target:
                hi = middle
            else:
                lo = middle
        return hi


def log_bytes_at(points, score):
    """log(bytes) at `score` on the line through the (score, bytes) points either side; None outside them."""
    pts = sorted((s, math.log(b)) for s, b in points)
    for (s0, b0), (s1, b1) in zip(pts, pts[1:]):
        if s0 <= score <= s1 and s1 > s0:
            return b0 + (b1 - b0) * (score - s0) / (s1 - s0)
    return None


def bd_rate(ours, theirs, lo=60, hi=90, steps=200):
    """Mean log(ours / theirs) bytes over [lo, hi] within the scores both cover; None without overlap."""
    lo = max(lo, min(s for s, _ in ours), min(s for s, _ in theirs))
    hi = min(hi, max(s for s, _ in ours), max(s for s, _ in theirs))
    if hi <= lo:
        return None
    diffs = [log_bytes_at(ours, s) - log_bytes_at(theirs, s)
             for s in (lo + (hi - lo) * i / steps for i in range(steps + 1))]
    return sum(diffs) / len(diffs)


def pixels(path):
    w, h = subprocess.run(["identify", "-format", "%w %h", path], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.split()
    return int(w) * int(h)


def row(target, way, quality, sizes, scores, cpu, megapixels, yardstick, counts=""):
    per_mp = cpu / megapixels
    return (f"| {target} | {way} | {quality} | {sum(sizes)} | {min(scores):.2f} | {sum(scores) / len(scores):.2f} | "
            f"{per_mp:.3f} | {per_mp / yardstick:.2f} | {counts} |")


def main():
    args = sys.argv[1:]
    build = args[0]
    plot = args[args.index("--plot") + 1] if "--plot" in args else None
    baseline = args[args.index("--baseline") + 1] if "--baseline" in args else None
    if "--heldout" in args:
        sources = sorted(os.path.join(HELDOUT, n) for n in os.listdir(HELDOUT) if n.endswith(".jpg"))
    else:
        sources = [f"{WALL}/{n}/contents/images/2560x1600.jpg" for n in NAMES]
    if "--limit" in args:  # a quick check of the script
        sources = sources[:int(args[args.index("--limit") + 1])]
    if "--large" in args:
        sources += [f"{WALL}/{n}/contents/images/5120x2880.jpg" for n in LARGE]
    megapixels = sum(pixels(s) for s in sources) / 1e6
    results = {}  # way -> [(least score, total bytes)]
    ours_points = {}  # photo -> target -> (score, bytes) of --target
    with tempfile.TemporaryDirectory() as work:
        # Distinct names: every photo is called after its size.
        os.mkdir(os.path.join(work, "photos"))
        photos = []
        for source in sources:
            name = os.path.basename(source) if "--heldout" in args else source.split("/")[-4] + ".jpg"
            copy = os.path.join(work, "photos", name)
            shutil.copyfile(source, copy)
            photos.append(copy)
        bench = Bench(build, work, photos)
        print(f"{len(photos)} photos, {megapixels:.1f} MP, {sum(os.path.getsize(p) for p in photos)} bytes")
        _, _, q80_cpu = bench.imgslim_run(["-q", "80"], "q80")
        yardstick = q80_cpu / megapixels
        print(f"imgslim -q 80: {yardstick:.3f} CPU s/MP (the yardstick of the ratio column)\n")
        print("| target | way | quality | total bytes | least score | mean score | CPU s/MP | CPU / (-q 80) |"
              " encodes, scores per file |")
        print("|---|---|---|---|---|---|---|---|---|")
        for target in TARGETS:
            # (a) the search.
            out, records, cpu = bench.imgslim_run(["--target", str(target)], f"t{target}")
            found = [records[os.path.basename(p)] for p in photos]
            text, _ = timed([bench.encoders, "search", str(target)] + photos)
            lines = [line.split("\t") for line in text.splitlines()]
            both = [line for line in lines if line[1] == "both"]
            encodes = [int(line[6]) for line in both]
            scored = [int(line[7]) for line in both]
            library_cpu = sum(float(line[8]) for line in both) / sum(float(line[8]) for line in lines
                                                                     if line[1] == "moz-only")
            counts = (f"{sum(encodes) / len(encodes):.1f} ({min(encodes)}-{max(encodes)}), "
                      f"{sum(scored) / len(scored):.1f}; search CPU / mozjpeg alone's {library_cpu:.3f}")
            scores = [r["score"] for r in found]
            sizes = [r["bytes_out"] for r in found]
            qualities = [r["quality"] for r in found]
            print(row(target, "--target", f"{min(qualities)}-{max(qualities)}", sizes, scores, cpu, megapixels,
                      yardstick, counts))
            results.setdefault("imgslim --target", []).append((min(scores), sum(sizes)))
            for p, r in zip(photos, found):
                ours_points.setdefault(p, {})[target] = (r["score"], r["bytes_out"])
            if baseline:
                _, old, old_cpu = bench.imgslim_run(["--target", str(target)], f"b{target}", baseline)
                old = [old[os.path.basename(p)] for p in photos]
                print(row(target, "--target, baseline", f"{min(r['quality'] for r in old)}-"
                          f"{max(r['quality'] for r in old)}", [r["bytes_out"] for r in old],
                          [r["score"] for r in old], old_cpu, megapixels, yardstick,
                          f"ours/baseline: bytes {sum(sizes) / sum(r['bytes_out'] for r in old):.4f}, "
                          f"CPU {cpu / old_cpu:.3f}"))

            # (b) ours at the lowest fixed quality every photo reaches it at.
            q = max(qualities)
            while True:
                out, records, cpu = bench.imgslim_run(["-q", str(q)], f"q{q}")
                scores = bench.fixed_scores(out)
                if min(scores) >= target or q == 100:
                    break
                q += 1
            sizes = [records[os.path.basename(p)]["bytes_out"] for p in photos]
            print(row(target, "imgslim -q", q, sizes, scores, cpu, megapixels, yardstick))
            results.setdefault("imgslim -q (lowest for all)", []).append((min(scores), sum(sizes)))

            # (c) sharp at the lowest fixed quality every photo reaches it at.
            q = min(100, max(bench.sharp_lowest(p, target) for p in photos))
            while q < 100 and min(bench.sharp(p, q)[1] for p in photos) < target:
                q += 1
            sharp_out = os.path.join(work, f"sharp{q}")
            _, cpu = timed(["node", os.path.join(BENCH, "sharp-folder.js"), os.path.join(work, "photos"), sharp_out,
                            "1", str(q)])
            sizes = [os.path.getsize(os.path.join(sharp_out, os.path.basename(p))) for p in photos]
            scores = [bench.sharp(p, q)[1] for p in photos]
            assert sizes == [bench.sharp(p, q)[0] for p in photos], "sharp's output differs between runs"
            print(row(target, "sharp (mozjpeg)", q, sizes, scores, cpu, megapixels, yardstick))
            results.setdefault("sharp mozjpeg (lowest for all)", []).append((min(scores), sum(sizes)))
            sys.stdout.flush()

        # The BD-rate of --target against sharp over scores 60-90.
        for target in range(60, 91, 5):
            if target in TARGETS:
                continue
            _, records, _ = bench.imgslim_run(["--target", str(target)], f"t{target}")
            for p in photos:
                r = records[os.path.basename(p)]
                ours_points.setdefault(p, {})[target] = (r["score"], r["bytes_out"])
        logs = []
        print("\n| photo | BD-rate of --target against sharp, scores 60-90 |\n|---|---|")
        for p in photos:
            for q in range(30, 101, 5):
                bench.sharp(p, q)
            theirs = [(score, size) for (photo, _), (size, score) in bench.sharp_cache.items() if photo == p]
            bd = bd_rate(list(ours_points[p].values()), theirs)
            print(f"| {os.path.basename(p)} | {'-' if bd is None else f'{math.expm1(bd) * 100:+.2f}%'} |")
            if bd is not None:
                logs.append(bd)
        print(f"| geometric mean over {len(logs)} | {math.expm1(sum(logs) / len(logs)) * 100:+.2f}% |")
    if plot:
        import matplotlib
        matplotlib.use("Agg")
        import matplotlib.pyplot as plt
        fig, ax = plt.subplots(figsize=(7, 4.5))
        for (way, points), marker in zip(results.items(), "os^"):
            ax.plot([p[0] for p in points], [p[1] / 1e6 for p in points], marker=marker, label=way)
            for (least, size), target in zip(points, TARGETS):
                ax.annotate(str(target), (least, size / 1e6), textcoords="offset points", xytext=(4, -10), fontsize=7)
        ax.set_xlabel("least SSIMULACRA 2.1 score over the photos")
        ax.set_ylabel("total MB")
        ax.set_title(f"{len(photos)} photographs, targets {', '.join(map(str, TARGETS))}")
        ax.grid(True, alpha=0.3)
        ax.legend()
        fig.tight_layout()
        fig.savefig(plot, dpi=110)
        print(f"\nplot: {plot}")


main()
