#!/usr/bin/env bash
# Compiles cases.cpp with the evaluation-order plugin: the lines it reports must be exactly
# the lines marked `// order`.
# Usage: cases.sh <clang++> <plugin>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# Alone, and included by another file as a unity build's batch includes its sources.
batch=$(mktemp -d)
trap 'rm -rf "$batch"' EXIT
printf '#include "%s"\n' "$here/cases.cpp" >"$batch/unity_0.cpp"
for source in "$here/cases.cpp" "$batch/unity_0.cpp"; do
  out=$("$1" -std=c++2b -fsyntax-only -fplugin="$2" "$source" 2>&1 || true)
  reported=$(grep -o 'cases.cpp:[0-9]*:[0-9]*: error: the result depends' <<<"$out" | cut -d: -f2 | sort -n | uniq || true)
  marked=$(grep -n '// order$' "$here/cases.cpp" | cut -d: -f1 | sort -n)
  if [[ "$reported" != "$marked" ]]; then
    echo "reported lines: $(echo $reported)"
    echo "marked lines:   $(echo $marked)"
    echo "$out"
    exit 1
  fi
  if grep -q 'error:' <<<"$(grep -v 'the result depends' <<<"$out")"; then
    echo "$out"
    exit 1
  fi
done
echo "$(wc -w <<<"$marked") cases reported, as marked, alone and in a batch"
