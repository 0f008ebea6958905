#!/usr/bin/env bash
# Installs what is missing, builds the desktop program and its MCP server (Release) and starts
# the desktop program.
#
# On a machine without a display the program runs on a virtual X server (Xvfb): the script
# waits until the page has painted in the shown window, saves a screenshot to the path it
# prints, and keeps the program running until Ctrl-C. Arguments are passed on to the program.
set -euo pipefail
cd "$(dirname "$0")/.."

headless=""
if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then headless=1; fi

bash scripts/packages.sh "$([[ -n "$headless" ]] && echo run || echo build)"
# GCC, Release: the options the test command also builds with and runs the C++ suites on.
source scripts/release-options.sh
cmake -S . -B build/release "${release_options[@]}" -DOSTREL_TESTS=OFF >/dev/null
# No more compile jobs than the memory holds, as in the test command; CMAKE_BUILD_PARALLEL_LEVEL,
# when set, says how many instead (cmake --build reads it when no -j is given).
jobs=()
if [[ -z "${CMAKE_BUILD_PARALLEL_LEVEL:-}" ]]; then jobs=(-j "$(bash scripts/build-jobs.sh)"); fi
cmake --build build/release "${jobs[@]}" --target ostrel ostrel-mcp
program="$PWD/build/release/apps/desktop/ostrel"

if [[ -z "$headless" ]]; then
  exec "$program" "$@"
fi

# Headless: a private X server and session bus, both ended with the program.
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-run.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 30 -u "$display_fd" display_number || {
  echo "run: Xvfb did not start (see $work/xvfb.log)" >&2
  exit 1
}
export DISPLAY=":$display_number"
if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
  eval "$(dbus-launch --sh-syntax)"
  pids+=("$DBUS_SESSION_BUS_PID")
fi

# The program creates this file once the page has painted in the shown window.
OSTREL_FIRST_PAINT_FILE="$work/painted" "$program" "$@" &
pids+=($!)
program_pid=$!

painted=""
for _ in $(seq 1 300); do
  if ! kill -0 "$program_pid" 2>/dev/null; then
    wait "$program_pid" || true
    echo "run: ostrel ended before its window showed" >&2
    exit 1
  fi
  if [[ -e "$work/painted" ]]; then
    painted=1
    break
  fi
  sleep 0.1
done
if [[ -z "$painted" ]]; then
  echo "run: the page did not paint within 30 s" >&2
  exit 1
fi
mkdir -p build/screenshots
shot="$PWD/build/screenshots/ostrel-$(date +%Y%m%d-%H%M%S).png"
import -window root "$shot"
echo "ostrel is running on the virtual display $DISPLAY; screenshot: $shot"
echo "Press Ctrl-C to stop."
wait "$program_pid"
