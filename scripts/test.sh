#!/usr/bin/env bash
# Installs what is missing, checks the formatting, builds, and runs every test: the
# sanitizer build with the test suites and benchmarks, the clang build with the thread-safety
# analysis and the fuzz targets, and a short fuzz run.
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
export CCACHE_MAXSIZE="${CCACHE_MAXSIZE:-5G}"
# Paths below the source root are hashed relative to it, so a clone in another folder hits
# the cache that an earlier build filled.
export CCACHE_BASEDIR="$PWD"
export CCACHE_NOHASHDIR=1

echo "== format"
bash scripts/format.sh --check

# The tests run once, in the sanitizer build, which also builds the benchmarks. The clang
# build compiles every library with the thread-safety analysis and links the fuzz targets.
echo "== build (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DOSTREL_SANITIZE=ON -DOSTREL_BENCH=ON >/dev/null
cmake --build build/asan -j "$jobs"

echo "== build (clang: thread-safety analysis, fuzz targets)"
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DOSTREL_FUZZ=ON -DOSTREL_TESTS=OFF \
  -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16 >/dev/null
cmake --build build/fuzz -j "$jobs"

echo "== fuzz"
bash scripts/fuzz.sh build/fuzz "${OSTREL_FUZZ_SECONDS:-30}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

echo "== benchmarks (registered)"
build/asan/bench/ostrel-bench --benchmark_list_tests=true >/dev/null
build/asan/bench/ostrel-contention-bench --benchmark_list_tests=true >/dev/null

echo "== tests (sanitizers)"
bash scripts/with-services.sh ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 900
