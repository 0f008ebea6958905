#!/usr/bin/env bash
# Checks that every C++ source of ours compiles alone, as a build without unity batches
# (-DOSTREL_UNITY=OFF) compiles it: a syntax-only pass with that configure's commands (GCC, the
# options of scripts/release-options.sh with their precompiled standard, fmt and GoogleTest
# headers, the tests built unoptimised as scripts/test.sh builds them, the benchmarks), so that
# no source leans on what an earlier source of its batch included or declared. ninja keeps a
# stamp and the headers read per source: a run checks again only the sources whose text,
# headers or flags changed since the last one; ccache, when there is one, answers for a check
# that another clone already made.
# usage: scripts/syntax-check.sh [build folder (build/syntax)] [jobs (all processors)]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/syntax}
jobs=${2:-$(nproc)}

source scripts/release-options.sh
options=("${release_options[@]}" -DOSTREL_TESTS=ON -DOSTREL_TESTS_UNOPTIMIZED=ON -DOSTREL_BENCH=ON -DOSTREL_UNITY=OFF)
cmake -S . -B "$dir" "${options[@]}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The precompiled headers the commands include, built first (a check without its header's
# precompiled form would parse the header itself, more slowly, and still pass).
mapfile -t pch < <(ninja -C "$dir" -t targets all | grep -o '^[^:]*\.gch' || true)
if ((${#pch[@]})); then ninja -C "$dir" -j "$jobs" --quiet "${pch[@]}"; fi
python3 scripts/syntax-ninja.py "$dir/compile_commands.json" . "$dir/syntax.ninja" "$(command -v ccache || true)"
ninja -C "$dir" -f syntax.ninja -j "$jobs" -k 0 --quiet
