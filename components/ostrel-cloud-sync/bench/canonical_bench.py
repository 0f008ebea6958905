#!/usr/bin/env python3
"""Times json.dumps(v, sort_keys=True, separators=(",", ":"), ensure_ascii=False) of the JSON
value in a file, the way the sync payload text is written. Prints the mean seconds of one
dump over `runs` runs, excluding start-up and reading.

  canonical_bench.py <file> <runs>
"""
import json
import sys
import time


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        value = json.load(f)
    runs = int(sys.argv[2])
    start = time.perf_counter()
    for _ in range(runs):
        json.dumps(value, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
    print((time.perf_counter() - start) / runs)


if __name__ == "__main__":
    main()
