#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Where imgslim's AVIF reaches the SSIMULACRA 2.1 score of its JPEG, for the
points of avif_quality_from_jpeg_scale (Formats.cpp).

  bench/avif_quality_map.py [--build build] [--work bench/work/avif-map] [--jobs 3] FILE...

Scores `imgslim --format jpeg -q Q` at the map's points and `--format avif -q
q` over a sweep of q, takes the mean over the files of each, and prints for
each point the AVIF quality (libavif's 0-100 scale, before the map) at which
the mean AVIF score equals the mean JPEG score. POINTS below must be the map
the build was made with, so that a -q of the sweep can be turned back into
the quality the encoder got. --graphic reads the sweep through the graphics'
points, for a build that codes these files as graphics (without the
variance boost).
"""
import argparse
import shutil
import statistics
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import avif_heldout as heldout  # noqa: E402

# The photographs' points (graphics, of at most 1024 colours, have their own).
POINTS = [(0, 0), (30, 21), (50, 34), (80, 53), (90, 70), (95, 81), (100, 100)]
GRAPHIC_POINTS = [(0, 0), (30, 35), (50, 45), (80, 65), (90, 79), (95, 85), (100, 100)]
JPEG_Q = (30, 50, 80, 90, 95)


def mapped(q, points=POINTS):
    for (x0, y0), (x1, y1) in zip(points, points[1:]):
        if q <= x1:
            return y0 + ((q - x0) * (y1 - y0) + (x1 - x0) // 2) // (x1 - x0)
    return 100


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(heldout.BENCH.parent / "build"))
    p.add_argument("--work", default=str(heldout.BENCH / "work" / "avif-map"))
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--sweep", default="10,20,30,36,42,50,58,66,74,80,84,88,90,92,94,95,96,98")
    p.add_argument("--effort", type=int, help="imgslim's --effort for the AVIF files")
    p.add_argument("--graphic", action="store_true", help="the sweep through the graphics' points")
    p.add_argument("files", nargs="+")
    a = p.parse_args()
    work = Path(a.work)
    run = heldout.Runner(a.build, work)
    files = [Path(f).resolve() for f in a.files]
    pool = ThreadPoolExecutor(a.jobs)

    def score(fmt, f, q):
        outdir = work / "out" / f"{fmt}-q{q}-{f.stem}"
        shutil.rmtree(outdir, ignore_errors=True)
        outdir.mkdir(parents=True)
        effort = ["--effort", str(a.effort)] if a.effort and fmt == "avif" else []
        subprocess.run([run.imgslim, "-f", "-j", "1", "--format", fmt, *effort, "-q", str(q), str(f), "-o", f"{outdir}/"],
                       check=True, stdout=subprocess.DEVNULL)
        out = next(outdir.iterdir())
        s = run.scored(f, out)
        shutil.rmtree(outdir)
        return s

    def mean(fmt, q):
        return statistics.mean(pool.map(lambda f: score(fmt, f, q), files))

    jpeg = {q: mean("jpeg", q) for q in JPEG_Q}
    points = GRAPHIC_POINTS if a.graphic else POINTS
    sweep = sorted({mapped(int(q), points): int(q) for q in a.sweep.split(",")}.items())
    avif = [(quality, mean("avif", q)) for quality, q in sweep]
    print("AVIF quality: mean score  " + ", ".join(f"{q}: {s:.1f}" for q, s in avif))
    for q, target in jpeg.items():
        found = None
        for (q0, s0), (q1, s1) in zip(avif, avif[1:]):
            if s0 <= target <= s1 and s1 > s0:
                found = q0 + (q1 - q0) * (target - s0) / (s1 - s0)
                break
        where = "outside the sweep" if found is None else f"AVIF quality {found:.1f}"
        print(f"JPEG -q {q}: mean score {target:.2f}; {where} (now {mapped(q, points)})")


if __name__ == "__main__":
    main()
