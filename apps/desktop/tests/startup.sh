#!/usr/bin/env bash
# Start-up cases of the desktop program, run without a display: exit statuses and the texts
# on standard error when start-up fails.
# Usage: startup.sh <ostrel> <library that takes file locks away, for LD_PRELOAD>
set -uo pipefail

program="$1"
no_file_locks="$2"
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

# The program as another user runs it: a copy in this test's folder, which that user may
# enter, since the build folder may sit in a folder only its owner may enter (root's home).
other_user_program() {
  local copy="$work/other-user/ostrel"
  if [[ ! -x "$copy" ]]; then
    mkdir -p "$work/other-user"
    cp "$program" "$copy"
    chmod 755 "$work/other-user" "$copy"
  fi
  echo "$copy"
}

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

echo "== a database file that is not a database"
mkdir -p "$work/bad-db"
printf 'this is not an SQLite database, only text that fills its header and more of it\n%.0s' {1..40} \
  >"$work/bad-db/ostrel.sqlite"
run bad-db OSTREL_DATA_DIR="$work/bad-db" --
expect_failure bad-db 1 ""
if [[ -z "$(sed -n 3p "$work/bad-db.err")" ]]; then fail "bad-db: no error text after the empty line"; fi

echo "== a database path that is a folder"
mkdir -p "$work/dir-db/ostrel.sqlite"
run dir-db OSTREL_DATA_DIR="$work/dir-db" --
expect_failure dir-db 1 ""
if [[ -z "$(sed -n 3p "$work/dir-db.err")" ]]; then fail "dir-db: no error text after the empty line"; fi

# The data folder's lock, ostrel.lock: a launch runs only while it holds it. Each way of not
# holding it ends the launch with one sentence naming the file and what to do, before the
# database is opened. Cases: name|what is planted|words of the sentence|runner
lock_cases=(
  "folder|mkdir \"\$lock\"|is a folder. Remove it or move it out of the data folder, then launch Ostrel again.|"
  "link|ln -s \"\$work/lock-target\" \"\$lock\"|is a symbolic link. Remove the link, then launch Ostrel again.|"
  "fifo|mkfifo \"\$lock\"|is not a regular file. Remove it, then launch Ostrel again.|"
  "no-locks|:|does not lock files (No locks available). Put the data folder on a file system that does|preload"
  "not-yours|: >\"\$lock\"; chmod 600 \"\$lock\"|cannot be opened for writing (Permission denied). If a launch as another user|other-user"
  "read-only|mkdir \"\$root/backups\" \"\$root/logs\" \"\$root/diagnostics\"|cannot be made: the data folder $work/lock-read-only is read-only for this user. Give your user write access to the data folder, or choose another (OSTREL_DATA_DIR), then launch Ostrel again.|read-only"
)
for entry in "${lock_cases[@]}"; do
  IFS='|' read -r name plant words runner <<<"$entry"
  echo "== the lock file: $name"
  root="$work/lock-$name"
  lock="$root/ostrel.lock"
  mkdir -p "$root"
  eval "$plant"
  case "$runner" in
    preload) run "lock-$name" OSTREL_DATA_DIR="$root" LD_PRELOAD="$no_file_locks" -- ;;
    other-user)
      if [[ "$(id -u)" == 0 ]]; then
        # As after a launch with sudo: the file is root's, the folder and the launch a user's.
        chmod o+x "$work"
        mkdir -p "$work/user-home"
        chown 65534:65534 "$root" "$work/user-home"
        env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/user-home" OSTREL_DATA_DIR="$root" \
          setpriv --reuid=65534 --regid=65534 --clear-groups timeout 60 "$(other_user_program)" \
          >"$work/lock-$name.out" 2>"$work/lock-$name.err"
        status=$?
      else
        chmod 000 "$lock"
        run "lock-$name" OSTREL_DATA_DIR="$root" --
      fi
      ;;
    read-only)
      if [[ "$(id -u)" == 0 ]]; then
        # A folder of another user's that this launch may read but not write, with no lock in it.
        chmod o+x "$work"
        mkdir -p "$work/user-home"
        chown 65534:65534 "$work/user-home"
        chmod 755 "$root"
        env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/user-home" OSTREL_DATA_DIR="$root" \
          setpriv --reuid=65534 --regid=65534 --clear-groups timeout 60 "$(other_user_program)" \
          >"$work/lock-$name.out" 2>"$work/lock-$name.err"
        status=$?
      else
        chmod 555 "$root"
        run "lock-$name" OSTREL_DATA_DIR="$root" --
        chmod 755 "$root"
      fi
      ;;
    *) run "lock-$name" OSTREL_DATA_DIR="$root" -- ;;
  esac
  if [[ "$status" != 1 ]] || [[ "$(cat "$work/lock-$name.err")" != "Ostrel cannot lock its data folder: "*"$lock"*"$words"* ]]; then
    fail "lock $name: status $status: $(cat "$work/lock-$name.err")"
  elif [[ "$(wc -l <"$work/lock-$name.err")" != 1 ]]; then
    fail "lock $name: more than the one sentence: $(cat "$work/lock-$name.err")"
  elif [[ -e "$root/ostrel.sqlite" ]]; then
    fail "lock $name: the launch opened the database"
  fi
done
if [[ -e "$work/lock-target" ]]; then fail "lock link: the link was followed"; fi

# --write-build-metadata: writes the build's description and exits before anything else.
echo "== --write-build-metadata writes the file and creates no data folder"
run metadata OSTREL_DATA_DIR="$work/metadata-root" -- --write-build-metadata "$work/metadata.json"
if [[ "$status" != 0 ]]; then
  fail "metadata: status $status: $(cat "$work/metadata.err")"
elif [[ -e "$work/metadata-root" || -e "$work/home/.ostrel" ]]; then
  fail "metadata: a data folder was created"
elif ! jq -e '
    (keys_unsorted == ["name","version","distribution","channel","commit","profile","accountApiUrl",
                       "accountWebUrl","updaterEnabled","updaterEndpoint","defaultStorageProfile"])
    and .name == "Ostrel" and .version == "0.11.0" and .distribution == "standard"
    and .channel == "stable" and .profile == "stable" and .defaultStorageProfile == "stable"
    and (.commit == null or (.commit | test("^[0-9a-f]{40}$")))
    and (.accountApiUrl | startswith("https://")) and (.accountWebUrl | startswith("https://"))
    and (if .updaterEnabled then (.updaterEndpoint | endswith("/stable/latest.json"))
         else .updaterEndpoint == null end)
    and .updaterEnabled == ($keyed == "1")' --arg keyed "${OSTREL_TEST_UPDATER_KEYED:-0}" \
    "$work/metadata.json" >/dev/null; then
  fail "metadata: unexpected content: $(cat "$work/metadata.json")"
elif [[ -s "$work/metadata.out" || -s "$work/metadata.err" ]]; then
  fail "metadata: printed something"
fi

# Usage errors: one line on standard error, status 2, no data folder.
metadata_errors=(
  "missing-path|--write-build-metadata"
  "relative-path|--write-build-metadata out.json"
  "two-paths|--write-build-metadata $work/a.json $work/b.json"
  "unwritable|--write-build-metadata $work/no/such/folder/m.json"
)
for entry in "${metadata_errors[@]}"; do
  name="metadata-${entry%%|*}"
  read -r -a argv <<<"${entry#*|}"
  echo "== --write-build-metadata usage error: ${entry%%|*}"
  run "$name" OSTREL_DATA_DIR="$work/$name-root" -- "${argv[@]}"
  if [[ "$status" != 2 ]]; then
    fail "$name: status $status, want 2"
  elif [[ "$(wc -l <"$work/$name.err")" != 1 || "$(head -c 29 "$work/$name.err")" != "ostrel build metadata error: " ]]; then
    fail "$name: stderr $(cat "$work/$name.err")"
  elif [[ -e "$work/$name-root" ]]; then
    fail "$name: a data folder was created"
  fi
done

echo "== the switch counts only as the first argument"
run metadata-late OSTREL_DATA_DIR="$work/not-a-folder" -- --other --write-build-metadata "$work/late.json"
expect_failure metadata-late 1 "io error: "
if [[ -e "$work/late.json" ]]; then fail "metadata-late: the file was written"; fi

# Past the runtime's start, a window shell that cannot run: its error and status 101.
echo "== no display: the shell's error and status 101"
run no-display OSTREL_DATA_DIR="$work/no-display-root" --
if [[ "$status" != 101 ]]; then
  fail "no-display: status $status, want 101; stderr: $(cat "$work/no-display.err")"
elif [[ "$(head -1 "$work/no-display.err")" != "error while running Ostrel: cannot open display: "* ]]; then
  fail "no-display: stderr $(cat "$work/no-display.err")"
fi

# Once the program runs: a virtual display and the session bus the test runs on (or one of
# its own).
echo "== log files: named by the UTC date, those past seven days pruned at start"
if ! command -v Xvfb >/dev/null; then
  if [[ "${CI:-}" == "true" ]]; then fail "logs: Xvfb is missing"; else echo "skipped: no Xvfb"; fi
else
  root="$work/logs-root"
  mkdir -p "$root/logs"
  touch -d "10 days ago" "$root/logs/ostrel.2020-01-01.log"
  touch -d "8 days ago" "$root/logs/ostrel.old.log"
  touch -d "2 days ago" "$root/logs/ostrel.2020-01-02.log"
  touch -d "30 days ago" "$root/logs/notes.txt"
  exec {display_fd}<> <(:)
  Xvfb -displayfd "$display_fd" -screen 0 1400x900x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  if read -r -t 30 -u "$display_fd" display_number; then
    bus=()
    if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then bus=(dbus-run-session --); fi
    HOME="$work/home" DISPLAY=":$display_number" OSTREL_DATA_DIR="$root" "${bus[@]}" "$program" \
      >"$work/logs.out" 2>&1 &
    program_pid=$!
    today="$root/logs/ostrel.$(date -u +%F).log"
    for _ in $(seq 1 600); do
      [[ -e "$today" ]] && break
      kill -0 "$program_pid" 2>/dev/null || break
      sleep 0.1
    done
    # WebKit starts its processes from the window's thread, again whenever one ended: that
    # thread keeps the private file-creation mask for as long as the view lives, its processes
    # have it, and the command threads keep the usual one.
    window_pid=$(pgrep -P "$program_pid" -x ostrel || echo "$program_pid")
    masks=$(for task in /proc/"$window_pid"/task/*; do grep -h '^Umask:' "$task/status"; done | sort | uniq -c)
    if [[ "$(grep -h '^Umask:' /proc/"$window_pid"/task/"$window_pid"/status 2>/dev/null)" != *0077 ]]; then
      fail "logs: the window's thread does not keep the private mask: $masks"
    elif [[ "$masks" != *"$(umask)"* ]]; then
      fail "logs: no thread keeps the usual mask: $masks"
    fi
    for child in $(pgrep -P "$window_pid"); do
      if [[ "$(grep -h '^Umask:' /proc/"$child"/status)" != *0077 ]]; then
        fail "logs: $(cat /proc/"$child"/comm) runs with $(grep -h '^Umask:' /proc/"$child"/status)"
      fi
    done
    kill "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null
    if [[ ! -e "$today" ]]; then fail "logs: no $today; output: $(tail -5 "$work/logs.out")"; fi
    for gone in ostrel.2020-01-01.log ostrel.old.log; do
      if [[ -e "$root/logs/$gone" ]]; then fail "logs: $gone was not pruned"; fi
    done
    for kept in ostrel.2020-01-02.log notes.txt; do
      if [[ ! -e "$root/logs/$kept" ]]; then fail "logs: $kept was removed"; fi
    done

    # A second launch, while another process holds the database's write lock, with the data
    # folder spelled with a trailing "/" and through a link: each hands its link to the
    # running window at once, without waiting for the database.
    echo "== a second launch hands over before it touches the database, however the folder is spelled"
    root="$work/instance-root"
    ln -s "$root" "$work/instance-link"
    bus_env=()
    if [[ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]]; then
      dbus-daemon --session --fork --print-address=3 --print-pid=4 3>"$work/bus.address" 4>"$work/bus.pid"
      bus_env=(DBUS_SESSION_BUS_ADDRESS="$(cat "$work/bus.address")")
    fi
    env HOME="$work/home" DISPLAY=":$display_number" OSTREL_DATA_DIR="$root" "${bus_env[@]}" "$program" \
      >"$work/first.out" 2>&1 &
    program_pid=$!
    for _ in $(seq 1 600); do
      [[ -e "$root/logs/ostrel.$(date -u +%F).log" ]] && break
      kill -0 "$program_pid" 2>/dev/null || break
      sleep 0.1
    done
    /usr/bin/python3 -c '
import sqlite3, sys, time
db = sqlite3.connect(sys.argv[1], isolation_level=None)
db.execute("BEGIN IMMEDIATE")
print("locked", flush=True)
time.sleep(120)' "$root/ostrel.sqlite" >"$work/lock.out" 2>&1 &
    lock_pid=$!
    for _ in $(seq 1 100); do
      grep -q locked "$work/lock.out" 2>/dev/null && break
      sleep 0.1
    done
    if ! kill -0 "$program_pid" 2>/dev/null; then
      fail "second launch: the first instance is not running: $(tail -5 "$work/first.out")"
    elif ! grep -q locked "$work/lock.out"; then
      fail "second launch: the write lock was not taken: $(cat "$work/lock.out")"
    else
      for spelled in "$root" "$root/" "$root//" "$work/instance-link" "$work/./instance-root"; do
        started=$(date +%s%N)
        env HOME="$work/home" DISPLAY=":$display_number" OSTREL_DATA_DIR="$spelled" "${bus_env[@]}" \
          timeout 10 "$program" "ostrel://auth/callback?state=s1" >"$work/second.out" 2>&1
        status=$?
        took=$((($(date +%s%N) - started) / 1000000))
        echo "second launch with $spelled: status $status in $took ms"
        if [[ "$status" != 0 ]]; then
          fail "second launch with $spelled: status $status: $(tail -5 "$work/second.out")"
        fi
      done

      # Without the session bus (sudo, another session, a terminal) nothing can be handed
      # over: the launch ends with a sentence instead of opening the database a second time.
      echo "== a launch without a session bus beside the running instance"
      for display in ":$display_number" ""; do
        env -u DBUS_SESSION_BUS_ADDRESS HOME="$work/home" DISPLAY="$display" OSTREL_DATA_DIR="$root" \
          timeout 30 "$program" >"$work/no-bus.out" 2>"$work/no-bus.err"
        status=$?
        if [[ "$status" != 1 ]] ||
          ! grep -qF "Ostrel is already running on the data folder $root" "$work/no-bus.err"; then
          fail "no bus (DISPLAY '$display'): status $status: $(tail -5 "$work/no-bus.err")"
        fi
      done

      # A first instance that does not answer (stopped): said so within 10 s.
      echo "== a second launch beside a stopped instance"
      kill -STOP "$program_pid"
      started=$(date +%s%N)
      env HOME="$work/home" DISPLAY=":$display_number" OSTREL_DATA_DIR="$root" "${bus_env[@]}" \
        timeout 30 "$program" "ostrel://auth/callback?state=s2" >"$work/stopped.out" 2>"$work/stopped.err"
      status=$?
      took=$((($(date +%s%N) - started) / 1000000))
      kill -CONT "$program_pid"
      echo "second launch beside a stopped instance: status $status in $took ms"
      if [[ "$status" != 1 ]] || ! grep -qF "The running Ostrel does not answer." "$work/stopped.err"; then
        fail "stopped instance: status $status: $(tail -5 "$work/stopped.err")"
      elif ((took >= 10000)); then
        fail "stopped instance: answered after $took ms"
      fi
      if ! kill -0 "$program_pid" 2>/dev/null; then fail "the first instance ended"; fi
    fi
    kill "$lock_pid" "$program_pid" 2>/dev/null
    wait "$lock_pid" "$program_pid" 2>/dev/null
    if [[ -s "$work/bus.pid" ]]; then kill "$(cat "$work/bus.pid")" 2>/dev/null; fi

    # A session bus that accepts connections and never answers: the launch that holds the
    # lock starts without it and says so in its log; a second launch ends with its sentence.
    echo "== a session bus that never answers"
    root="$work/silent-bus-root"
    /usr/bin/python3 -c '
import os, socket, sys, time
s = socket.socket(socket.AF_UNIX)
s.bind(sys.argv[1])
s.listen(16)
print("listening", flush=True)
held = []
while True:
    held.append(s.accept()[0])' "$work/silent-bus" >"$work/silent-bus.out" 2>&1 &
    silent_pid=$!
    for _ in $(seq 1 100); do
      grep -q listening "$work/silent-bus.out" 2>/dev/null && break
      sleep 0.1
    done
    silent_env=(DBUS_SESSION_BUS_ADDRESS="unix:path=$work/silent-bus")
    env HOME="$work/home" DISPLAY=":$display_number" OSTREL_DATA_DIR="$root" "${silent_env[@]}" "$program" \
      >"$work/silent-first.out" 2>&1 &
    program_pid=$!
    log="$root/logs/ostrel.$(date -u +%F).log"
    for _ in $(seq 1 600); do
      grep -q "event=session_bus_unavailable" "$log" 2>/dev/null && break
      kill -0 "$program_pid" 2>/dev/null || break
      sleep 0.1
    done
    if ! grep -q "event=session_bus_unavailable" "$log" 2>/dev/null; then
      fail "silent bus: the first launch did not start without the bus: $(tail -5 "$work/silent-first.out")"
    else
      env HOME="$work/home" DISPLAY=":$display_number" OSTREL_DATA_DIR="$root" "${silent_env[@]}" \
        timeout 60 "$program" >"$work/silent-second.out" 2>"$work/silent-second.err"
      status=$?
      if [[ "$status" != 1 ]] ||
        ! grep -qF "Ostrel is already running on the data folder $root" "$work/silent-second.err"; then
        fail "silent bus: second launch: status $status: $(tail -5 "$work/silent-second.err")"
      fi
      if ! kill -0 "$program_pid" 2>/dev/null; then fail "silent bus: the first instance ended"; fi
    fi
    kill "$program_pid" "$silent_pid" 2>/dev/null
    wait "$program_pid" "$silent_pid" 2>/dev/null
  else
    fail "logs: Xvfb did not start"
  fi
  kill "$xvfb_pid" 2>/dev/null
  wait "$xvfb_pid" 2>/dev/null
fi

echo "== the helper process answers its request and touches no data folder"
# <request> <status> <answer>: without a display, a dialog asked for is answered as cancelled.
for helper_case in '{"do":"dialog","action":"open"}|1|{"paths":null}' 'not a request|2|' '|2|'; do
  IFS='|' read -r request want_status want_answer <<<"$helper_case"
  helper_root="$work/helper-root"
  printf '%s\n' "$request" | env -u DISPLAY -u WAYLAND_DISPLAY HOME="$work/home" OSTREL_DATA_DIR="$helper_root" \
    timeout 60 "$program" --shell-helper >"$work/helper.out" 2>"$work/helper.err"
  status=$?
  if [[ "$status" != "$want_status" || "$(cat "$work/helper.out")" != "$want_answer" || -e "$helper_root" ]]; then
    fail "helper, request '$request': status $status, answer '$(cat "$work/helper.out")', data folder made:" \
      "$([[ -e "$helper_root" ]] && echo yes || echo no)"
  fi
done

if ((failures)); then
  echo "startup: $failures case(s) failed" >&2
  exit 1
fi
echo "startup: all cases passed"
