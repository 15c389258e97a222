#!/usr/bin/env python3
"""Times the host tool on a 4096 x 4096 RGB image at 1, 2, 4 and all
threads and writes a Markdown table of megapixels per second: the routines'
tiled work as the tool reports it, without reading and writing files."""
import os
import re
import struct
import subprocess
import sys
import tempfile
import zlib

SIZE = 4096
COMMANDS = [
    ("median radius 3", ["median", "--radius", "3"]),
    ("blur radius 5, threshold 20", ["blur", "--radius", "5", "--threshold", "20"]),
    ("convolve disc:7", ["convolve", "--kernel", "disc:7"]),
]


def write_test_png(path):
    """An 8-bit RGB picture with gradients and a fine pattern, without numpy."""
    rows = []
    for y in range(SIZE):
        row = bytearray(SIZE * 3)
        row[0::3] = bytes((x * 255 // SIZE) for x in range(SIZE))
        row[1::3] = bytes([y * 255 // SIZE]) * SIZE
        row[2::3] = bytes(((x ^ y) & 0xFF) for x in range(SIZE))
        rows.append(b"\x00" + bytes(row))
    raw = zlib.compress(b"".join(rows), 1)

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    with open(path, "wb") as handle:
        handle.write(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", SIZE, SIZE, 8, 2, 0, 0, 0)) +
                     chunk(b"IDAT", raw) + chunk(b"IEND", b""))


def seconds_in(report):
    """The duration in the tool's summary line: '...: 12.3 ms, wrote ...'."""
    match = re.search(r": ([0-9.]+) (ms|s|us|µs), wrote", report)
    if not match:
        raise SystemExit(f"no duration in the tool's output: {report!r}")
    value, unit = float(match.group(1)), match.group(2)
    return value * {"s": 1.0, "ms": 1e-3, "us": 1e-6, "µs": 1e-6}[unit]


def main():
    tool, out_path = sys.argv[1], sys.argv[2]
    counts = sorted({1, 2, 4, os.cpu_count() or 1})
    with tempfile.TemporaryDirectory() as work:
        source = os.path.join(work, "in.png")
        write_test_png(source)
        lines = ["## Host tool scaling", "",
                 f"`brisan` on a {SIZE} x {SIZE} RGB image (three planes): megapixels of image per second for the "
                 "tiled, threaded routine work the tool reports (files not included); the speed-up is against "
                 "one thread.", ""]
        lines.append("| command | " + " | ".join(f"{n} thread{'s' if n > 1 else ''}" for n in counts) + " |")
        lines.append("|---|" + "---|" * len(counts))
        for label, arguments in COMMANDS:
            cells, single = [], None
            for threads in counts:
                report = subprocess.run([tool] + arguments + ["--threads", str(threads), source,
                                                              os.path.join(work, "out.png")],
                                        check=True, capture_output=True, text=True).stdout
                rate = SIZE * SIZE / seconds_in(report) / 1e6
                single = single or rate
                cells.append(f"{rate:.1f} ({rate / single:.1f}x)")
            lines.append(f"| {label} | " + " | ".join(cells) + " |")
    with open(out_path, "w") as handle:
        handle.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    main()
