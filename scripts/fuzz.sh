#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a share of the given seconds; any crash fails.
set -euo pipefail
dir="$1"; seconds="${2:-30}"
cd "$(dirname "$0")/.."
mapfile -t targets < <(find "$dir/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
share=$(( seconds / ${#targets[@]} )); ((share < 5)) && share=5
for t in "${targets[@]}"; do
  name=$(basename "$t")
  corpus="build/fuzz-corpus/$name"; mkdir -p "$corpus"
  seeds="fuzz/corpus/${name#fuzz_}"
  args=("$corpus"); [[ -d "$seeds" ]] && args+=("$seeds")
  echo "-- $name (${share}s)"
  "$t" -max_total_time="$share" -rss_limit_mb=4096 -timeout=10 -print_final_stats=0 "${args[@]}" 2>&1 | tail -n 3
done
