#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-3-Clause
"""--target against a fixed -q, on photographs of plasma-workspace-wallpapers.

For each target: imgslim --target T on every photo (total bytes, least and
mean score, CPU seconds per megapixel), then the lowest fixed -q at which
every photo reaches T (the highest quality the search chose: scores rise
with quality) on the same photos. The fixed run's scores are read from a
run with --max-size set to each fixed result's size, whose answer is that
same quality (checked), so only its CPU time comes from the plain -q run.

  bench/target.py BUILD_DIR [--large]   (--large adds the 5120x2880 photos)
"""
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile

WALL = "/usr/share/wallpapers"
NAMES = ["BytheWater", "ColdRipple", "ColorfulCups", "DarkestHour", "EveningGlow", "FallenLeaf", "Grey", "Kite",
         "OneStandsOut", "Path", "summer_1am"]
LARGE = ["Flow", "Honeywave", "SafeLanding", "Shell", "Volna"]


def run(imgslim, args, report):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    subprocess.run([imgslim, "-j", "1", "-f", "--report", report] + args, check=True, stderr=subprocess.DEVNULL)
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    with open(report) as f:
        records = [json.loads(line) for line in f]
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return records, cpu


def main():
    imgslim = os.path.join(sys.argv[1], "imgslim")
    photos = [f"{WALL}/{n}/contents/images/2560x1600.jpg" for n in NAMES]
    megapixels = 2560 * 1600 / 1e6 * len(photos)
    if "--large" in sys.argv:
        photos += [f"{WALL}/{n}/contents/images/5120x2880.jpg" for n in LARGE]
        megapixels += 5120 * 2880 / 1e6 * len(LARGE)
    print(f"{len(photos)} photos, {megapixels:.1f} MP, {sum(os.path.getsize(p) for p in photos)} bytes")
    print("| target | route | total bytes | least score | mean score | CPU s/MP |")
    print("|---|---|---|---|---|---|")
    with tempfile.TemporaryDirectory() as work:
        # Distinct names: every photo is called after its size.
        os.mkdir(os.path.join(work, "photos"))
        copies = []
        for photo in photos:
            copy = os.path.join(work, "photos", photo.split("/")[-4] + ".jpg")
            shutil.copyfile(photo, copy)
            copies.append(copy)
        photos = copies
        report = os.path.join(work, "r.jsonl")
        for target in (60, 70, 80, 90):
            out = os.path.join(work, f"t{target}")
            os.mkdir(out)
            found, cpu = run(imgslim, photos + ["--target", str(target), "-o", out], report)
            scores = [r["score"] for r in found]
            print(f"| {target} | --target {target} | {sum(r['bytes_out'] for r in found)} | {min(scores):.2f} | "
                  f"{sum(scores) / len(scores):.2f} | {cpu / megapixels:.3f} |")
            q = max(r["quality"] for r in found)
            fixed_out = os.path.join(work, f"q{q}")
            os.mkdir(fixed_out)
            fixed, fixed_cpu = run(imgslim, photos + ["-q", str(q), "-o", fixed_out], report)
            scores = []
            for record in fixed:
                check, _ = run(imgslim, [record["input"], "--max-size", str(record["bytes_out"]), "-o",
                                         os.path.join(work, "check.jpg")], report)
                if check[0]["quality"] != q or check[0]["bytes_out"] != record["bytes_out"]:
                    print(f"  {record['input']}: the size cap chose quality {check[0]['quality']}, not {q}")
                scores.append(check[0]["score"])
            print(f"| {target} | -q {q} | {sum(r['bytes_out'] for r in fixed)} | {min(scores):.2f} | "
                  f"{sum(scores) / len(scores):.2f} | {fixed_cpu / megapixels:.3f} |")


main()
