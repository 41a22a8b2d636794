# SPDX-License-Identifier: BSD-3-Clause
"""Runs imgslim and its peers on the corpus that bench/run.sh lays out.

Each command runs as its own process, once per file and run; runs go round
all files and tools in turn, so a busy machine slows every tool alike. The
median wall time of the runs counts. Peak RSS is what /usr/bin/time -f %M
reports: the largest of the process and the children it waited for. Every
command runs under /usr/bin/time, which adds the same millisecond or so to
each tool's wall time (a child forked from this Python process directly
would inherit its peak RSS).

SSIM follows Wang et al. 2004: an 11x11 Gaussian window of sigma 1.5 on
8-bit samples, computed per R, G and B channel and averaged. Images with
transparency are put over white and over black; the lower score counts.
"""

import argparse
import csv
import hashlib
import os
import shutil
import statistics
import subprocess
import sys
import time

import cv2
import numpy as np

QUALITY = "80"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--imgslim", required=True)
    p.add_argument("--sharp", required=True, help="the node script that runs sharp on one file")
    p.add_argument("--corpus", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--limit", type=int, default=0, help="at most this many files of each set")
    p.add_argument("--runs", type=int, default=3)
    p.add_argument("--sets", default="JPEG,PNG,WebP", help="comma-separated: JPEG, PNG, WebP")
    return p.parse_args()


def listing(folder):
    return sorted(os.path.join(folder, n) for n in os.listdir(folder))


def round_robin(*lists):
    out = []
    for i in range(max(map(len, lists))):
        out += [lst[i] for lst in lists if i < len(lst)]
    return out


def pixels(path):
    h, w = cv2.imread(path, cv2.IMREAD_UNCHANGED).shape[:2]
    return w, h


def tools(args):
    imgslim, sharp = args.imgslim, args.sharp
    pngquant = shutil.which("pngquant")
    pipeline = 'djpeg "$1" | cjpeg -quality 80 | jpegtran -optimize -progressive > "$2"'
    # Each entry: name, the output file for (input, output dir), the command.
    same = lambda i, d: os.path.join(d, os.path.basename(i))
    webp = lambda i, d: os.path.join(d, os.path.splitext(os.path.basename(i))[0] + ".webp")
    return {
        "JPEG": [
            ("imgslim", same, lambda i, o, d: [imgslim, i, "-f", "-o", d]),
            ("sharp (mozjpeg)", same, lambda i, o, d: ["node", sharp, i, o]),
            ("cjpeg + jpegtran", same, lambda i, o, d: ["sh", "-c", pipeline, "sh", i, o]),
            ("jpegoptim --max=80", same, lambda i, o, d: ["jpegoptim", "--max=" + QUALITY, "-q", "-o", "--dest=" + d, i]),
            ("convert -quality 80", same, lambda i, o, d: ["/usr/bin/convert", i, "-quality", QUALITY, o]),
        ],
        "PNG": [
            ("imgslim", same, lambda i, o, d: [imgslim, i, "-f", "-o", d]),
            ("pngquant", same, lambda i, o, d: [pngquant, i, "--skip-if-larger", "-f", "-o", o, "--quality", QUALITY]),
        ],
        "WebP": [
            ("imgslim --webp", webp, lambda i, o, d: [imgslim, i, "--webp", "-f", "-o", d]),
            ("cwebp", webp, lambda i, o, d: ["cwebp", "-quiet", i, "-o", o]),
        ],
    }


def run(cmd, log, rss_file):
    """Wall seconds, user and system CPU seconds, peak RSS in KiB and exit
    status of one command. The CPU times are those of /usr/bin/time and what
    it waited for (its own share is a millisecond or so)."""
    with open(log, "ab") as err:
        start = time.perf_counter()
        child = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", rss_file, "-q"] + cmd,
                                 stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        _, wait_status, usage = os.wait4(child.pid, 0)
        elapsed = time.perf_counter() - start
        child.returncode = os.waitstatus_to_exitcode(wait_status)
    with open(rss_file) as f:
        rss = int(f.read().split()[-1])
    return elapsed, usage.ru_utime, usage.ru_stime, rss, child.returncode


def node_startup(args, runs):
    """Median user and system CPU seconds of starting node and loading sharp."""
    cmd = ["node", "-e", "require('sharp')"]
    times = [run(cmd, os.devnull, os.path.join(args.work, "rss.txt"))[1:3] for _ in range(max(runs, 5))]
    return statistics.median(u for u, _ in times), statistics.median(s for _, s in times)


def load(path):
    image = cv2.imread(path, cv2.IMREAD_UNCHANGED)
    if image is None:
        raise ValueError(f"cannot decode {path}")
    if image.dtype == np.uint16:
        image = np.round(image / 257.0).astype(np.uint8)
    if image.ndim == 2:
        image = cv2.cvtColor(image, cv2.COLOR_GRAY2BGR)
    return image


def ssim_rgb(a, b):
    c1, c2 = (0.01 * 255) ** 2, (0.03 * 255) ** 2
    blur = lambda z: cv2.GaussianBlur(z, (11, 11), 1.5, borderType=cv2.BORDER_REFLECT)
    crop = 5 if min(a.shape[:2]) > 10 else 0
    scores = []
    for ch in range(3):
        x = a[..., ch].astype(np.float64)
        y = b[..., ch].astype(np.float64)
        mx, my = blur(x), blur(y)
        sxx = blur(x * x) - mx * mx
        syy = blur(y * y) - my * my
        sxy = blur(x * y) - mx * my
        m = ((2 * mx * my + c1) * (2 * sxy + c2)) / ((mx * mx + my * my + c1) * (sxx + syy + c2))
        h, w = m.shape
        scores.append(m[crop : h - crop, crop : w - crop].mean())
    return float(np.mean(scores))


def over(image, background):
    if image.shape[2] == 3:
        return image.astype(np.float64)
    alpha = image[..., 3:4].astype(np.float64) / 255.0
    return image[..., :3].astype(np.float64) * alpha + background * (1.0 - alpha)


def ssim(ref, out):
    if ref.shape[:2] != out.shape[:2]:
        raise ValueError("sizes differ")
    translucent = any(im.shape[2] == 4 and im[..., 3].min() < 255 for im in (ref, out))
    if not translucent:
        return ssim_rgb(ref[..., :3], out[..., :3])
    return min(ssim_rgb(over(ref, bg), over(out, bg)) for bg in (255.0, 0.0))


def digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def main():
    args = parse_args()
    c = args.corpus
    jpegs = listing(os.path.join(c, "jpeg"))
    jpegs.sort(key=lambda p: (-np.prod(pixels(p)), p))  # the largest first, so every run measures it
    pngs = round_robin(*(listing(os.path.join(c, d)) for d in ("png-photo", "png-plasma", "png-debian")))
    sets = {"JPEG": jpegs, "PNG": pngs, "WebP": round_robin(jpegs, pngs)}
    sets = {k: v for k, v in sets.items() if k in args.sets.split(",")}
    if args.limit:
        sets = {k: v[: args.limit] for k, v in sets.items()}
    table = tools(args)
    out_root = os.path.join(args.work, "out")
    shutil.rmtree(out_root, ignore_errors=True)
    log = os.path.join(args.work, "stderr.log")
    open(log, "w").close()

    times, cpu, rss, status = {}, {}, {}, {}
    os.makedirs(args.work, exist_ok=True)
    startup = node_startup(args, args.runs) if "JPEG" in sets else (0.0, 0.0)
    for r in range(args.runs):
        for set_name, files in sets.items():
            for f in files:
                for name, output, command in table[set_name]:
                    d = os.path.join(out_root, set_name, name.split()[0])
                    os.makedirs(d, exist_ok=True)
                    o = output(f, d)
                    if os.path.exists(o):
                        os.remove(o)
                    t, user, system, m, s = run(command(f, o, d), log, os.path.join(args.work, "rss.txt"))
                    key = (set_name, name, f)
                    times.setdefault(key, []).append(t)
                    cpu.setdefault(key, []).append((user, system))
                    rss[key] = max(rss.get(key, 0), m)
                    status[key] = s
        print(f"run {r + 1} of {args.runs} done", file=sys.stderr, flush=True)

    rows, cache = [], {}
    for set_name, files in sets.items():
        for f in files:
            ref = load(f)
            w, h = ref.shape[1], ref.shape[0]
            for name, output, _ in table[set_name]:
                key = (set_name, name, f)
                o = output(f, os.path.join(out_root, set_name, name.split()[0]))
                # A tool that writes nothing leaves the file as it was.
                kept = not os.path.exists(o)
                if kept and status[key] not in (0, 98, 99):
                    raise SystemExit(f"{name} failed on {f} (status {status[key]}); see {log}")
                src = f if kept else o
                sig = digest(src)
                if (f, sig) not in cache:
                    cache[(f, sig)] = 1.0 if kept else ssim(ref, load(o))
                rows.append(
                    dict(set=set_name, tool=name, file=os.path.relpath(f, c), width=w, height=h,
                         mp=w * h / 1e6, in_bytes=os.path.getsize(f), out_bytes=os.path.getsize(src),
                         kept_input=int(kept), sha256=sig, ssim=cache[(f, sig)],
                         time_s=statistics.median(times[key]), runs=" ".join(f"{t:.4f}" for t in times[key]),
                         user_s=statistics.median(u for u, _ in cpu[key]),
                         sys_s=statistics.median(x for _, x in cpu[key]),
                         cpu_s=statistics.median(u + x for u, x in cpu[key]), rss_kib=rss[key]))
    os.makedirs(args.work, exist_ok=True)
    with open(os.path.join(args.work, "results.csv"), "w", newline="") as out:
        writer = csv.DictWriter(out, fieldnames=list(rows[0]))
        writer.writeheader()
        writer.writerows(rows)
    report(rows, sets, table, args, startup)


def summarize(rows):
    mp = sum(r["mp"] for r in rows)
    largest = max(rows, key=lambda r: (r["mp"], r["file"]))
    return dict(
        files=len(rows), mp=mp,
        ratio=sum(r["out_bytes"] for r in rows) / sum(r["in_bytes"] for r in rows),
        out_bytes=sum(r["out_bytes"] for r in rows),
        ssim_mean=statistics.fmean(r["ssim"] for r in rows), ssim_min=min(r["ssim"] for r in rows),
        ms_per_mp=1000 * sum(r["time_s"] for r in rows) / mp,
        ms_per_file=1000 * statistics.fmean(r["time_s"] for r in rows),
        cpu_ms_per_mp=1000 * sum(r["cpu_s"] for r in rows) / mp, sys_ms_per_mp=1000 * sum(r["sys_s"] for r in rows) / mp,
        rss_mib=max(r["rss_kib"] for r in rows) / 1024, rss_largest_mib=largest["rss_kib"] / 1024,
        largest=largest["file"], kept=sum(r["kept_input"] for r in rows))


def report(rows, sets, table, args, startup):
    lines = [
        "| Set | Tool | Files | MP | Out/in bytes | SSIM mean | SSIM min | ms/MP | ms/file | CPU ms/MP | sys ms/MP | "
        "Peak RSS MiB | RSS on largest MiB |",
        "| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |",
    ]
    summary = {}
    for set_name in sets:
        for name, _, _ in table[set_name]:
            s = summarize([r for r in rows if r["set"] == set_name and r["tool"] == name])
            summary[(set_name, name)] = s
            lines.append(
                f"| {set_name} | {name} | {s['files']} | {s['mp']:.1f} | {s['ratio']:.4f} | {s['ssim_mean']:.5f} | "
                f"{s['ssim_min']:.5f} | {s['ms_per_mp']:.1f} | {s['ms_per_file']:.1f} | {s['cpu_ms_per_mp']:.1f} | "
                f"{s['sys_ms_per_mp']:.1f} | {s['rss_mib']:.1f} | "
                f"{s['rss_largest_mib']:.1f} |")
    with open(os.path.join(args.work, "summary.csv"), "w", newline="") as out:
        writer = csv.writer(out)
        writer.writerow(["set", "tool"] + list(next(iter(summary.values()))))
        for (set_name, name), s in summary.items():
            writer.writerow([set_name, name] + list(s.values()))

    lines.append("")
    lines.append(f"{args.runs} runs of each command; largest file of each set: "
                 + ", ".join(f"{k} {summary[(k, table[k][0][0])]['largest']}" for k in sets) + ".")
    if "JPEG" in sets:
        i, s = summary[("JPEG", "imgslim")], summary[("JPEG", "sharp (mozjpeg)")]
        lines.append(
            f"JPEG, imgslim against sharp: bytes {i['out_bytes'] / s['out_bytes']:.4f} (target <= 0.975), "
            f"mean SSIM {i['ssim_mean'] - s['ssim_mean']:+.5f}, min SSIM {i['ssim_min'] - s['ssim_min']:+.5f} "
            f"(targets >= 0), "
            f"time per MP {i['ms_per_mp'] / s['ms_per_mp']:.3f} (target <= 1), "
            f"RSS on the largest photograph {i['rss_largest_mib'] / s['rss_largest_mib']:.3f} (target <= 1).")
        jpeg = [r for r in rows if r["set"] == "JPEG"]
        mp = sum(r["mp"] for r in jpeg if r["tool"] == "imgslim")
        cpu = {t: sum(r["cpu_s"] for r in jpeg if r["tool"] == t) for t in ("imgslim", "sharp (mozjpeg)")}
        system = {t: sum(r["sys_s"] for r in jpeg if r["tool"] == t) for t in ("imgslim", "sharp (mozjpeg)")}
        n = s["files"]
        sharp_cpu = cpu["sharp (mozjpeg)"] - n * (startup[0] + startup[1])
        sharp_sys = system["sharp (mozjpeg)"] - n * startup[1]
        lines.append(
            f"JPEG CPU (user+system): node start-up with sharp {1000 * sum(startup):.0f} ms "
            f"({1000 * startup[1]:.0f} ms system) per file; without it sharp takes {1000 * sharp_cpu / mp:.1f} ms/MP "
            f"({1000 * sharp_sys / mp:.1f} system), imgslim {1000 * cpu['imgslim'] / mp:.1f} "
            f"({1000 * system['imgslim'] / mp:.1f} system): ratio {cpu['imgslim'] / sharp_cpu:.3f} (target <= 0.8), "
            f"system {system['imgslim'] / sharp_sys:.3f} (target <= 1).")
    if "PNG" in sets:
        png_lines(rows, summary, lines)
    if "WebP" in sets:
        w, cw = summary[("WebP", "imgslim --webp")], summary[("WebP", "cwebp")]
        lines.append(f"WebP, imgslim --webp against cwebp: bytes {w['out_bytes'] / cw['out_bytes']:.4f}, "
                     f"mean SSIM {w['ssim_mean'] - cw['ssim_mean']:+.5f}, "
                     f"time per MP {w['ms_per_mp'] / cw['ms_per_mp']:.3f}.")
    print("\n".join(lines))


def png_lines(rows, summary, lines):
    png = [r for r in rows if r["set"] == "PNG"]
    by_file = {}
    for r in png:
        by_file.setdefault(r["file"], {})[r["tool"]] = r
    pairs = [(v["imgslim"], v["pngquant"]) for v in by_file.values()]
    same = sum(a["sha256"] == b["sha256"] for a, b in pairs)
    ratios = [a["time_s"] / b["time_s"] for a, b in pairs]
    i, q = summary[("PNG", "imgslim")], summary[("PNG", "pngquant")]
    lines.append(
        f"PNG, imgslim against pngquant: identical output for {same} of {len(pairs)} files "
        f"(left as they were: {q['kept']} by pngquant, {i['kept']} by imgslim); "
        f"total time {i['ms_per_file'] / q['ms_per_file']:.3f}, "
        f"per-file time ratio geometric mean {float(np.exp(np.mean(np.log(ratios)))):.3f}, "
        f"median {statistics.median(ratios):.3f} (target <= 1.05).")


if __name__ == "__main__":
    main()
