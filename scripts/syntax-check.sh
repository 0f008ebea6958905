#!/usr/bin/env bash
# Checks that every C++ source of ours compiles alone, as a build without unity batches
# (-DOSTREL_UNITY=OFF) and without precompiled headers compiles it: a syntax-only pass with
# that configure's commands (GCC, the options of scripts/release-options.sh, the tests built
# unoptimised as scripts/test.sh builds them, the benchmarks), so that no source leans on what
# an earlier source of its batch included or declared. ninja keeps a stamp and the headers
# read per source: a run checks again only the sources whose text, headers or flags changed
# since the last one; ccache, when there is one, answers for a check that another clone
# already made.
# usage: scripts/syntax-check.sh [build folder (build/syntax)] [jobs (all processors)]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/syntax}
jobs=${2:-$(nproc)}

source scripts/release-options.sh
options=("${release_options[@]}" -DOSTREL_TESTS=ON -DOSTREL_TESTS_UNOPTIMIZED=ON -DOSTREL_BENCH=ON -DOSTREL_PCH=OFF
  -DOSTREL_UNITY=OFF)
cmake -S . -B "$dir" "${options[@]}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
python3 scripts/syntax-ninja.py "$dir/compile_commands.json" . "$dir/syntax.ninja" "$(command -v ccache || true)"
ninja -C "$dir" -f syntax.ninja -j "$jobs" -k 0 --quiet
