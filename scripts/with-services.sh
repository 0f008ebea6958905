#!/usr/bin/env bash
# Runs a command with the local services the tests talk to, then stops them and exits with
# the command's status.
#
# Secret Service: a private D-Bus session bus (dbus-run-session) with a gnome-keyring-daemon
# whose keyring lives in a temporary home and is unlocked with a random, throw-away password.
# The machine's own bus and keyring are never used. Tests that need it check
# OSTREL_TEST_KEYRING=1.
#
# Usage: scripts/with-services.sh <command> [args...]
set -euo pipefail

if (($# == 0)); then
  echo "usage: $0 <command> [args...]" >&2
  exit 2
fi

# Always run on a bus of our own, so a desktop session's keyring is never touched.
if [[ -z "${OSTREL_SERVICES_INNER:-}" ]]; then
  if ! command -v dbus-run-session >/dev/null; then
    echo "with-services: dbus-run-session is missing (install the dbus package)" >&2
    exit 1
  fi
  export OSTREL_SERVICES_INNER=1
  exec dbus-run-session -- bash "$0" "$@"
fi
unset OSTREL_SERVICES_INNER

services_dir=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-services.XXXXXX")
keyring_pid=""

# Servers started by scripts/services/*.sh register their stop commands here; they run in
# reverse order on exit.
stop_hooks=()

stop_services() {
  local i
  for ((i = ${#stop_hooks[@]} - 1; i >= 0; i--)); do
    eval "${stop_hooks[i]}" || true
  done
  if [[ -n "$keyring_pid" ]]; then
    kill "$keyring_pid" 2>/dev/null || true
    wait "$keyring_pid" 2>/dev/null || true
  fi
  rm -rf "$services_dir"
}
trap stop_services EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A private home: the keyring files, gnome-keyring's control socket and anything else the
# daemon writes stay in the temporary folder.
export HOME="$services_dir/home"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$services_dir/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$HOME" "$XDG_RUNTIME_DIR"

secret_service_up() {
  dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
    org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'
}

# gnome-keyring only creates its login keyring for a non-empty password, so the new keyring
# gets a random one that is never stored.
keyring_password=$(head -c 18 /dev/urandom | base64)
gnome-keyring-daemon --foreground --unlock --components=secrets >"$services_dir/keyring.log" 2>&1 \
  <<<"$keyring_password" &
keyring_pid=$!
unset keyring_password

for _ in $(seq 1 100); do
  if secret_service_up && [[ -e "$XDG_DATA_HOME/keyrings/login.keyring" ]]; then break; fi
  if ! kill -0 "$keyring_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! secret_service_up; then
  echo "with-services: gnome-keyring-daemon did not start:" >&2
  cat "$services_dir/keyring.log" >&2 || true
  exit 1
fi
export OSTREL_TEST_KEYRING=1

# Each file in scripts/services/ starts one server on loopback under $services_dir, exports
# the variables its tests read and appends its stop command to stop_hooks.
services_src="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/services"
if [[ -d "$services_src" ]]; then
  for service in "$services_src"/*.sh; do
    [[ -e "$service" ]] || continue
    # shellcheck source=/dev/null
    source "$service"
  done
fi

set +e
"$@"
status=$?
set -e
exit "$status"
