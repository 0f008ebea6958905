#!/usr/bin/env bash
# Checks that every C++ source of ours compiles alone, as a build without unity batches
# (-DOSTREL_UNITY=OFF) compiles it: a syntax-only pass with that configure's commands (the
# options of scripts/release-options.sh with their precompiled standard, fmt and GoogleTest
# headers, the tests built unoptimised as scripts/test.sh builds them, the benchmarks), so that
# no source leans on what an earlier source of its batch included or declared. The compiler is
# clang, which the sanitizer build uses too: what a source includes is the same standard
# library's under both, and clang's syntax pass over a precompiled header costs about two
# thirds of GCC's. ninja keeps a stamp and the headers read per source: a run checks again only
# the sources whose text, headers or flags changed since the last one; ccache, when there is
# one, answers for a check that another clone already made.
# usage: scripts/syntax-check.sh [build folder (build/syntax)] [jobs (all processors)]
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/syntax}
jobs=${2:-$(nproc)}

source scripts/release-options.sh
options=("${release_options[@]}" -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 -DOSTREL_TESTS=ON -DOSTREL_TESTS_UNOPTIMIZED=ON -DOSTREL_BENCH=ON -DOSTREL_UNITY=OFF)
# A folder configured for another compiler is configured afresh.
if [[ -f $dir/CMakeCache.txt ]] && ! grep -q '^CMAKE_CXX_COMPILER:[A-Z]*=.*clang++-16$' "$dir/CMakeCache.txt"; then
  rm -rf "$dir"
fi
cmake -S . -B "$dir" "${options[@]}" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
# The precompiled headers the commands include, built first (a check without its header's
# precompiled form would parse the header itself, more slowly, and still pass).
mapfile -t pch < <(ninja -C "$dir" -t targets all | grep -oE '^[^:]*\.(gch|pch)' || true)
if ((${#pch[@]})); then ninja -C "$dir" -j "$jobs" --quiet "${pch[@]}"; fi
python3 scripts/syntax-ninja.py "$dir/compile_commands.json" . "$dir/syntax.ninja" "$(command -v ccache || true)"
ninja -C "$dir" -f syntax.ninja -j "$jobs" -k 0 --quiet
