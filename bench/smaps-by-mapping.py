#!/usr/bin/env python3
"""Where a process's resident memory sits: /proc/PID/smaps summed by mapping.

    bench/smaps-by-mapping.py PID|SMAPS_FILE [--top N] [--field Rss|Pss|Private_Dirty|...]

A file is a copy of a smaps taken earlier (bench_gui_agent --mode idle --smaps-copy FILE keeps the
idle window's).

Each file-backed mapping is named after its file (all segments of one library add up); the
anonymous ones are [heap], [stack] or "[anon]" (thread stacks, malloc arenas, mmap'd buffers).
The total matches VmRSS (for --field Rss) up to rounding.
"""
import argparse
import collections
import re
import sys

HEADER = re.compile(r"^[0-9a-f]+-[0-9a-f]+\s+\S+\s+\S+\s+\S+\s+\d+\s*(.*)$")


def by_mapping(path, field):
    totals = collections.Counter()
    name = None
    with open(path) as smaps:
        for line in smaps:
            header = HEADER.match(line)
            if header:
                name = header.group(1).strip() or "[anon]"
                continue
            if line.startswith(field + ":"):
                totals[name] += int(line.split()[1])
    return totals


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("source", help="a process id, or a saved smaps file")
    parser.add_argument("--top", type=int, default=25)
    parser.add_argument("--field", default="Rss")
    args = parser.parse_args()
    path = f"/proc/{args.source}/smaps" if args.source.isdigit() else args.source
    try:
        totals = by_mapping(path, args.field)
    except OSError as error:
        sys.exit(f"smaps-by-mapping: cannot read {path}: {error}")
    total = sum(totals.values())
    print(f"{args.field} total {total / 1024:.1f} MiB in {len(totals)} mappings")
    for name, kb in totals.most_common(args.top):
        print(f"{kb / 1024:8.2f} MiB  {name}")
    rest = total - sum(kb for _, kb in totals.most_common(args.top))
    if rest > 0:
        print(f"{rest / 1024:8.2f} MiB  (the other {max(0, len(totals) - args.top)} mappings)")


if __name__ == "__main__":
    main()
