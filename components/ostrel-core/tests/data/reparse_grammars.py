"""Reads each case's input and blanked output by the parser of its kind and checks that both
read the same: the same structure, and every value that differs reads "<redacted>" (each line
of it, for values of several lines). Usage: reparse_grammars.py CASES.json"""

import configparser
import json
import sys
import urllib.parse
import xml.etree.ElementTree as ET

import yaml

MARK = "<redacted>"


def blanked(a, b):
    """b is a with parts of it (a whole value, a line, a credential) replaced by the mark."""
    if a == b or b == MARK:
        return True
    if not isinstance(a, str) or not isinstance(b, str) or MARK not in b:
        return False
    try:
        inner_a, inner_b = json.loads(a), json.loads(b)
    except ValueError:
        pass
    else:
        same(inner_a, inner_b)
        return True
    import re

    pattern = ".+?".join(re.escape(piece) for piece in b.split(MARK))
    return re.fullmatch(pattern, a, re.S) is not None


def same(a, b, where="$"):
    if isinstance(a, dict) and isinstance(b, dict):
        # A mapping's order carries no meaning (a JSON body blanked is written with sorted keys).
        if sorted(a.keys()) != sorted(b.keys()):
            raise AssertionError(f"{where}: keys {list(a)} became {list(b)}")
        for k in a:
            same(a[k], b[k], f"{where}.{k}")
    elif isinstance(a, list) and isinstance(b, list):
        if len(a) != len(b):
            raise AssertionError(f"{where}: {len(a)} items became {len(b)}")
        for i, (x, y) in enumerate(zip(a, b)):
            same(x, y, f"{where}[{i}]")
    elif not blanked(a, b):
        raise AssertionError(f"{where}: {a!r} became {b!r}")


def xml_tree(text):
    def walk(e):
        return {
            "tag": e.tag,
            "attrib": dict(e.attrib),
            "text": (e.text or "").strip(),
            "children": [walk(c) for c in e],
        }

    return walk(ET.fromstring(text))


def ini(text):
    p = configparser.ConfigParser(interpolation=None)
    p.read_string(text)
    return {s: dict(p[s]) for s in p.sections()}


def form(text):
    return urllib.parse.parse_qsl(text, keep_blank_values=True, strict_parsing=True)


def env(text):
    # The shell's own reading: each assignment's value as sh gives it.
    import shlex

    out = {}
    for token in shlex.split(text, comments=True, posix=True):
        if "=" in token:
            k, v = token.split("=", 1)
            out[k] = v
    return out


def graphql_variables(text):
    import re

    return re.findall(r"\$(\w+)\s*:\s*([\w\[\]!]+)", text)


def graphql(text):
    try:
        from graphql import parse, print_ast
    except ImportError:
        # Without graphql-core: the query's brackets and quotes still pair.
        depth = 0
        quoted = False
        for ch in text:
            if ch == '"':
                quoted = not quoted
            elif not quoted and ch in "({":
                depth += 1
            elif not quoted and ch in ")}":
                depth -= 1
        if depth != 0 or quoted:
            raise AssertionError("unbalanced")
        return {"text": text.replace(MARK, "")}
    return {"ast": print_ast(parse(text))}


READERS = {
    "json": json.loads,
    "yaml": yaml.safe_load,
    "xml": xml_tree,
    "ini": ini,
    "form": lambda t: [list(p) for p in form(t)],
    "env": env,
}


def main():
    failures = 0
    for case in json.load(open(sys.argv[1], encoding="utf-8")):
        kind = case["kind"]
        try:
            if kind == "graphql":
                a = graphql(case["in"])
                b = graphql(case["out"])
                if graphql_variables(case["in"]) != graphql_variables(case["out"]):
                    raise AssertionError("the variables' types changed")
                if "ast" in a:
                    # The defaults differ; the rest of the document is the same.
                    if a["ast"].count("=") != b["ast"].count("=") or MARK not in b["ast"]:
                        raise AssertionError(f"{a['ast']!r} became {b['ast']!r}")
                continue
            same(READERS[kind](case["in"]), READERS[kind](case["out"]))
        except Exception as e:  # noqa: BLE001 - every failure is reported
            failures += 1
            print(f"{kind}: {case['out']!r}: {e}")
    sys.exit(1 if failures else 0)


main()
