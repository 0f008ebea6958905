#!/usr/bin/env bash
# Checks the worked examples of the docs: between `<!-- example-files -->` and
# `<!-- /example-files -->`, each numbered item names a file (or a folder) in its first
# backticks and the text to find in it in its second; each must exist and hold that text.
# Usage: check-doc-examples.sh [source dir] (default: the folder above this script).
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
failed=0
checked=0
for doc in "$root"/docs/records.md "$root"/docs/commands.md; do
  inside=0
  lineno=0
  while IFS= read -r line; do
    lineno=$((lineno + 1))
    case "$line" in
      *'<!-- example-files -->'*) inside=1; continue ;;
      *'<!-- /example-files -->'*) inside=0; continue ;;
    esac
    [[ $inside == 1 && $line =~ ^[0-9]+\.\ \`([^\`]+)\`\ \(\`([^\`]+)\`\) ]] || continue
    path="${BASH_REMATCH[1]}"
    marker="${BASH_REMATCH[2]}"
    checked=$((checked + 1))
    where="${doc#"$root"/}:$lineno"
    if [[ ! -e "$root/$path" ]]; then
      echo "$where: $path does not exist" >&2
      failed=1
    elif ! grep -rqF -- "$marker" "$root/$path"; then
      echo "$where: $path does not hold '$marker'" >&2
      failed=1
    fi
  done <"$doc"
  if ! grep -qF '<!-- example-files -->' "$doc"; then
    echo "${doc#"$root"/}: no example list" >&2
    failed=1
  fi
done
if [[ $failed == 0 ]]; then echo "checked $checked files of the docs' examples"; fi
exit "$failed"
