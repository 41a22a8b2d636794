#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""WebP, AVIF and JPEG XL made by the imgslim program against cwebp,
avifenc, cjxl and sharp, on 12 PNGs and 12 photographs from Debian packages.

  bench/formats.py [--build build] [--work bench/work/formats] [--only ROW,...]
                   [--sweep] [--corpus png|photo] [--every N --offset P,J] [--limit N]

Each row runs one process per file. CPU s is user+sys of that process and its
children (os.wait4); sharp reports the CPU of its decode and encode alone
(bench/sharp-formats.js), so Node's start-up is not counted. Peak RSS is the
process's ru_maxrss (for sharp it includes Node's own ~59 MiB with sharp
loaded). Every output is decoded by the library's own decoders and scored
against the decoded original by build/bench/score (SSIMULACRA 2.1 and luma
SSIM). When imgslim writes nothing (the result was not smaller) the original
counts: its bytes, score 100.

--sweep instead runs imgslim's WebP and AVIF at several qualities, AVIF's
--target 75 and sharp's avif() at two more qualities, for the matched-score
comparison (bytes interpolated at a peer's mean SSIMULACRA2).
Prints Markdown tables and writes WORK/rows.csv (sweep.csv; with --corpus,
rows-png.csv and so on).
"""
import argparse
import csv
import glob
import os
import re
import shutil
import statistics
import subprocess
import sys
from pathlib import Path

BENCH = Path(__file__).resolve().parent
WALL = Path("/usr/share/wallpapers")
PHOTOS = ["Autumn", "BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow", "FallenLeaf", "Grey",
          "Kite", "OneStandsOut", "Path", "summer_1am"]
GRAPHICS = ["/usr/share/desktop-base/emerald-theme/grub/grub-16x9.png",
            "/usr/share/desktop-base/softwaves-theme/grub/grub-16x9.png",
            "/usr/share/pixmaps/sympylogo_big.png",
            str(WALL / "FlyingKonqui/contents/images/2560x1600.png"),
            str(WALL / "Kay/contents/images_dark/1080x1920.png"),
            str(WALL / "MilkyWay/contents/images/1080x1920.png"),
            str(WALL / "Kay/contents/images/1080x1920.png"),
            str(WALL / "Altai/contents/images/1080x1920.png"),
            str(WALL / "Elarun/contents/images/2560x1600.png")]
# Three of the photos made PNG by ImageMagick (their 1920x1080.jpg links to the
# 2560x1600 file).
PNG_PHOTOS = ["Autumn", "Grey", "OneStandsOut"]


def make_corpus(work):
    png, photo = work / "corpus-png", work / "corpus-photo"
    if png.exists() and photo.exists():
        return sorted(png.iterdir()), sorted(photo.iterdir())
    for d in (png, photo):
        d.mkdir(parents=True, exist_ok=True)
    for name in PHOTOS:
        shutil.copy(WALL / name / "contents/images/2560x1600.jpg", photo / f"{name}.jpg")
    for f in GRAPHICS:
        parts = Path(f).parts
        if parts[3] == "wallpapers":
            label = parts[4] + ("-dark" if "images_dark" in parts else "") + "-" + Path(f).stem
        else:
            label = parts[-3] if "theme" in f else Path(f).stem
        shutil.copy(f, png / f"{label}.png")
    for name in PNG_PHOTOS:
        subprocess.run(["/usr/bin/convert", str(WALL / name / "contents/images/1920x1080.jpg"),
                        str(png / f"{name}-photo.png")], check=True)
    return sorted(png.iterdir()), sorted(photo.iterdir())


def ours(imgslim, *args):
    # imgslim writes into a directory; formats.py finds the result by stem.
    return lambda i, o: [imgslim, "-v", "-f", *args, i, "-o", os.path.dirname(o) + "/"]


def rows(build, photos):
    imgslim = str(Path(build) / "imgslim")
    sharp = ["node", str(BENCH / "sharp-formats.js")]
    table = {
        "imgslim --format webp": (".webp", ours(imgslim, "--format", "webp")),
        "imgslim --format avif": (".avif", ours(imgslim, "--format", "avif")),
        "imgslim --format jxl": (".jxl", ours(imgslim, "--format", "jxl")),
        "imgslim --format auto": ("", ours(imgslim, "--format", "auto")),
    }
    if photos:
        table["imgslim --format jxl --lossless"] = (".jxl", ours(imgslim, "--format", "jxl", "--lossless"))
    table.update({
        "cwebp (default: -q 75 -m 4)": (".webp", lambda i, o: ["cwebp", "-quiet", i, "-o", o]),
        "cwebp -q 80 -m 6": (".webp", lambda i, o: ["cwebp", "-quiet", "-q", "80", "-m", "6", i, "-o", o]),
        "avifenc (default: --min 24 --max 26, speed 6)": (".avif", lambda i, o: ["avifenc", i, o]),
    })
    if photos:
        # Without -d a JPEG's pixels go lossless (distance 0) in cjxl 0.7.
        table["cjxl -d 1 --lossless_jpeg=0 (effort 7)"] = (
            ".jxl", lambda i, o: ["cjxl", "-d", "1", "--lossless_jpeg=0", i, o])
        table["cjxl (default: JPEG recompression)"] = (".jxl", lambda i, o: ["cjxl", i, o])
    else:
        table["cjxl (default: distance 1, effort 7)"] = (".jxl", lambda i, o: ["cjxl", i, o])
    table.update({
        "sharp webp() (default = quality 80)": (".webp", lambda i, o: sharp + [i, o, "webp"]),
        "sharp avif() (default: quality 50)": (".avif", lambda i, o: sharp + [i, o, "avif"]),
        "sharp avif({quality: 80})": (".avif", lambda i, o: sharp + [i, o, "avif", "80"]),
    })
    return table


def sweep_rows(build):
    imgslim = str(Path(build) / "imgslim")
    table = {}
    for q in (70, 85):
        table[f"imgslim --format webp -q {q}"] = (".webp", ours(imgslim, "--format", "webp", "-q", str(q)))
    for q in (50, 60, 70, 90):
        table[f"imgslim --format avif -q {q}"] = (".avif", ours(imgslim, "--format", "avif", "-q", str(q)))
    table["imgslim --format avif --target 75"] = (".avif", ours(imgslim, "--format", "avif", "--target", "75"))
    # With its default (50) and 80 from the table: four points of sharp's curve.
    for q in (35, 65):
        table[f"sharp avif({{quality: {q}}})"] = (".avif", lambda i, o, q=q: ["node", str(BENCH / "sharp-formats.js"),
                                                                            i, o, "avif", str(q)])
    return table


def run_timed(argv):
    # posix_spawn and wait4 give the rusage of this one child (and its children).
    r, w = os.pipe()
    pid = os.posix_spawnp(argv[0], argv, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, w, 1),
                                                                    (os.POSIX_SPAWN_DUP2, w, 2)])
    os.close(w)
    chunks = []
    while True:
        data = os.read(r, 65536)
        if not data:
            break
        chunks.append(data)
    os.close(r)
    _, status, usage = os.wait4(pid, 0)
    text = b"".join(chunks).decode(errors="replace")
    if os.waitstatus_to_exitcode(status) != 0:
        raise RuntimeError(f"{' '.join(argv)}: {text}")
    return text, usage.ru_utime + usage.ru_stime, usage.ru_maxrss


def measure(build, name, suffix, argv, files, work):
    score = str(Path(build) / "bench" / "score")
    results = []
    for f in files:
        outdir = work / f"out-{os.getpid()}"
        shutil.rmtree(outdir, ignore_errors=True)
        outdir.mkdir(parents=True)
        out = outdir / (f.stem + (suffix or ".out"))
        text, cpu, rss = run_timed(argv(str(f), str(out)))
        if name.startswith("sharp"):
            cpu, rss = (float(x) for x in text.split()[-2:])
        found = [p for p in glob.glob(str(outdir / (f.stem + ".*")))]
        kind = ""
        m = re.search(r"bytes, (\w+ \w+)", text)
        if m:
            kind = m.group(1)
        if found:
            result = found[0]
            s2, ssim = (float(x) for x in subprocess.run([score, str(f), result], check=True, text=True,
                                                         stdout=subprocess.PIPE).stdout.split())
            size = os.path.getsize(result)
        else:  # not smaller than the source: the source stays
            result, s2, ssim, size, kind = str(f), 100.0, 1.0, f.stat().st_size, "kept"
        results.append({"row": name, "file": f.name, "in": f.stat().st_size, "out": size, "s2": s2,
                        "ssim": ssim, "cpu": cpu, "rss": rss, "kind": kind})
        print(name, f.name, size, f"{s2:.2f}", f"{ssim:.4f}", f"{cpu:.2f}", rss, kind, file=sys.stderr, flush=True)
    return results


def summary(title, results):
    print(f"\n### {title}\n")
    print("| Row | Out bytes | Out/in | SSIMULACRA2 mean | least | SSIM mean | least | CPU s | peak RSS MiB |")
    print("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for name in dict.fromkeys(r["row"] for r in results):
        mine = [r for r in results if r["row"] == name]
        total_in, total_out = sum(r["in"] for r in mine), sum(r["out"] for r in mine)
        print(f"| {name} | {total_out} | {total_out / total_in:.4f} | {statistics.mean(r['s2'] for r in mine):.2f} | "
              f"{min(r['s2'] for r in mine):.2f} | {statistics.mean(r['ssim'] for r in mine):.4f} | "
              f"{min(r['ssim'] for r in mine):.4f} | {sum(r['cpu'] for r in mine):.1f} | "
              f"{max(r['rss'] for r in mine) / 1024:.0f} |")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", default=str(BENCH.parent / "build"))
    p.add_argument("--work", default=str(BENCH / "work" / "formats"))
    p.add_argument("--only", default="")
    p.add_argument("--sweep", action="store_true")
    p.add_argument("--limit", type=int, default=0)
    p.add_argument("--every", type=int, default=1, help="every Nth file of each corpus, from --offset")
    p.add_argument("--offset", default="0,0", help="first file of the PNGs, of the photos")
    p.add_argument("--corpus", choices=["png", "photo"], help="only this corpus (two runs can share the machine)")
    a = p.parse_args()
    work = Path(a.work)
    pngs, photos = make_corpus(work)
    first_png, first_photo = (int(x) for x in a.offset.split(","))
    pngs, photos = pngs[first_png::a.every], photos[first_photo::a.every]
    if a.limit:
        pngs, photos = pngs[:a.limit], photos[:a.limit]
    everything = []
    for title, files, is_photo in ((f"PNGs ({len(pngs)})", pngs, False),
                                   (f"Photos ({len(photos)} JPEGs, 2560x1600)", photos, True)):
        if a.corpus and a.corpus != ("photo" if is_photo else "png"):
            continue
        table = sweep_rows(a.build) if a.sweep else rows(a.build, is_photo)
        chosen = [n for n in table if not a.only or any(o in n for o in a.only.split(","))]
        results = []
        for name in chosen:
            suffix, argv = table[name]
            results += measure(a.build, name, suffix, argv, files, work)
        for r in results:
            r["corpus"] = "photo" if is_photo else "png"
        everything += results
        summary(title, results)
    name = ("sweep" if a.sweep else "rows") + (f"-{a.corpus}" if a.corpus else "")
    with open(work / f"{name}.csv", "w", newline="") as f:
        w = csv.DictWriter(f, fieldnames=list(everything[0]))
        w.writeheader()
        w.writerows(everything)


if __name__ == "__main__":
    main()
