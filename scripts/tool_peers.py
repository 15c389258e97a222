#!/usr/bin/env python3
"""Times the host tool against the tools users already run for a median, on
the same generated 6000 x 4000 RGB picture at 4 threads, files included:
`brisan median`, libvips' `vips rank` and ImageMagick's `-statistic Median`.
Writes a Markdown table of wall times (best of three; ImageMagick once) and
output sizes, each PNG size also against the same pixels written by libpng
with its defaults (zlib level 6, adaptive filters)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

WIDTH, HEIGHT, THREADS, REPEATS = 6000, 4000, 4, 3
WINDOWS = [0, 5, 21, 101]  # 0: a plain copy
# ImageMagick's median costs grow with the window's area: about 80 s at
# 21 x 21 and 20 minutes at 101 x 101 on this picture; it runs once, and not
# beyond this side.
MAGICK_LARGEST_WINDOW = 21


def make_picture(path):
    """A photograph-like picture: smooth fractal colour areas, slightly
    blurred, with fine Gaussian noise, 8-bit RGB."""
    subprocess.run(["convert", "-seed", "7", "-size", f"{WIDTH}x{HEIGHT}", "plasma:fractal", "-blur", "0x1",
                    "-attenuate", "0.3", "+noise", "Gaussian", "-depth", "8", "-type", "TrueColor", "-strip",
                    "PNG24:" + path], check=True)


def timed(command, env=None):
    start = time.perf_counter()
    result = subprocess.run(command, check=True, capture_output=True, text=True, env=env)
    return time.perf_counter() - start, result.stdout


def best_of(command, repeats, env=None):
    runs = [timed(command, env) for _ in range(repeats)]
    return min(runs, key=lambda run: run[0])


def routine_seconds(report):
    """The routine's time in brisan's summary: '...: 12.3 ms, wrote ...'."""
    match = re.search(r": ([0-9.]+) (ms|s), wrote", report)
    return float(match.group(1)) * (1e-3 if match.group(2) == "ms" else 1.0) if match else None


def libpng_default_size(png, work):
    """The size of the same pixels written by libpng with its defaults."""
    out = os.path.join(work, "reference.png")
    subprocess.run(["convert", png, "-strip", "-define", "png:compression-level=6", "-define",
                    "png:compression-filter=5", "-define", "png:compression-strategy=1", "PNG24:" + out], check=True)
    return os.path.getsize(out)


def megabytes(size):
    return f"{size / 1e6:.1f} MB"


def main():
    tool, out_path = sys.argv[1], sys.argv[2]
    missing = [name for name in ("vips", "convert") if shutil.which(name) is None]
    lines = ["## Host tool against libvips and ImageMagick", ""]
    if missing:
        lines.append(f"Not run: {', '.join(missing)} not installed (scripts/install-deps.sh installs them).")
        with open(out_path, "w") as handle:
            handle.write("\n".join(lines) + "\n")
        return
    env = dict(os.environ, VIPS_CONCURRENCY=str(THREADS), MAGICK_THREAD_LIMIT=str(THREADS), OMP_NUM_THREADS=str(THREADS))
    rows = []
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "in.png")
        make_picture(source)
        for window in WINDOWS:
            radius = window // 2
            label = "copy" if window == 0 else f"{window} x {window}"
            outs = {name: os.path.join(work, f"{name}.png") for name in ("brisan", "vips", "magick")}
            brisan_seconds, report = best_of([tool, "median", "--radius", str(radius), "--threads", str(THREADS),
                                              source, outs["brisan"]], REPEATS, env)
            vips = ["vips", "copy", source, outs["vips"]] if window == 0 else \
                ["vips", "rank", source, outs["vips"], str(window), str(window), str(window * window // 2)]
            vips_seconds, _ = best_of(vips, REPEATS, env)
            magick_seconds = None
            if window <= MAGICK_LARGEST_WINDOW:
                magick = ["convert", source] + ([] if window == 0 else ["-statistic", "Median", f"{window}x{window}"]) \
                    + [outs["magick"]]
                magick_seconds, _ = timed(magick, env)
            brisan_size = os.path.getsize(outs["brisan"])
            reference = libpng_default_size(outs["brisan"], work)
            rows.append((label, brisan_seconds, routine_seconds(report), vips_seconds, magick_seconds,
                         brisan_size, reference, os.path.getsize(outs["vips"]),
                         os.path.getsize(outs["magick"]) if magick_seconds is not None else None))
            for path in outs.values():
                if os.path.exists(path):
                    os.remove(path)
    lines += [f"`brisan median`, `vips rank` (`vips copy` for the copy) and ImageMagick's `convert -statistic Median` "
              f"on the same generated {WIDTH} x {HEIGHT} 8-bit RGB PNG, {THREADS} threads each, reading and writing "
              f"PNG files included: wall time, best of {REPEATS} (ImageMagick: one run; not run beyond "
              f"{MAGICK_LARGEST_WINDOW} x {MAGICK_LARGEST_WINDOW}, where it takes many minutes). The bracket gives "
              "the routine's own time that brisan reports. Ratios below 1 mean brisan takes less time. Sizes: each "
              "tool's output; `libpng default` is brisan's result written by libpng with its defaults (zlib level 6, "
              "adaptive filters).", ""]
    lines.append("| window | brisan s | vips s | ImageMagick s | brisan / vips | brisan / ImageMagick | brisan size | "
                 "libpng default size | brisan / libpng size | vips size | ImageMagick size |")
    lines.append("|---|" + "---|" * 10)
    for label, b, routine, v, m, size, reference, vips_size, magick_size in rows:
        lines.append(f"| {label} | {b:.2f} ({routine:.3f}) | {v:.2f} | {f'{m:.2f}' if m else 'not run'} | "
                     f"{b / v:.2f}x | {f'{b / m:.3f}x' if m else ''} | {megabytes(size)} | {megabytes(reference)} | "
                     f"{size / reference:.3f}x | {megabytes(vips_size)} | "
                     f"{megabytes(magick_size) if magick_size else ''} |")
    with open(out_path, "w") as handle:
        handle.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
