#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""imgslim's AVIF against sharp's avif({quality}) on any images, for tuning
the encoder on files outside bench/avif_heldout.py's sets.

  bench/avif_calibrate.py [--build build] [--work bench/work/avif-calibrate] [--jobs 3]
                          [--env NAME=VALUE ...] [--arg ARG ...] [--label L] FILE...

Sweeps `imgslim -f -j 1 --format avif -q Q` and sharp over the qualities of
bench/avif_heldout.py, scores with build/bench/score and prints the BD-rate
of imgslim against sharp per file and over all files (geometric mean), and
the CPU of both sweeps. --env sets variables of imgslim's environment, so a
build with an experimental hook can be compared against itself. sharp's
results are kept in WORK/sharp.json and reused (--fresh measures them again,
for a CPU ratio under the same load).
"""
import argparse
import json
import math
import os
import shutil
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
import avif_heldout as heldout  # noqa: E402


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(heldout.BENCH.parent / "build"))
    p.add_argument("--work", default=str(heldout.BENCH / "work" / "avif-calibrate"))
    p.add_argument("--jobs", type=int, default=3)
    p.add_argument("--env", action="append", default=[], help="NAME=VALUE for imgslim's environment")
    p.add_argument("--label", default="ours")
    p.add_argument("--arg", action="append", default=[], help="one more argument for imgslim, e.g. --arg=--effort=4")
    p.add_argument("--ours-q", default=",".join(map(str, heldout.OURS_Q)))
    p.add_argument("--quiet", action="store_true", help="only the totals")
    p.add_argument("--fresh", action="store_true", help="run sharp again, so both CPUs share the load")
    p.add_argument("files", nargs="+")
    a = p.parse_args()
    work = Path(a.work)
    work.mkdir(parents=True, exist_ok=True)
    for kv in a.env:
        name, _, value = kv.partition("=")
        os.environ[name] = value
    ours_q = [int(q) for q in a.ours_q.split(",")]
    run = heldout.Runner(a.build, work)
    files = [Path(f).resolve() for f in a.files]
    cache_path = work / "sharp.json"
    cache = json.loads(cache_path.read_text()) if cache_path.exists() and not a.fresh else {}
    pool = ThreadPoolExecutor(a.jobs)

    def sharp(f, q):
        key = f"{f}:{q}"
        if key not in cache:
            cache[key] = list(run.sharp(f, q))
        return tuple(cache[key])

    def ours(f, q):
        r = run.ours(f, [*a.arg, "-q", str(q)], f"{a.label}-q{q}")
        shutil.rmtree(work / "out" / f"ours-{a.label}-q{q}-{f.stem}", ignore_errors=True)
        return r

    theirs = {f: list(pool.map(lambda q, f=f: sharp(f, q), heldout.SHARP_Q)) for f in files}
    cache_path.write_text(json.dumps(cache))
    mine = {f: list(pool.map(lambda q, f=f: ours(f, q), ours_q)) for f in files}
    logs = []
    for f in files:
        bd, lo, hi = heldout.bd_rate(mine[f], theirs[f])
        if not a.quiet:
            cells = ", ".join(f"{b} at {s:.1f}" for b, s, _ in mine[f])
            print(f"  {f.name}: {'no overlap' if bd is None else f'{math.exp(bd) - 1:+.1%}'} "
                  f"({lo:.1f}-{hi:.1f}) {cells}")
        if bd is not None:
            logs.append(bd)
    cpu_ours = sum(c for v in mine.values() for _, _, c in v)
    cpu_theirs = sum(c for v in theirs.values() for _, _, c in v)
    total = math.exp(sum(logs) / len(logs)) - 1 if logs else float("nan")
    print(f"{a.label}: BD-rate {total:+.2%} over {len(logs)} files; CPU {cpu_ours:.1f} s against "
          f"{cpu_theirs:.1f} s, ratio {cpu_ours / cpu_theirs:.2f}; load {os.getloadavg()[0]:.1f}")


if __name__ == "__main__":
    main()
