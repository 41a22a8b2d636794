# SPDX-License-Identifier: BSD-3-Clause
"""Whole folders at once: imgslim with one job and with its default job count
against sharp in one Node process (CPU-count files at a time, sharp-folder.js)
on the photographs, and against xargs -P <CPUs> running pngquant with
imgslim's arguments on large PNGs.

Sets, from the corpus that bench/run.sh lays out: the 12 photographs; the 12
largest PNGs; and the 4 largest photographs (peak memory by job count). Each
command runs once per round and the rounds go round all commands in turn, so
a busy machine slows every tool alike; the median of the rounds counts. Wall
and CPU seconds and peak RSS come from /usr/bin/time (RSS: the largest
process of the run, children included).
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import time

QUALITY = "80"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--imgslim", required=True)
    p.add_argument("--sharp", required=True, help="sharp-folder.js")
    p.add_argument("--corpus", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--runs", type=int, default=3)
    return p.parse_args()


def largest(paths, n):
    return sorted(paths, key=lambda p: (-os.path.getsize(p), p))[:n]


def folder(work, name, files):
    d = os.path.join(work, "sets", name)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for f in files:
        shutil.copy(f, d)
    return d


def files_in(d, suffixes):
    return [os.path.join(d, n) for n in sorted(os.listdir(d)) if n.lower().endswith(suffixes)]


def commands(args, cpus, sets):
    pngquant = shutil.which("pngquant")
    # pngquant's status says it declined a larger result: not a failure.
    xargs = ('for f in "$1"/*.png; do printf "%s\\0" "$f"; done | xargs -0 -n 1 -P "$3" '
             'sh -c \'"$0" "$2" --skip-if-larger -f -o "$1/${2##*/}" --quality ' + QUALITY + ' || true\' "$4" "$2"')
    imgslim = lambda jobs: lambda i, o: [args.imgslim, i, "-f", "-o", o] + (["-j", jobs] if jobs else [])
    return [
        ("photos", "imgslim -j 1", imgslim("1")),
        ("photos", "imgslim", imgslim(None)),
        ("photos", f"sharp, {cpus} at a time", lambda i, o: ["node", args.sharp, i, o, str(cpus)]),
        ("pngs", "imgslim -j 1", imgslim("1")),
        ("pngs", "imgslim", imgslim(None)),
        ("pngs", f"xargs -P {cpus} pngquant", lambda i, o: ["sh", "-c", xargs, "sh", i, o, str(cpus), pngquant]),
        ("largest photos", "imgslim -j 1", imgslim("1")),
        ("largest photos", "imgslim -j 2", imgslim("2")),
    ]


def run(cmd, out):
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    stats = out + ".time"
    start = time.perf_counter()
    status = subprocess.call(["/usr/bin/time", "-f", "%U %S %M", "-o", stats, "-q"] + cmd,
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wall = time.perf_counter() - start
    with open(stats) as f:
        user, system, rss = f.read().split()[-3:]
    if status != 0:
        sys.exit(f"failed ({status}): {' '.join(cmd)}")
    size = sum(os.path.getsize(os.path.join(out, n)) for n in os.listdir(out))
    return wall, float(user) + float(system), int(rss) / 1024.0, size


def main():
    args = parse_args()
    cpus = len(os.sched_getaffinity(0))
    photos = files_in(os.path.join(args.corpus, "jpeg"), (".jpg", ".jpeg"))
    pngs = [p for d in ("png-photo", "png-plasma", "png-debian")
            for p in files_in(os.path.join(args.corpus, d), (".png",))]
    sets = {
        "photos": folder(args.work, "photos", photos),
        "pngs": folder(args.work, "pngs", largest(pngs, 12)),
        "largest photos": folder(args.work, "largest", largest(photos, 4)),
    }
    table = commands(args, cpus, sets)
    results = {i: [] for i in range(len(table))}
    for r in range(args.runs):
        order = list(range(len(table)))
        order = order[r % len(order):] + order[: r % len(order)]
        for i in order:
            set_name, tool, cmd = table[i]
            out = os.path.join(args.work, "out", f"{i}")
            results[i].append(run(cmd(sets[set_name], out), out))

    print(f"{cpus} CPUs, {args.runs} rounds, load average before: {os.getloadavg()[0]:.2f}\n")
    print("| Set | Files | Bytes in | Tool | Wall s | CPU s | Files/s | Peak RSS MiB | Out/in bytes |")
    print("| --- | ---: | ---: | --- | ---: | ---: | ---: | ---: | ---: |")
    medians = {}
    for i, (set_name, tool, _) in enumerate(table):
        files = os.listdir(sets[set_name])
        size_in = sum(os.path.getsize(os.path.join(sets[set_name], n)) for n in files)
        wall = statistics.median(x[0] for x in results[i])
        cpu = statistics.median(x[1] for x in results[i])
        rss = max(x[2] for x in results[i])
        size_out = results[i][-1][3]
        medians[(set_name, tool)] = wall
        print(f"| {set_name} | {len(files)} | {size_in} | {tool} | {wall:.2f} | {cpu:.2f} | {len(files) / wall:.2f} | "
              f"{rss:.1f} | {size_out / size_in:.4f} |")
    m = lambda s, t: medians[(s, t)]
    print()
    print(f"photos: default jobs / -j 1 files per second: {m('photos', 'imgslim -j 1') / m('photos', 'imgslim'):.2f}")
    print(f"pngs: default jobs wall / xargs wall: {m('pngs', 'imgslim') / m('pngs', f'xargs -P {cpus} pngquant'):.2f}")
    print(f"photos: default jobs wall / sharp wall: {m('photos', 'imgslim') / m('photos', f'sharp, {cpus} at a time'):.2f}")


if __name__ == "__main__":
    main()
