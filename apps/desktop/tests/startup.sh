#!/usr/bin/env bash
# Start-up cases of the desktop program, run without a display: exit statuses and the texts
# on standard error when start-up fails.
# Usage: startup.sh <ostrel>
set -uo pipefail

program="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-startup.XXXXXX")
trap 'chmod -R u+rwX "$work"; rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# run <name> <env assignments...> -- <args...>: runs the program, leaving its status in
# $status and its standard error in $work/<name>.err.
run() {
  local name="$1"
  shift
  local envs=()
  while [[ $# -gt 0 && "$1" != "--" ]]; do
    envs+=("$1")
    shift
  done
  shift
  env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" "${envs[@]}" timeout 60 "$program" "$@" \
    >"$work/$name.out" 2>"$work/$name.err"
  status=$?
}

# expect_failure <name> <status> <third line prefix>: the start-up failure text, "Ostrel
# failed to start.", an empty line, then the error.
expect_failure() {
  local name="$1" want_status="$2" want_error="$3"
  if [[ "$status" != "$want_status" ]]; then
    fail "$name: status $status, want $want_status; stderr: $(cat "$work/$name.err")"
    return
  fi
  local line1 line2 line3
  line1=$(sed -n 1p "$work/$name.err")
  line2=$(sed -n 2p "$work/$name.err")
  line3=$(sed -n 3p "$work/$name.err")
  if [[ "$line1" != "Ostrel failed to start." || -n "$line2" || "$line3" != "$want_error"* ]]; then
    fail "$name: stderr is not the start-up failure text for '$want_error':"$'\n'"$(cat "$work/$name.err")"
  fi
}

mkdir -p "$work/home"

echo "== a file where the data root should be"
: >"$work/not-a-folder"
run file-root OSTREL_DATA_DIR="$work/not-a-folder" --
expect_failure file-root 1 "io error: "

echo "== a data root below a file"
run below-file OSTREL_DATA_DIR="$work/not-a-folder/root" --
expect_failure below-file 1 "io error: "

echo "== an unknown storage profile"
run bad-profile OSTREL_STORAGE_PROFILE=bogus --
expect_failure bad-profile 1 "io error: OSTREL_STORAGE_PROFILE must be exactly 'dev', 'test', or 'stable', got \"bogus\""

echo "== a relative data root"
run relative-root OSTREL_DATA_DIR=relative/root --
expect_failure relative-root 1 "io error: OSTREL_DATA_DIR must be an absolute path"

if ((failures)); then
  echo "startup: $failures case(s) failed" >&2
  exit 1
fi
echo "startup: all cases passed"
