#!/usr/bin/env python3
"""Turns a Google Benchmark JSON file into out/bench/report.md and the data
and gnuplot script behind out/bench/throughput.png.

Benchmark names read <Routine>/<contender>/<case>[/...]; every benchmark sets
items_per_second to destination pixels per second. Brisan's own contender is
named "brisan" (or "module"); each other contender of a case gets a ratio column."""
import json
import os
import re
import subprocess
import sys
from collections import OrderedDict


def case_key(case):
    """Sorts cases by the first number in them (radius, kernel size), then by text."""
    match = re.search(r"(\d+)", case)
    return (int(match.group(1)) if match else 0, case)


def load(path):
    with open(path) as handle:
        data = json.load(handle)
    table = OrderedDict()  # routine -> case -> contender -> megapixels per second
    for bench in data["benchmarks"]:
        if bench.get("run_type") == "aggregate" and bench.get("aggregate_name") != "median":
            continue
        name = bench.get("run_name", bench["name"])
        parts = name.split("/")
        if len(parts) < 3 or "items_per_second" not in bench:
            continue
        routine, contender, case = parts[0], parts[1], "/".join(parts[2:])
        if contender == "module":
            contender = "brisan"
        case = re.sub(r"/(real_time|manual_time|process_time|min_time:[^/]*)$", "", case)
        table.setdefault(routine, OrderedDict()).setdefault(case, OrderedDict())[contender] = (
            bench["items_per_second"] / 1e6)
    return data.get("context", {}), table


def brisan_first(contenders):
    return sorted(contenders, key=lambda contender: contender != "brisan")


def write_report(context, table, out_dir, extra_sections):
    lines = ["# Benchmark report", ""]
    lines.append("Megapixels of destination per second, single-threaded, every contender of a case in the same run. "
                 "The ratio columns give Brisan's throughput divided by the contender's: above 1 means Brisan is faster.")
    lines.append("")
    lines.append(f"Machine: {context.get('num_cpus', '?')} CPUs at {context.get('mhz_per_cpu', '?')} MHz, "
                 f"{context.get('date', '')}.")
    lines.append("")
    for routine, cases in table.items():
        contenders = []
        for results in cases.values():
            for contender in results:
                if contender not in contenders:
                    contenders.append(contender)
        contenders = brisan_first(contenders)
        peers = [c for c in contenders if c != "brisan"]
        lines.append(f"## {routine}")
        lines.append("")
        header = ["case"] + [f"{c} MP/s" for c in contenders] + [f"brisan / {p}" for p in peers]
        lines.append("| " + " | ".join(header) + " |")
        lines.append("|" + "---|" * len(header))
        for case in sorted(cases, key=case_key):
            results = cases[case]
            row = [case]
            row += [f"{results[c]:.2f}" if c in results else "" for c in contenders]
            for peer in peers:
                if "brisan" in results and peer in results and results[peer] > 0:
                    row.append(f"{results['brisan'] / results[peer]:.2f}x")
                else:
                    row.append("")
            lines.append("| " + " | ".join(row) + " |")
        lines.append("")
    lines += extra_sections
    with open(os.path.join(out_dir, "report.md"), "w") as handle:
        handle.write("\n".join(lines) + "\n")


COLOURS = ["#9400d3", "#009e73", "#56b4e9", "#e69f00", "#f0e442", "#0072b2", "#e51e10", "#000000",
           "#cc79a7", "#8b4513"]


def panels(table):
    """The plot's panels: one per routine, or one per family of its cases when
    its cases differ in more than their first number (data set, precision,
    threshold) and every family has at least three cases. Yields titles and
    case lists."""
    for routine, cases in table.items():
        families = OrderedDict()
        for case in cases:
            families.setdefault(re.sub(r"\d+", "#", case, count=1), []).append(case)
        if len(families) > 1 and all(len(members) >= 3 for members in families.values()):
            for family, members in families.items():
                yield f"{routine} {family.replace('#', 'N')}", cases, members
        else:
            yield routine, cases, list(cases)


def write_plot(table, out_dir):
    """MP/s against the case's number, a line per contender."""
    layout = list(panels(table))
    rows = (len(layout) + 1) // 2
    script = ["set terminal pngcairo size 1600,%d font ',10'" % (380 * rows),
              f"set output '{os.path.join(out_dir, 'throughput.png')}'",
              # names hold underscores, which enhanced text would take for subscripts
              "set termoption noenhanced",
              "set multiplot layout %d,2" % rows,
              "set logscale y", "set grid", "set key outside right", "set ylabel 'MP/s'"]
    styles = {}  # each contender keeps its colour and mark in every panel
    for index, (title, cases, members) in enumerate(layout):
        contenders = []
        for case in members:
            for contender in cases[case]:
                if contender not in contenders:
                    contenders.append(contender)
        contenders = brisan_first(contenders)
        plots = []
        for contender in contenders:
            data_path = os.path.join(out_dir, f"plot_{index}_{re.sub(r'[^A-Za-z0-9]', '_', contender)}.dat")
            with open(data_path, "w") as handle:
                for position, case in enumerate(sorted(members, key=case_key)):
                    if contender in cases[case]:
                        handle.write(f"{position} {cases[case][contender]} \"{case}\"\n")
            style = styles.setdefault(contender, len(styles))
            colour = COLOURS[style % len(COLOURS)]
            plots.append(f"'{data_path}' using 1:2:xtic(3) with linespoints linecolor rgb '{colour}' "
                         f"pointtype {style + 1} title '{contender}'")
        script.append(f"set title '{title}'")
        script.append("set xtics rotate by -45")
        script.append("plot " + ", ".join(plots))
    script.append("unset multiplot")
    script_path = os.path.join(out_dir, "throughput.gnuplot")
    with open(script_path, "w") as handle:
        handle.write("\n".join(script) + "\n")
    subprocess.run(["gnuplot", script_path], check=True)


def main():
    results = sys.argv[1]
    out_dir = os.path.dirname(os.path.abspath(results))
    extra = []
    for path in sys.argv[2:]:
        with open(path) as handle:
            extra += handle.read().splitlines() + [""]
    context, table = load(results)
    write_report(context, table, out_dir, extra)
    write_plot(table, out_dir)
    print(f"wrote {os.path.join(out_dir, 'report.md')} and {os.path.join(out_dir, 'throughput.png')}")


if __name__ == "__main__":
    main()
