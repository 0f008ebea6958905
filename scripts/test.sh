#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, and runs every test: one clang
# build with the sanitizers, the thread-safety analysis, the evaluation-order check, the test
# suites, the benchmarks and the fuzz targets; the build people run (scripts/run.sh: GCC,
# Release) with the test suites; every suite on the first build, a short fuzz run, and the C++
# suites on the second.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/packages.sh test

# Postman's runner (newman), which checks the Postman environment files we write, and the
# independent readers of the import fixtures (postman-collection, @apidevtools/swagger-parser).
# Installed from the npm registry into build/node, pinned by version and hash in scripts/node.
if ! cmp -s scripts/node/package-lock.json build/node/package-lock.json ||
  [[ ! -x build/node/node_modules/.bin/newman ]]; then
  if ! command -v npm >/dev/null; then
    # Debian's nodejs comes without npm.
    SUDO=""
    if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends npm
  fi
  mkdir -p build/node
  cp scripts/node/package.json scripts/node/package-lock.json build/node/
  (cd build/node && npm ci --no-audit --no-fund --loglevel=error)
fi

# Tests call python3 and node: use the Debian ones that packages.sh installs.
export PATH="/usr/bin:/bin:$PATH"

jobs=$(nproc)
# A single compile of ours can take 2 GB: build with no more jobs than the memory holds.
build_jobs=$(bash scripts/build-jobs.sh)
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-10G}"
# Paths below the source root are hashed relative to it, so a clone in another folder hits
# the cache that an earlier build filled.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

echo "== format"
bash scripts/format.sh --check

# The builds compile their sources in unity batches; a build without them (-DOSTREL_UNITY=OFF)
# compiles each alone. Each source is checked alone, syntax only, again only when it or a
# header it reads changed.
echo "== sources compile alone"
bash scripts/syntax-check.sh build/syntax "$build_jobs"

# One clang build serves every check: AddressSanitizer and UndefinedBehaviorSanitizer in the
# test suites, the thread-safety analysis over all code, and the libraries instrumented for
# libFuzzer, to which the fuzz targets link. Line tables are all the debug information the
# sanitizers' reports need, and far cheaper to build and link than full debug information.
echo "== build (clang: sanitizers, thread-safety analysis, evaluation order, fuzz targets)"
# The test build signs in to and syncs with the test cloud service of the window's journeys,
# on a loopback port of its own.
cmake -S . -B build/ci -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 \
  -DCMAKE_C_FLAGS_DEBUG=-gline-tables-only -DCMAKE_CXX_FLAGS_DEBUG=-gline-tables-only \
  -DCMAKE_EXE_LINKER_FLAGS=-fuse-ld=lld \
  -DOSTREL_SANITIZE=ON -DOSTREL_FUZZ_TARGETS=ON -DOSTREL_BENCH=ON -DOSTREL_PCH=ON -DOSTREL_EVALUATION_ORDER=ON \
  -DOSTREL_TEST_CLOUD_PORT="${OSTREL_TEST_CLOUD_PORT:-47319}" >/dev/null
cmake --build build/ci -j "$build_jobs"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== benchmarks (registered)"
build/ci/bench/ostrel-bench --benchmark_list_tests=true >/dev/null
build/ci/bench/ostrel-contention-bench --benchmark_list_tests=true >/dev/null

# What scripts/run.sh builds, the same compiler and options, with the test suites: the order
# GCC evaluates operands in and its optimiser are proven too, not only clang's. The test
# programs themselves are compiled without optimisation: the libraries and programs they test
# are what run.sh builds.
source scripts/release-options.sh
echo "== build (gcc, Release: the build scripts/run.sh makes, with the tests)"
cmake -S . -B build/gcc-release "${release_options[@]}" -DOSTREL_TESTS=ON -DOSTREL_TESTS_UNOPTIMIZED=ON >/dev/null
cmake --build build/gcc-release -j "$build_jobs"

# The suites commit to many small SQLite files, and each commit syncs the disk: on a memory
# file system the syncs cost nothing, and what the tests check stays the same. It is used when
# it has room and lets programs run; OSTREL_TEST_TMPDIR names another folder, empty for none.
tmp_root="${OSTREL_TEST_TMPDIR-/dev/shm}"
if [[ -n "$tmp_root" && -d "$tmp_root" && -w "$tmp_root" ]] &&
  (($(df -Pk "$tmp_root" | awk 'NR == 2 { print $4 }') >= 4 * 1024 * 1024)); then
  test_tmp=$(mktemp -d "$tmp_root/ostrel-tests.XXXXXX")
  trap 'rm -rf "$test_tmp"' EXIT
  chmod 1777 "$test_tmp"  # as /tmp: tests acting as other users create files in it too
  printf '#!/bin/sh\n' >"$test_tmp/probe"
  chmod +x "$test_tmp/probe"
  if "$test_tmp/probe" 2>/dev/null; then export TMPDIR="$test_tmp"; fi
fi

# The window's journeys (label "journey") run on the build people run, with servers of their
# own, beside the sanitizer suites: under the sanitizers the program costs about twice the
# processor time, and their chain is the longest of all the suites. Each holds two slots: one
# runs at a time below ten processors, and one more beside it for every five more.
journey_jobs=$((jobs / 5 * 2))
((journey_jobs >= 2)) || journey_jobs=2
journeys_log=$(mktemp "${TMPDIR:-/tmp}/ostrel-journeys.XXXXXX")
setsid bash scripts/with-services.sh ctest --test-dir build/gcc-release --output-on-failure \
  -j "$journey_jobs" --timeout 900 -L '^journey$' >"$journeys_log" 2>&1 &
journeys_pid=$!
trap 'kill -- "-$journeys_pid" 2>/dev/null || true; rm -f "$journeys_log"; [[ -z "${test_tmp:-}" ]] || rm -rf "$test_tmp"' EXIT

# Many tests wait on a peer or a timer more than they compute: twice as many run as there are
# processors, so that the waits overlap with the work of others, less one for each journey
# running beside them (a journey keeps under one processor busy: it waits on the window too).
# Tests labelled "release" run on the second build alone.
san_jobs=$((jobs * 2 - journey_jobs / 2))
((san_jobs >= 2)) || san_jobs=2
echo "== tests (sanitizers)"
bash scripts/with-services.sh ctest --test-dir build/ci --output-on-failure \
  -j "${OSTREL_TEST_JOBS:-$san_jobs}" --timeout 900 -LE '^(journey|release)$'

echo "== fuzz"
bash scripts/fuzz.sh build/ci "${OSTREL_FUZZ_SECONDS:-30}"

# The C++ suites, the programs' start-up and install cases and the MCP clients' calls; the
# page's own tests ran on the first build, its journeys run beside (above).
# Without the sanitizers these wait on peers and timers far more than they compute: three
# run for each processor.
echo "== tests (gcc, Release)"
bash scripts/with-services.sh ctest --test-dir build/gcc-release --output-on-failure \
  -j "${OSTREL_TEST_JOBS:-$((jobs * 3))}" --timeout 900 -E '^(ui-|ostrel-journeys)'

echo "== journeys (gcc, Release: the window through Xvfb)"
journeys_status=0
wait "$journeys_pid" || journeys_status=$?
cat "$journeys_log"
exit "$journeys_status"

