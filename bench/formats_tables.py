#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""Tables from the per-file lines bench/formats.py prints on stderr (one run,
or several split with --corpus, --only and --sweep, each saved to a file):

  bench/formats_tables.py LOG...

Prints per corpus the summary table, then imgslim's bytes at each peer's
mean SSIMULACRA2: interpolated linearly in log(bytes), and CPU linearly,
between the two of imgslim's qualities (80 from the table, others from
--sweep) whose mean scores bracket the peer's; then the BD-rate of imgslim's
AVIF against sharp's avif() per file, over the points of both (as in
bench/avif_heldout.py), and its geometric mean per corpus.
"""
import math
import os
import re
import statistics
import sys
from collections import defaultdict

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import avif_heldout  # noqa: E402

LINE = re.compile(r"^(.*) (\S+\.(?:png|jpg)) (\d+) (-?[0-9.]+) ([0-9.]+) ([0-9.]+) ([0-9.]+)(?: (.*))?$")
PEERS = {"webp": ["cwebp (default: -q 75 -m 4)", "cwebp -q 80 -m 6", "sharp webp() (default = quality 80)"],
         "avif": ["avifenc (default: --min 24 --max 26, speed 6)", "sharp avif({quality: 35})",
                  "sharp avif() (default: quality 50)", "sharp avif({quality: 65})", "sharp avif({quality: 80})"]}


def read(paths):
    rows = defaultdict(dict)  # (corpus, row) -> file -> values
    for path in paths:
        for line in open(path):
            m = LINE.match(line.rstrip("\n"))
            if not m:
                continue
            row, f, out, s2, ssim, cpu, rss, kind = m.groups()
            corpus = "photo" if f.endswith(".jpg") else "png"
            rows[(corpus, row)][f] = (int(out), float(s2), float(ssim), float(cpu), float(rss), kind or "")
    return rows


def main():
    work = os.path.join(os.path.dirname(os.path.abspath(__file__)), "work", "formats")
    sizes = {}
    for corpus in ("png", "photo"):
        d = os.path.join(work, f"corpus-{corpus}")
        for f in os.listdir(d):
            sizes[f] = os.path.getsize(os.path.join(d, f))
    rows = read(sys.argv[1:])
    totals = {}
    for corpus in ("png", "photo"):
        names = [k for k in rows if k[0] == corpus]
        files = sorted(set().union(*(rows[k].keys() for k in names))) if names else []
        total_in = sum(sizes[f] for f in files)
        print(f"\n{corpus}: {len(files)} files, {total_in} bytes: {', '.join(files)}\n")
        print("| Row | Out bytes | Out/in | SSIMULACRA2 mean | least | SSIM mean | least | CPU s | peak RSS MiB |")
        print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        for key in names:
            v = rows[key]
            if set(v) != set(files):
                print(f"| {key[1]} | incomplete: {len(v)} of {len(files)} files | | | | | | | |")
                continue
            out = sum(x[0] for x in v.values())
            s2 = statistics.mean(x[1] for x in v.values())
            cpu = sum(x[3] for x in v.values())
            totals[key] = (out, s2, cpu)
            print(f"| {key[1]} | {out} | {out / total_in:.4f} | {s2:.2f} | {min(x[1] for x in v.values()):.2f} | "
                  f"{statistics.mean(x[2] for x in v.values()):.4f} | {min(x[2] for x in v.values()):.4f} | "
                  f"{cpu:.1f} | {max(x[4] for x in v.values()) / 1024:.0f} |")
        kinds = defaultdict(int)
        for x in rows.get((corpus, "imgslim --format auto"), {}).values():
            kinds[x[5]] += 1
        if kinds:
            print(f"\nauto chose: {dict(kinds)}")
    print("\n| Corpus | Peer | Peer bytes | Peer SSIMULACRA2 | Peer CPU s | imgslim bytes at that score | ratio | "
          "imgslim CPU s | between |")
    print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | --- |")
    for corpus in ("png", "photo"):
        for fmt, peers in PEERS.items():
            curve = []
            for (c, name), v in totals.items():
                prefix = f"imgslim --format {fmt}"
                if c != corpus or not name.startswith(prefix):
                    continue
                rest = name[len(prefix):].strip()
                if rest.startswith("-q "):
                    curve.append((int(rest[3:]), *v))
                elif rest == "":
                    curve.append((80, *v))
            curve.sort(key=lambda x: x[2])
            for peer in peers:
                if (corpus, peer) not in totals or not curve:
                    continue
                out, score, cpu = totals[(corpus, peer)]
                for lo, hi in zip(curve, curve[1:]):
                    if lo[2] <= score <= hi[2]:
                        f = (score - lo[2]) / (hi[2] - lo[2]) if hi[2] > lo[2] else 0
                        ours = math.exp(math.log(lo[1]) + f * (math.log(hi[1]) - math.log(lo[1])))
                        print(f"| {corpus} | {peer} | {out} | {score:.2f} | {cpu:.1f} | {ours:.0f} | {ours / out:.3f} | "
                              f"{lo[3] + f * (hi[3] - lo[3]):.1f} | q{lo[0]}-q{hi[0]} |")
                        break
                else:
                    span = ", ".join(f"q{q}: {b} at {s:.2f}" for q, b, s, _ in curve)
                    print(f"| {corpus} | {peer} | {out} | {score:.2f} | {cpu:.1f} | outside ({span}) | | | |")

    bd_rates(rows)


def bd_rates(rows):
    for corpus in ("png", "photo"):
        ours = [v for (c, name), v in rows.items() if c == corpus and
                (name == "imgslim --format avif" or name.startswith("imgslim --format avif -q "))]
        theirs = [v for (c, name), v in rows.items() if c == corpus and name.startswith("sharp avif(")]
        files = sorted(set().union(*(v.keys() for v in ours + theirs))) if ours and theirs else []
        logs = []
        for f in files:
            a = [(v[f][0], v[f][1], v[f][3]) for v in ours if f in v]
            b = [(v[f][0], v[f][1], v[f][3]) for v in theirs if f in v]
            bd, lo, hi = avif_heldout.bd_rate(a, b) if len(a) > 1 and len(b) > 1 else (None, 0, 0)
            if bd is not None:
                logs.append(bd)
            print(f"{corpus} {f}: AVIF BD-rate against sharp "
                  f"{'no overlap' if bd is None else f'{math.exp(bd) - 1:+.1%} ({lo:.1f}-{hi:.1f})'}")
        if logs:
            cpu = lambda vs: sum(x[3] for v in vs for x in v.values())
            print(f"{corpus}: AVIF BD-rate against sharp {math.exp(sum(logs) / len(logs)) - 1:+.1%} "
                  f"(geometric mean over {len(logs)} files); CPU {cpu(ours):.1f} s against {cpu(theirs):.1f} s, "
                  f"ratio {cpu(ours) / cpu(theirs):.2f}")


if __name__ == "__main__":
    main()
