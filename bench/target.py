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
scores per file (bench/target_search, the same search). The CPU of a plain
imgslim -q 80 run is the yardstick for the ratio column. Plots total bytes
against least score for the three ways.

  bench/run.sh --target [--large]    (installs the peers and matplotlib, builds)
  bench/target.py BUILD_DIR [--large] [--plot bench/target.png]
  (BUILD_DIR holds imgslim and bench/target_search; --large adds the
  5120x2880 photos; sharp from bench/node_modules)
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

BENCH = os.path.dirname(os.path.abspath(__file__))
WALL = "/usr/share/wallpapers"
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
    def __init__(self, build, work, photos):
        self.imgslim = os.path.join(build, "imgslim")
        self.tool = os.path.join(build, "bench", "target_search")
        self.work = work
        self.photos = photos
        self.sharp_cache = {}  # (photo, quality) -> (bytes, score)

    def imgslim_run(self, args, name):
        out = os.path.join(self.work, name)
        shutil.rmtree(out, ignore_errors=True)
        os.mkdir(out)
        report = os.path.join(self.work, name + ".jsonl")
        _, cpu = timed([self.imgslim, "-j", "1", "-f", "--report", report] + self.photos + args + ["-o", out])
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


def row(target, way, quality, sizes, scores, cpu, megapixels, yardstick, counts=""):
    per_mp = cpu / megapixels
    return (f"| {target} | {way} | {quality} | {sum(sizes)} | {min(scores):.2f} | {sum(scores) / len(scores):.2f} | "
            f"{per_mp:.3f} | {per_mp / yardstick:.2f} | {counts} |")


def main():
    args = sys.argv[1:]
    build = args[0]
    plot = args[args.index("--plot") + 1] if "--plot" in args else None
    sources = [f"{WALL}/{n}/contents/images/2560x1600.jpg" for n in NAMES]
    megapixels = 2560 * 1600 / 1e6 * len(sources)
    if "--limit" in args:  # a quick check of the script
        sources = sources[:int(args[args.index("--limit") + 1])]
        megapixels = 2560 * 1600 / 1e6 * len(sources)
    if "--large" in args:
        sources += [f"{WALL}/{n}/contents/images/5120x2880.jpg" for n in LARGE]
        megapixels += 5120 * 2880 / 1e6 * len(LARGE)
    results = {}  # way -> [(least score, total bytes)]
    with tempfile.TemporaryDirectory() as work:
        # Distinct names: every photo is called after its size.
        os.mkdir(os.path.join(work, "photos"))
        photos = []
        for source in sources:
            copy = os.path.join(work, "photos", source.split("/")[-4] + ".jpg")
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
            text, _ = timed([bench.tool, "search", str(target)] + photos)
            lines = [line.split("\t") for line in text.splitlines()[1:]]
            encodes = [int(line[4]) for line in lines]
            scored = [int(line[5]) for line in lines]
            counts = (f"{sum(encodes) / len(encodes):.1f} ({min(encodes)}-{max(encodes)}), "
                      f"{sum(scored) / len(scored):.1f}")
            scores = [r["score"] for r in found]
            sizes = [r["bytes_out"] for r in found]
            qualities = [r["quality"] for r in found]
            print(row(target, "--target", f"{min(qualities)}-{max(qualities)}", sizes, scores, cpu, megapixels,
                      yardstick, counts))
            results.setdefault("imgslim --target", []).append((min(scores), sum(sizes)))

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
