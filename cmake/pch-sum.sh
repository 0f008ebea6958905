#!/usr/bin/env bash
# Compiler launcher of the targets that build a precompiled header (clang's .pch, GCC's .gch).
# A precompiled header names the folder it was built in, so clones of one commit in two folders build different headers from the same
# input, and ccache, which hashes the header into the key of every object that uses it, could
# not share those objects between folders. Next to each .pch this writes <pch>.sum, a digest
# of what went into the header with the folders left out, which ccache hashes instead
# (CCACHE_PCH_EXTSUM). Other compiles pass through unchanged.
# usage: pch-sum.sh <source dir> <build dir> <launcher and compiler command...>
set -euo pipefail
src=$1
bin=$2
shift 2
args=("$@")
emit=0 out="" dep=""
for ((i = 0; i < ${#args[@]}; i++)); do
  case ${args[i]} in
    -emit-pch) emit=1 ;;
    -x) [[ ${args[i + 1]:-} == c++-header ]] && emit=1 ;;
    -o) out=${args[i + 1]} ;;
    -MF) dep=${args[i + 1]} ;;
  esac
done
if [[ $emit == 0 || -z $out || -z $dep ]]; then
  exec "$@"
fi

rm -f "$out.sum"
"$@"

relocate() {
  local s=${1//"$bin"/<bin>}
  printf '%s\n' "${s//"$src"/<src>}"
}
{
  # The command with its folders left out, and the programs it runs by size and time.
  for a in "${args[@]}"; do
    relocate "$a"
    if [[ $a == /* && -f $a && -x $a ]]; then stat -L -c '%s %Y' "$a"; fi
  done
  # Every file the header read, by name and content.
  sed -e '1s/^[^:]*://' -e 's/\\$//' "$dep" | tr ' ' '\n' | sed '/^$/d' | while read -r f; do
    relocate "$f"
    sha256sum <"$f"
  done
} | sha256sum | cut -d' ' -f1 >"$out.sum.tmp"
mv "$out.sum.tmp" "$out.sum"
