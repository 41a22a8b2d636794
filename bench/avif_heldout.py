#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""imgslim's AVIF against sharp's avif({quality}) on images outside the
formats corpora: 8 photos of python3-skimage's data and 4 graphics (its
logo and color, lomiri-wallpapers' warty-final-ubuntu scaled to 1280x720,
and a drawing made here by ImageMagick).

  bench/avif_heldout.py [--build build] [--work bench/work/avif-heldout] [--jobs 3] [--target-only]

Sweeps `imgslim -f --format avif -q Q` and sharp (bench/sharp-formats.js) over
their quality scales, scores every output with build/bench/score
(SSIMULACRA 2.1) and prints per set:
  - BD-rate of imgslim against sharp: per file, the mean difference of
    log(bytes) over the score range both curves cover (linear in log-bytes
    between the measured points), as a ratio; the geometric mean over files;
  - the CPU of each sweep (user+sys of imgslim's process; for sharp its
    decode and encode alone, so Node's start-up is not counted).
Then, on the photos, `--format avif --target 75` against sharp at the lowest
fixed quality at which every photo scores at least 75 (a photo that sharp
gets to 75 at no quality is named and left out of both).
"""
import argparse
import math
import os
import shutil
import subprocess
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

BENCH = Path(__file__).resolve().parent
SKIMAGE = Path("/usr/lib/python3/dist-packages/skimage/data")
PHOTOS = ["astronaut.png", "chelsea.png", "coffee.png", "rocket.jpg", "motorcycle_left.png", "ihc.png",
          "hubble_deep_field.jpg", "retina.jpg"]
OURS_Q = (30, 50, 70, 80, 90)
SHARP_Q = (30, 45, 60, 75, 90)
TARGET = 75


def make_sets(work):
    photo, graphic = work / "photo", work / "graphic"
    if not photo.exists():
        photo.mkdir(parents=True)
        for name in PHOTOS:
            shutil.copy(SKIMAGE / name, photo / name)
    if not graphic.exists():
        graphic.mkdir(parents=True)
        shutil.copy(SKIMAGE / "logo.png", graphic / "logo.png")
        shutil.copy(SKIMAGE / "color.png", graphic / "color.png")
        subprocess.run(["convert", "/usr/share/backgrounds/warty-final-ubuntu.png", "-resize", "1280x720!",
                        str(graphic / "warty.png")], check=True)
        subprocess.run(["convert", "-size", "800x600", "xc:white", "-fill", "#3465a4", "-draw",
                        "rectangle 40,40 380,280", "-fill", "#cc0000", "-draw", "circle 560,200 660,300",
                        "-fill", "#4e9a06", "-draw", "polygon 100,560 300,340 500,560", "-stroke", "black",
                        "-strokewidth", "3", "-draw", "line 0,320 800,320", str(graphic / "drawn.png")],
                       check=True)
    return sorted(photo.iterdir()), sorted(graphic.iterdir())


class Runner:
    def __init__(self, build, work):
        self.imgslim = str(Path(build) / "imgslim")
        self.score = str(Path(build) / "bench" / "score")
        self.work = work

    def scored(self, src, out):
        return float(subprocess.run([self.score, str(src), str(out)], check=True, text=True,
                                    stdout=subprocess.PIPE).stdout.split()[0])

    def ours(self, src, args, tag):
        outdir = self.work / "out" / f"ours-{tag}-{src.stem}"
        shutil.rmtree(outdir, ignore_errors=True)
        outdir.mkdir(parents=True)
        cpu = timed([self.imgslim, "-f", "-j", "1", "--format", "avif", *args, str(src), "-o", f"{outdir}/"])
        out = outdir / (src.stem + ".avif")
        return os.path.getsize(out), self.scored(src, out), cpu

    def sharp(self, src, q):
        out = self.work / "out" / f"sharp-{q}-{src.stem}.avif"
        out.parent.mkdir(parents=True, exist_ok=True)
        text = subprocess.run(["node", str(BENCH / "sharp-formats.js"), str(src), str(out), "avif", str(q)],
                              check=True, text=True, stdout=subprocess.PIPE).stdout
        return os.path.getsize(out), self.scored(src, out), float(text.split()[-2])


def timed(argv):
    # wait4 gives this one child's usage, whatever other threads run.
    pid = os.posix_spawnp(argv[0], argv, os.environ,
                          file_actions=[(os.POSIX_SPAWN_OPEN, 1, os.devnull, os.O_WRONLY, 0)])
    _, status, usage = os.wait4(pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(" ".join(argv))
    return usage.ru_utime + usage.ru_stime


def log_bytes_at(curve, score):
    pts = sorted((s, math.log(b)) for b, s, _ in curve)
    for (s0, b0), (s1, b1) in zip(pts, pts[1:]):
        if s0 <= score <= s1 and s1 > s0:
            return b0 + (b1 - b0) * (score - s0) / (s1 - s0)
    return None


def bd_rate(ours, theirs, steps=200):
    """Mean of log(ours/theirs) bytes over the common score range; None without overlap."""
    lo = max(min(s for _, s, _ in ours), min(s for _, s, _ in theirs))
    hi = min(max(s for _, s, _ in ours), max(s for _, s, _ in theirs))
    if hi <= lo:
        return None, lo, hi
    diffs = []
    for i in range(steps + 1):
        s = lo + (hi - lo) * i / steps
        a, b = log_bytes_at(ours, s), log_bytes_at(theirs, s)
        if a is not None and b is not None:
            diffs.append(a - b)
    return sum(diffs) / len(diffs), lo, hi


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(BENCH.parent / "build"))
    p.add_argument("--work", default=str(BENCH / "work" / "avif-heldout"))
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--target-only", action="store_true", help="only the --target comparison")
    a = p.parse_args()
    work = Path(a.work)
    photos, graphics = make_sets(work)
    run = Runner(a.build, work)
    pool = ThreadPoolExecutor(a.jobs)
    for title, files in () if a.target_only else (("photos", photos), ("graphics", graphics)):
        ours = {f: pool.map(lambda q, f=f: run.ours(f, ["-q", str(q)], f"q{q}"), OURS_Q) for f in files}
        theirs = {f: pool.map(lambda q, f=f: run.sharp(f, q), SHARP_Q) for f in files}
        ours = {f: list(v) for f, v in ours.items()}
        theirs = {f: list(v) for f, v in theirs.items()}
        print(f"\n{title}: {', '.join(f.name for f in files)}\n")
        print("| File | imgslim -q " + "/".join(map(str, OURS_Q)) + ": bytes at score | sharp quality "
              + "/".join(map(str, SHARP_Q)) + ": bytes at score | BD-rate | score range |")
        print("| --- | --- | --- | ---: | --- |")
        logs = []
        for f in files:
            bd, lo, hi = bd_rate(ours[f], theirs[f])
            cell = lambda c: ", ".join(f"{b} at {s:.1f}" for b, s, _ in c)
            if bd is None:
                print(f"| {f.name} | {cell(ours[f])} | {cell(theirs[f])} | no overlap | |")
                continue
            logs.append(bd)
            print(f"| {f.name} | {cell(ours[f])} | {cell(theirs[f])} | {math.exp(bd) - 1:+.1%} | {lo:.1f}-{hi:.1f} |")
        cpu_ours = sum(c for v in ours.values() for _, _, c in v)
        cpu_theirs = sum(c for v in theirs.values() for _, _, c in v)
        if logs:
            print(f"\n{title}: BD-rate of imgslim against sharp {math.exp(sum(logs) / len(logs)) - 1:+.1%} "
                  f"(geometric mean over {len(logs)} files); CPU of the sweeps {cpu_ours:.1f} s against "
                  f"{cpu_theirs:.1f} s, ratio {cpu_ours / cpu_theirs:.2f}")

    # --target against sharp's lowest fixed quality that gets every photo there.
    found = list(pool.map(lambda f: run.ours(f, ["--target", str(TARGET)], f"t{TARGET}"), photos))
    cache = {}

    def sharp_at(f, q):
        if (f, q) not in cache:
            cache[(f, q)] = run.sharp(f, q)
        return cache[(f, q)]

    def lowest(f):
        lo, hi = 0, 101
        while hi - lo > 1:
            mid = (lo + hi) // 2
            if sharp_at(f, mid)[1] >= TARGET:
                hi = mid
            else:
                lo = mid
        return hi

    lows = dict(zip(photos, pool.map(lowest, photos)))
    # A photo sharp gets to the target at no quality is left out of both totals.
    unreached = [f for f in photos if lows[f] > 100]
    kept = [f for f in photos if f not in unreached]
    found = [r for f, r in zip(photos, found) if f in kept]
    q = max(lows[f] for f in kept)
    while q < 100 and min(sharp_at(f, q)[1] for f in kept) < TARGET:
        q += 1
    fixed = [sharp_at(f, q) for f in kept]
    if unreached:
        print(f"\nsharp reaches {TARGET} at no quality on {', '.join(f.name for f in unreached)} "
              f"(at 100: {', '.join(f'{sharp_at(f, 100)[1]:.2f}' for f in unreached)}): left out")
    print(f"\n| Photos at least {TARGET} | total bytes | least score | mean score | CPU s |")
    print("| --- | ---: | ---: | ---: | ---: |")
    for name, rows in ((f"imgslim --format avif --target {TARGET}", found), (f"sharp avif({{quality: {q}}})", fixed)):
        print(f"| {name} | {sum(r[0] for r in rows)} | {min(r[1] for r in rows):.2f} | "
              f"{sum(r[1] for r in rows) / len(rows):.2f} | {sum(r[2] for r in rows):.1f} |")
    print(f"\nbytes ratio {sum(r[0] for r in found) / sum(r[0] for r in fixed):.3f}")


if __name__ == "__main__":
    main()
