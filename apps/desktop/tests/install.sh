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
  # The file as the desktop loads it (GIO's own loader, which refuses a file whose program it
  # cannot find), and its Exec line as GLib's argument parser reads it, the field codes then
  # expanded: the program's absolute path as one argument (through env where the path holds
  # a "%"), then the link's field code.
  local argv
  argv=$(/usr/bin/python3 - "$dir/share/applications/dev.ostrel.Ostrel.desktop" "$root" <<'PY' 2>&1
import gi, json, re, sys
gi.require_version("Gio", "2.0")
gi.require_version("GLib", "2.0")
from gi.repository import Gio, GLib
if sys.argv[2]:
    # Staged: the program is not at the path the file names yet, which GIO would look for.
    entry = GLib.KeyFile()
    entry.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
    exec_line = entry.get_string("Desktop Entry", "Exec")
else:
    try:
        exec_line = Gio.DesktopAppInfo.new_from_filename(sys.argv[1]).get_commandline()
    except TypeError:
        sys.exit("GIO refuses the file")
ok, argv = GLib.shell_parse_argv(exec_line)
# "%%" is a "%" once the field codes are expanded; "%u" stays the link's field code.
print(json.dumps([re.sub("%(.)", lambda m: "%" if m.group(1) == "%" else m.group(0), a) for a in argv]))
PY
  )
  local want
  want=$(/usr/bin/python3 -c '
import json, sys
program = sys.argv[1]
print(json.dumps((["/usr/bin/env"] if "%" in program else []) + [program, "%u"]))' "$prefix/lib/ostrel/ostrel")
  [[ "$argv" == "$want" ]] ||
    fail "the .desktop file's Exec reads as $argv, want $want: $(grep '^Exec=' "$dir/share/applications/dev.ostrel.Ostrel.desktop")"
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

# Prefixes the Exec line must quote: a space, and the characters quoting itself uses (cmake
# itself cannot install below a backslash).
for name in 'my apps' 'odd "quote" $HOME `x` 100%'; do
  echo "== a prefix named: $name"
  prefix="$work/$name"
  "$cmake" --install "$build" --prefix "$prefix" >"$work/odd.log" 2>&1 || fail "install failed: $(cat "$work/odd.log")"
  expect_layout "" "$prefix"
done

echo "== a relative prefix: the .desktop file names the absolute path"
(cd "$work" && "$cmake" --install "$build" --prefix rel/prefix >"$work/rel.log" 2>&1) ||
  fail "install failed: $(cat "$work/rel.log")"
expect_layout "" "$work/rel/prefix"

# Installs from one build each write their own .desktop file; the build tree's is never
# written, so two at once cannot swap their Exec lines.
echo "== two installs from one build at once"
before=$(find "$build" -name 'dev.ostrel.Ostrel.desktop' -newer "$work/fresh.log" | wc -l)
for round in 1 2 3; do
  "$cmake" --install "$build" --prefix "$work/twin-a" >"$work/twin-a.log" 2>&1 &
  a=$!
  "$cmake" --install "$build" --prefix "$work/twin-b" >"$work/twin-b.log" 2>&1 &
  b=$!
  wait "$a" || fail "install a failed: $(cat "$work/twin-a.log")"
  wait "$b" || fail "install b failed: $(cat "$work/twin-b.log")"
  expect_layout "" "$work/twin-a"
  expect_layout "" "$work/twin-b"
done
after=$(find "$build" -name 'dev.ostrel.Ostrel.desktop' -newer "$work/fresh.log" | wc -l)
[[ "$before" == 0 && "$after" == 0 ]] || fail "an install wrote a .desktop file into the build tree"

if ((failures)); then
  echo "$failures failure(s)" >&2
  exit 1
fi
echo "all install cases passed"
