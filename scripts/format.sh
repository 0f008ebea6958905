#!/usr/bin/env bash
# Formats the C++ sources with the repository's .clang-format; with --check, lists the files
# that differ and fails instead. The files are shared out over the processors.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ "${1:-}" == "--check" ]]; then
  git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 -n 40 -P "$(nproc)" clang-format --dry-run --Werror
else
  git ls-files -z '*.cpp' '*.hpp' '*.h' | xargs -0 -n 40 -P "$(nproc)" clang-format -i
fi
