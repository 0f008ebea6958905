#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, if any is missing.
# Usage: scripts/packages.sh [build|run|test]
#   run: the build's packages and what scripts/run.sh needs to show the window on a machine
#   without a display
set -euo pipefail

BUILD_PACKAGES=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev sqlite3 libssl-dev libfmt-dev libspdlog-dev libicu-dev
  libyaml-dev libtomlplusplus-dev libcurl4-openssl-dev libre2-dev
  libsecret-1-dev libbrotli-dev libpq-dev libmariadb-dev libssh-dev
  patch
  libgtk-3-dev libwebkit2gtk-4.1-dev brotli
)
# Starting the desktop program without a display: a virtual X server, a session bus, and
# the tools that wait for its window and take a screenshot.
RUN_PACKAGES=(
  xvfb xauth dbus dbus-x11 x11-utils imagemagick
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev rapidjson-dev libcpp-httplib-dev
  clang-16 libclang-rt-16-dev lld-16 clang-format libclang-16-dev llvm-16-dev
  python3 python3-cryptography python3-yaml nodejs tinyproxy-bin curl
  dbus dbus-x11 gnome-keyring libsecret-tools util-linux
  openssl postgresql postgresql-client mariadb-server mariadb-client
  openssh-server openssh-client python3-paramiko
  zsh busybox fish tcsh csh
  python3-json-pointer python3-tomlkit
  webkit2gtk-driver python3-selenium jq minisign xdotool
)

mode="${1:-test}"
wanted=("${BUILD_PACKAGES[@]}")
if [[ "$mode" == "run" || "$mode" == "test" ]]; then wanted+=("${RUN_PACKAGES[@]}"); fi
if [[ "$mode" == "test" ]]; then wanted+=("${TEST_PACKAGES[@]}"); fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm fetches the script engine's source at configure time. A machine whose Node.js already
# brings npm keeps it (Debian's npm package would conflict with it); otherwise Debian's.
if ! command -v npm >/dev/null; then
  echo "installing: nodejs npm"
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO="sudo"; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
