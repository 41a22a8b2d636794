#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Bytes at matched score, from every CSV bench/formats.py wrote:
for each peer row, imgslim's total bytes and CPU s at the peer's mean
SSIMULACRA2, interpolated linearly in log(bytes) (and linearly in CPU)
between the two of imgslim's qualities whose mean scores bracket it.

  bench/formats_match.py [--work bench/work/formats]
"""
import argparse
import csv
import math
import statistics
from collections import defaultdict
from pathlib import Path

PEERS = {"webp": ["cwebp (default: -q 75 -m 4)", "cwebp -q 80 -m 6", "sharp webp() (default = quality 80)"],
         "avif": ["avifenc (default: --min 24 --max 26, speed 6)", "sharp avif() (default: quality 50)",
                  "sharp avif({quality: 80})"]}


def totals(rows):
    by = defaultdict(list)
    for r in rows:
        by[(r["corpus"], r["row"])].append(r)
    return {k: (sum(int(r["out"]) for r in v), statistics.mean(float(r["s2"]) for r in v),
                sum(float(r["cpu"]) for r in v)) for k, v in by.items()}


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--work", default=str(Path(__file__).resolve().parent / "work" / "formats"))
    a = p.parse_args()
    work = Path(a.work)
    rows = [r for f in sorted(work.glob("*.csv")) for r in csv.DictReader(open(f))]
    t = totals(rows)
    print("| Corpus | Peer | Peer bytes | Peer SSIMULACRA2 | Peer CPU s | imgslim bytes at that score | ratio | "
          "imgslim CPU s | imgslim qualities used |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for corpus in ("png", "photo"):
        for fmt, peers in PEERS.items():
            curve = []
            for (c, name), v in t.items():
                if c != corpus or not name.startswith(f"imgslim --format {fmt}"):
                    continue
                rest = name[len(f"imgslim --format {fmt}"):].strip()
                if rest.startswith("-q "):
                    curve.append((int(rest[3:]), *v))
                elif rest == "":
                    curve.append((80, *v))
            curve.sort(key=lambda x: x[2])  # by score
            for peer in peers:
                if (corpus, peer) not in t:
                    continue
                bytes_, score, cpu = t[(corpus, peer)]
                for lo, hi in zip(curve, curve[1:]):
                    if lo[2] <= score <= hi[2]:
                        f = (score - lo[2]) / (hi[2] - lo[2]) if hi[2] > lo[2] else 0
                        ours = math.exp(math.log(lo[1]) + f * (math.log(hi[1]) - math.log(lo[1])))
                        ours_cpu = lo[3] + f * (hi[3] - lo[3])
                        print(f"| {corpus} | {peer} | {bytes_} | {score:.2f} | {cpu:.1f} | {ours:.0f} | "
                              f"{ours / bytes_:.3f} | {ours_cpu:.1f} | q{lo[0]}-q{hi[0]} |")
                        break
                else:
                    print(f"| {corpus} | {peer} | {bytes_} | {score:.2f} | {cpu:.1f} | outside "
                          f"{curve[0][2]:.2f}-{curve[-1][2]:.2f} | | | |")


if __name__ == "__main__":
    main()
