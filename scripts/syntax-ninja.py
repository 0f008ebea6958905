#!/usr/bin/env python3
"""Writes a ninja file that compiles each C++ source of ours alone, syntax only.

usage: syntax-ninja.py <compile_commands.json> <source root> <output ninja file> [launcher]

The commands are those of a configure without unity batches: each source is checked with
exactly the flags it is built with, and nothing of another source. A check leaves a stamp and
the list of headers it read, so ninja checks again only the sources whose text, headers or
flags changed; a launcher (ccache) serves a check that another build folder or clone already
made. Warnings are the builds' to report. Sources written into the build folder (generated)
and C sources are left out. The ninja file runs in the build folder of the commands.
"""
import json
import os
import shlex
import sys


def ninja_path(text: str) -> str:
    return text.replace("$", "$$").replace(" ", "$ ").replace(":", "$:")


def main() -> None:
    commands_path, root, out_path = sys.argv[1:4]
    # As the builds launch ccache when they use precompiled headers: it may then ignore the
    # macros and time stamps that went into the header, and hashes the digest written beside
    # it, so that a clone in another folder hits what an earlier one stored.
    launcher = (
        ["env", "CCACHE_SLOPPINESS=pch_defines,time_macros", "CCACHE_PCH_EXTSUM=true", sys.argv[4]]
        if len(sys.argv) > 4 and sys.argv[4]
        else []
    )
    root = os.path.realpath(root) + os.sep
    build_dir = os.path.realpath(os.path.dirname(commands_path)) + os.sep
    with open(commands_path, encoding="utf-8") as f:
        entries = json.load(f)

    lines = [
        "# Written by scripts/syntax-ninja.py.",
        "builddir = syntax",
        "rule check",
        "  command = $cmd -fsyntax-only -w -MD -MF $out.d -MT $out $in && touch $out",
        "  depfile = $out.d",
        "  deps = gcc",
        "  description = syntax $in",
        "",
    ]
    seen = set()
    for entry in entries:
        source = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        if not source.startswith(root) or source.startswith(build_dir) or not source.endswith(".cpp"):
            continue
        if source in seen:
            continue
        seen.add(source)
        if os.path.realpath(entry["directory"]) + os.sep != build_dir:
            sys.exit(f"syntax-ninja.py: {source} is compiled in {entry['directory']}, not in the build folder")
        args = shlex.split(entry["command"]) if "command" in entry else list(entry["arguments"])
        kept = list(launcher)
        skip = False
        for arg in args:
            if skip:
                skip = False
            elif arg == "-o":
                skip = True
            elif arg != "-c" and os.path.realpath(os.path.join(build_dir, arg)) != source:
                kept.append(arg)
        lines.append(f"build {ninja_path('syntax/' + source[len(root):] + '.ok')}: check {ninja_path(source)}")
        lines.append("  cmd = " + " ".join(shlex.quote(a) for a in kept).replace("$", "$$"))
    with open(out_path + ".tmp", "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    os.replace(out_path + ".tmp", out_path)


if __name__ == "__main__":
    main()
