#!/usr/bin/env bash
# Prints how many compile jobs to run: one per processor, but no more than the available memory
# holds at 2.5 GB a job, room for the largest compile of ours with GCC or clang.
# CMAKE_BUILD_PARALLEL_LEVEL, when set, is the number asked for, and is printed as it is.
set -euo pipefail
if [[ -n "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]]; then
  echo "$CMAKE_BUILD_PARALLEL_LEVEL"
  exit 0
fi
jobs=$(nproc)
mem_kb=$(awk '/^MemAvailable:/ { print $2 }' /proc/meminfo)
build_jobs=$((mem_kb / (2560 * 1024)))
((build_jobs < 1)) && build_jobs=1
((build_jobs > jobs)) && build_jobs=$jobs
echo "$build_jobs"
