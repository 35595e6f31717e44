#!/usr/bin/env python3
"""Second opinion on the expressions the client builds: reads JSON cases [{"pattern": p, "names": [...]}, ...]
from the file named by argv[1] and prints, per case, whether Python's re (ASCII classes) compiles the pattern and
which names it matches."""
import json
import re
import sys

with open(sys.argv[1], encoding="utf-8") as handle:
    cases = json.load(handle)
answers = []
for case in cases:
    try:
        compiled = re.compile(case["pattern"], re.ASCII)
    except re.error:
        answers.append({"compiles": False, "matches": []})
        continue
    answers.append({"compiles": True, "matches": [compiled.search(name) is not None for name in case["names"]]})
print(json.dumps(answers))
