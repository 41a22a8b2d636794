#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""The lossless PNG optimiser against optipng -o2 and zopflipng, and the PNG
route (pngquant, then the optimiser) against pngquant alone, on 12 graphics
from Debian packages (not the test corpus).

  bench/png_lossless.py [--build build] [--work bench/work/png-lossless] [--skip-zopflipng]

CPU s is user+sys of each process and its children (os.wait4), one process
per file. Every lossless result is decoded at 16 bits a sample (RGBA, tRNS
applied) by build/bench/png_lossless and must equal the input's pixels; every
route result must equal pngquant's own, or the input's where pngquant
declines (the route then writes the input packed losslessly, when smaller). Where a tool writes nothing the input
counts. zopflipng is told to keep the colour chunks (it drops them by default),
as the optimiser always does; optipng keeps every chunk. Prints Markdown tables.
"""
import argparse
import os
import shutil
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# Graphics: charts, diagrams, screenshots, icons; one 16-bit. The packages that bring them are
# installed with the peers.
GRAPHICS = {
    "nodejs": ["/usr/share/doc/nodejs/contributing/doc_img/compare-boxplot.png",
               "/usr/share/doc/nodejs/contributing/doc_img/scatter-plot.png",
               "/usr/share/doc/nodejs/contributing/doc_img/youtube-stream-analytics.png"],
    "valgrind": ["/usr/share/doc/valgrind/html/images/kcachegrind_xtree.png",
                 "/usr/share/doc/valgrind/html/images/dh-tree.png"],
    "sysstat": ["/usr/share/doc/sysstat/images/tcgraph.png", "/usr/share/doc/sysstat/images/loadavg-svg.png"],
    "libimage-exiftool-perl": ["/usr/share/doc/libimage-exiftool-perl/html/overview.png"],
    "python3-pip": ["/usr/share/doc/python3-pip/html/topics/deps.png"],
    "gnupg": ["/usr/share/info/gnupg-module-overview.png"],
    "adwaita-icon-theme": ["/usr/share/icons/Adwaita/512x512/places/folder-pictures.png",
                           "/usr/share/icons/Adwaita/512x512/places/user-home.png"],
}
COLOUR_CHUNKS = "iCCP,sRGB,gAMA,cHRM,sBIT,cICP"


def timed(argv, env=None):
    """Runs argv; returns (exit status, CPU seconds of it and its children)."""
    with open(os.devnull, "wb") as null:
        proc = subprocess.Popen(argv, stdout=null, stderr=null, env=env)
        _, status, usage = os.wait4(proc.pid, 0)
    return os.waitstatus_to_exitcode(status), usage.ru_utime + usage.ru_stime


def pixels(driver, path):
    return subprocess.run([driver, "pixels", str(path)], check=True, capture_output=True, text=True).stdout.strip()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default=str(ROOT / "build"))
    ap.add_argument("--work", default=str(ROOT / "bench/work/png-lossless"))
    ap.add_argument("--skip-zopflipng", action="store_true")
    # Another imgslim (one built from an earlier commit, say) timed on the
    # route beside this one, file by file in the same loop.
    ap.add_argument("--compare-imgslim")
    args = ap.parse_args()
    build, work = Path(args.build), Path(args.work)
    subprocess.run([str(ROOT / "scripts/install-deps.sh"), "optipng", "zopfli", *GRAPHICS], check=True)
    subprocess.run(["cmake", "--build", str(build), "-j4", "--target", "png_lossless", "imgslim"], check=True)
    driver, imgslim = str(build / "bench/png_lossless"), str(build / "imgslim")

    corpus = work / "corpus"
    shutil.rmtree(work, ignore_errors=True)
    corpus.mkdir(parents=True)
    for files in GRAPHICS.values():
        for f in files:
            shutil.copy(f, corpus / Path(f).name)
    inputs = sorted(corpus.iterdir())

    tools = {
        "imgslim effort 3": lambda i, o: [driver, "optimise", i, o, "3"],
        "imgslim effort 4": lambda i, o: [driver, "optimise", i, o, "4"],
        "imgslim effort 5": lambda i, o: [driver, "optimise", i, o, "5"],
        "optipng -o2": lambda i, o: ["optipng", "-o2", "-quiet", "-force", "-out", o, i],
    }
    if not args.skip_zopflipng:
        tools["zopflipng"] = lambda i, o: ["zopflipng", "-y", f"--keepchunks={COLOUR_CHUNKS}", i, o]
    totals = {name: [0, 0.0] for name in tools}
    per_file = []
    for path in inputs:
        want = pixels(driver, path)
        row = [path.name, path.stat().st_size]
        for name, argv in tools.items():
            out = work / name.replace(" ", "_") / path.name
            out.parent.mkdir(exist_ok=True)
            status, cpu = timed(argv(str(path), str(out)))
            if status != 0:
                sys.exit(f"{name} failed on {path.name} ({status})")
            size = out.stat().st_size if out.exists() else path.stat().st_size
            if out.exists() and pixels(driver, out) != want:
                sys.exit(f"{name}: {path.name} decodes to other pixels")
            totals[name][0] += size
            totals[name][1] += cpu
            row += [size, cpu]
        per_file.append(row)
        print(path.name, row[1:], file=sys.stderr, flush=True)

    print("| file | input |" + "".join(f" {n} bytes | CPU s |" for n in tools))
    print("|---|---:|" + "---:|---:|" * len(tools))
    for row in per_file:
        cells = [f"{row[1]:,}"] + [f"{v:,}" if k % 2 == 0 else f"{v:.2f}" for k, v in enumerate(row[2:])]
        print(f"| {row[0]} | " + " | ".join(cells) + " |")
    total_in = sum(p.stat().st_size for p in inputs)
    print(f"| **total** | {total_in:,} | " +
          " | ".join(f"{b:,} | {c:.2f}" for b, c in totals.values()) + " |")
    print()
    for name, (b, c) in totals.items():
        line = f"- {name}: {b:,} bytes ({100 * (1 - b / total_in):.1f}% saved), {c:.2f} CPU s"
        for peer in ("optipng -o2", "zopflipng"):
            if peer in totals and peer != name:
                pb, pc = totals[peer]
                line += f"; against {peer}: bytes {100 * (b / pb - 1):+.2f}%, CPU {c / pc:.3f}x"
        print(line)

    # The PNG route at the default quality against pngquant with the same
    # arguments; "before" is pngquant's result with the source's chunks put
    # back by the metadata policy, what the PNG step wrote before the pass.
    print()
    # pngquant's OpenMP threads spin while they wait unless told otherwise;
    # the route tells them (OMP_WAIT_POLICY=passive), so pngquant alone is
    # timed both ways.
    passive_env = dict(os.environ, OMP_WAIT_POLICY="passive")
    other = args.compare_imgslim
    print("| file | input | pngquant bytes | CPU s | CPU s, passive | before bytes | route bytes | CPU s |" +
          (" other route bytes | CPU s |" if other else ""))
    print("|---|---:|---:|---:|---:|---:|---:|---:|" + ("---:|---:|" if other else ""))
    other_total = [0, 0.0]
    route = {"pngquant": [0, 0.0], "before": [0, 0.0], "route": [0, 0.0]}
    passive_cpu = 0.0
    for path in inputs:
        quant, before, ours = (work / d / path.name for d in ("pngquant", "before", "route"))
        for d in (quant.parent, before.parent, ours.parent):
            d.mkdir(exist_ok=True)
        quant_argv = ["pngquant", str(path), "--skip-if-larger", "-f", "-o", str(quant), "--quality", "80"]
        q_status, q_cpu = timed(quant_argv)
        _, p_cpu = timed(quant_argv, passive_env)
        passive_cpu += p_cpu
        r_status, r_cpu = timed([imgslim, "-f", "-j1", "-q", "80", str(path), "-o", str(ours)])
        other_cell = ""
        if other:
            theirs = work / "other-route" / path.name
            theirs.parent.mkdir(exist_ok=True)
            o_status, o_cpu = timed([other, "-f", "-j1", "-q", "80", str(path), "-o", str(theirs)])
            if o_status != 0:
                sys.exit(f"{path.name}: the other imgslim {o_status}")
            o_size = theirs.stat().st_size if theirs.exists() else path.stat().st_size
            if theirs.exists() and pixels(driver, theirs) != pixels(driver, quant if quant.exists() else path):
                sys.exit(f"{path.name}: the other route's pixels are not pngquant's or the input's")
            other_total[0] += o_size
            other_total[1] += o_cpu
            other_cell = f" {o_size:,} | {o_cpu:.2f} |"
        if q_status not in (0, 98, 99) or r_status != 0:
            sys.exit(f"{path.name}: pngquant {q_status}, imgslim {r_status}")
        if quant.exists():
            subprocess.run([driver, "policy", str(path), str(quant), str(before)], check=True)
        size = lambda f: f.stat().st_size if f.exists() else path.stat().st_size
        if quant.exists() and (not ours.exists() or pixels(driver, quant) != pixels(driver, ours)):
            sys.exit(f"{path.name}: the route's pixels are not pngquant's")
        if not quant.exists() and ours.exists() and pixels(driver, ours) != pixels(driver, path):
            sys.exit(f"{path.name}: the route's lossless result is not the input's pixels")
        for key, f, cpu in (("pngquant", quant, q_cpu), ("before", before, q_cpu), ("route", ours, r_cpu)):
            route[key][0] += size(f)
            route[key][1] += cpu
        shown = lambda f: f"{size(f):,}" if f.exists() else f"({size(f):,}, declined)"
        lossless = lambda f: f"{size(f):,} (lossless)" if f.exists() and not quant.exists() else shown(f)
        print(f"| {path.name} | {path.stat().st_size:,} | {shown(quant)} | {q_cpu:.2f} | {p_cpu:.2f} | {shown(before)} | "
              f"{lossless(ours)} | {r_cpu:.2f} |" + other_cell)
    (qb, qc), (bb, _), (rb, rc) = route["pngquant"], route["before"], route["route"]
    print(f"| **total** | | {qb:,} | {qc:.2f} | {passive_cpu:.2f} | {bb:,} | {rb:,} | {rc:.2f} |" +
          (f" {other_total[0]:,} | {other_total[1]:.2f} |" if other else ""))
    print()
    print(f"- route against pngquant alone: bytes {100 * (rb / qb - 1):+.2f}%, CPU {rc / qc:.2f}x "
          f"({rc / passive_cpu:.2f}x pngquant's with passive waiting)")
    print(f"- route against before (pngquant with the policy's chunks): bytes {100 * (rb / bb - 1):+.2f}%")
    if other:
        ob, oc = other_total
        print(f"- other route against pngquant alone: bytes {100 * (ob / qb - 1):+.2f}%, CPU {oc / qc:.2f}x")
        print(f"- route against the other route: bytes {100 * (rb / ob - 1):+.2f}%, CPU {rc / oc:.2f}x")


if __name__ == "__main__":
    main()
