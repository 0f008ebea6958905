#!/usr/bin/env bash
# Prints how many compile jobs to run: one per processor, but no more than the available memory
# holds at 2.5 GB a job, room for the largest compile of ours with GCC or clang.
set -euo pipefail
jobs=$(nproc)
mem_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
build_jobs=$((mem_kb / (2560 * 1024)))
((build_jobs < 1)) && build_jobs=1
((build_jobs > jobs)) && build_jobs=$jobs
echo "$build_jobs"
