#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for a share of the given seconds; any crash fails.
# The targets are single-threaded: as many run at once as there are processors.
set -euo pipefail
dir="$1"; seconds="${2:-30}"
cd "$(dirname "$0")/.."
mapfile -t targets < <(find "$dir/fuzz" -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort)
if ((${#targets[@]} == 0)); then echo "no fuzz targets"; exit 0; fi
share=$(( seconds / ${#targets[@]} )); ((share < 5)) && share=5
logs=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-fuzz.XXXXXX")
trap 'rm -rf "$logs"' EXIT

run_one() {
  local t="$1" name corpus seeds
  name=$(basename "$t")
  corpus="build/fuzz-corpus/$name"; mkdir -p "$corpus"
  seeds="fuzz/corpus/${name#fuzz_}"
  local args=("$corpus"); [[ -d "$seeds" ]] && args+=("$seeds")
  "$t" -max_total_time="$share" -rss_limit_mb=4096 -timeout=10 -print_final_stats=0 "${args[@]}" \
    >"$logs/$name.log" 2>&1
}

jobs=$(nproc)
pids=(); names=()
failed=0
wait_oldest() {
  if ! wait "${pids[0]}"; then echo "${names[0]}" >>"$logs/failed"; fi
  pids=("${pids[@]:1}"); names=("${names[@]:1}")
}
for t in "${targets[@]}"; do
  ((${#pids[@]} >= jobs)) && wait_oldest
  run_one "$t" &
  pids+=("$!"); names+=("$(basename "$t")")
done
while ((${#pids[@]} > 0)); do wait_oldest; done

for t in "${targets[@]}"; do
  name=$(basename "$t")
  echo "-- $name (${share}s)"
  if grep -qx "$name" "$logs/failed" 2>/dev/null; then
    tail -n 60 "$logs/$name.log"
    failed=1
  else
    tail -n 3 "$logs/$name.log"
  fi
done
exit "$failed"
