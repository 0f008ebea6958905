#!/usr/bin/env bash
# cmake --install of a build: both programs in <prefix>/lib/ostrel and nothing else there,
# <prefix>/bin/ostrel a relative link into it (also over a program installed there before,
# leaving the other programs), the .desktop file naming the real path under the prefix.
# Usage: install.sh <cmake> <build folder>
set -uo pipefail

cmake="$1"
build="$2"
work=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-install.XXXXXX")
trap 'rm -rf "$work"' EXIT
failures=0

fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# expect_layout <root> <prefix>: the files under <root><prefix>.
expect_layout() {
  local root="$1" prefix="$2"
  local dir="$root$prefix"
  local names
  names=$(cd "$dir/lib/ostrel" 2>/dev/null && ls -A | tr '\n' ' ')
  [[ "$names" == "ostrel ostrel-mcp " ]] || fail "$dir/lib/ostrel holds '$names'"
  for program in ostrel ostrel-mcp; do
    [[ -f "$dir/lib/ostrel/$program" && ! -L "$dir/lib/ostrel/$program" && -x "$dir/lib/ostrel/$program" ]] ||
      fail "$dir/lib/ostrel/$program is not an executable file"
  done
  [[ -L "$dir/bin/ostrel" && "$(readlink "$dir/bin/ostrel")" == "../lib/ostrel/ostrel" ]] ||
    fail "$dir/bin/ostrel is not the link ../lib/ostrel/ostrel: $(ls -l "$dir/bin/ostrel" 2>&1)"
  local exec_line
  exec_line=$(grep '^Exec=' "$dir/share/applications/dev.ostrel.Ostrel.desktop" 2>&1)
  [[ "$exec_line" == "Exec=$prefix/lib/ostrel/ostrel %u" ]] || fail "the .desktop file's line is '$exec_line'"
  [[ -f "$dir/share/icons/hicolor/scalable/apps/dev.ostrel.Ostrel.svg" ]] || fail "no icon under $dir"
}

echo "== a fresh prefix"
prefix="$work/prefix"
"$cmake" --install "$build" --prefix "$prefix" >"$work/fresh.log" 2>&1 || fail "install failed: $(cat "$work/fresh.log")"
expect_layout "" "$prefix"
# The link starts the program.
env -u DISPLAY -u WAYLAND_DISPLAY "$prefix/bin/ostrel" --write-build-metadata "$work/metadata.json" ||
  fail "the linked program did not run"
grep -q '"name"' "$work/metadata.json" 2>/dev/null || fail "the linked program wrote no build metadata"
# The MCP server at the path the README gives answers an assistant's first message.
printf '%s\n' '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"install-test","version":"1"}}}' |
  HOME="$work" OSTREL_DATA_DIR="$work/data" OSTREL_MCP_STORAGE_MODE=ephemeral timeout 60 \
    "$prefix/lib/ostrel/ostrel-mcp" >"$work/mcp.out" 2>"$work/mcp.err"
grep -q '"serverInfo":{"name":"ostrel-mcp"' "$work/mcp.out" ||
  fail "the installed ostrel-mcp did not answer: $(cat "$work/mcp.out" "$work/mcp.err")"

echo "== over a program installed into bin before, beside other programs"
old="$work/old"
mkdir -p "$old/bin"
printf 'old program\n' >"$old/bin/ostrel"
printf 'another program\n' >"$old/bin/other-tool"
"$cmake" --install "$build" --prefix "$old" >"$work/old.log" 2>&1 || fail "install failed: $(cat "$work/old.log")"
expect_layout "" "$old"
[[ "$(cat "$old/bin/other-tool" 2>&1)" == "another program" ]] || fail "bin/other-tool changed"

echo "== staged with DESTDIR: the .desktop file names the final path"
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /opt/ostrel-test >"$work/stage.log" 2>&1 ||
  fail "install failed: $(cat "$work/stage.log")"
expect_layout "$work/stage" /opt/ostrel-test
[[ ! -e /opt/ostrel-test ]] || fail "DESTDIR was not used"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all install cases passed"
