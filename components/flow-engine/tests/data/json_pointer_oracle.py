# Reads a JSON array of [document text, pointer] pairs and prints, for each pair, one line:
# the canonical JSON text (keys sorted, number text kept) of what the pointer finds, or
# "missing". The document's numbers stay opaque so that their text survives unchanged.
import json
import sys

import jsonpointer


class Number:
    def __init__(self, text):
        self.text = text


def dump(v):
    if isinstance(v, Number):
        return v.text
    if isinstance(v, dict):
        return "{" + ",".join(dump(k) + ":" + dump(v[k]) for k in sorted(v)) + "}"
    if isinstance(v, list):
        return "[" + ",".join(dump(x) for x in v) + "]"
    return json.dumps(v, ensure_ascii=False)


with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
for document, pointer in cases:
    doc = json.loads(document, parse_int=Number, parse_float=Number)
    try:
        print(dump(jsonpointer.resolve_pointer(doc, pointer)))
    except jsonpointer.JsonPointerException:
        print("missing")
