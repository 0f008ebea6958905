#!/usr/bin/env bash
# The program on a virtual X server, as scripts/run.sh starts it without a display: the file
# named by OSTREL_FIRST_PAINT_FILE appears once the page has painted, so a screenshot taken
# then shows the page, not an empty window. Named at the program's own database or at a FIFO,
# the file is refused with a warning once the page has painted: the database stays whole and
# the FIFO never holds the window.
# Usage: first_paint.sh <ostrel>
set -uo pipefail

program="$1"
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-first-paint.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

exec {display_fd}<> <(:)
Xvfb -displayfd "$display_fd" -screen 0 1600x1000x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
if ! read -r -t 30 -u "$display_fd" display_number; then
  echo "FAIL: Xvfb did not start: $(cat "$work/xvfb.log")" >&2
  exit 1
fi
export DISPLAY=":$display_number"
eval "$(dbus-launch --sh-syntax)"
pids+=("$DBUS_SESSION_BUS_PID")

mkdir -p "$work/home"
HOME="$work/home" OSTREL_DATA_DIR="$work/data" OSTREL_FIRST_PAINT_FILE="$work/painted" \
  "$program" >"$work/ostrel.log" 2>&1 &
pids+=($!)
program_pid=$!

# Sanitized builds start slowly on a loaded machine. Looked for often, so that the screenshot
# follows the signal closely: the page must be on screen when the file appears, not a moment later.
for _ in $(seq 1 6000); do
  [[ -e "$work/painted" ]] && break
  if ! kill -0 "$program_pid" 2>/dev/null; then
    echo "FAIL: ostrel ended before its first paint: $(cat "$work/ostrel.log")" >&2
    exit 1
  fi
  sleep 0.02
done
if [[ ! -e "$work/painted" ]]; then
  echo "FAIL: no first paint reported within 120 s: $(cat "$work/ostrel.log")" >&2
  exit 1
fi

import -window root "$work/shot.png"
# An empty window and the bare screen have a handful of colours; the page's text and icons, many.
colours=$(identify -format '%k' "$work/shot.png")
if ((colours < 64)); then
  # Kept in the working folder, with the program's output, for a look at what was on screen.
  cp "$work/shot.png" "$PWD/first-paint-failure.png" 2>/dev/null || true
  echo "FAIL: the screenshot at the first paint has $colours colours: the page is not on it" \
    "(kept as $PWD/first-paint-failure.png); the program said: $(tail -20 "$work/ostrel.log")" >&2
  exit 1
fi
echo "the page was on screen at its first paint ($colours colours)"

kill "$program_pid" 2>/dev/null
wait "$program_pid" 2>/dev/null
rows() { sqlite3 "$work/data/ostrel.sqlite" "PRAGMA integrity_check; SELECT count(*) FROM sqlite_master"; }
before=$(rows)
mkfifo "$work/fifo"
ln -s "$work/data/ostrel.sqlite" "$work/link-to-db"
for target in "$work/data/ostrel.sqlite" "$work/link-to-db" "$work/fifo"; do
  HOME="$work/home" OSTREL_DATA_DIR="$work/data" OSTREL_FIRST_PAINT_FILE="$target" \
    "$program" >"$work/refused.log" 2>&1 &
  pids+=($!)
  program_pid=$!
  for _ in $(seq 1 6000); do
    grep -q "cannot write $target" "$work/refused.log" && break
    kill -0 "$program_pid" 2>/dev/null || break
    sleep 0.02
  done
  if ! grep -q "cannot write $target" "$work/refused.log"; then
    echo "FAIL: no refusal of the first-paint file $target: $(tail -20 "$work/refused.log")" >&2
    exit 1
  fi
  if ! kill -0 "$program_pid" 2>/dev/null; then
    echo "FAIL: ostrel ended after refusing $target: $(tail -20 "$work/refused.log")" >&2
    exit 1
  fi
  kill "$program_pid" 2>/dev/null
  wait "$program_pid" 2>/dev/null
  if [[ "$(rows)" != "$before" ]]; then
    echo "FAIL: the database changed with the first-paint file at $target: $(rows)" >&2
    exit 1
  fi
done
if [[ ! -p "$work/fifo" || ! -L "$work/link-to-db" ]] || ls -A "$work/data" "$work" | grep -q '\.tmp$'; then
  echo "FAIL: a refused first-paint target was changed, or a working file was left" >&2
  exit 1
fi
echo "the first-paint file was refused at the database, a link to it and a FIFO"
