# Lists the files a Houdini scene uses, one JSON object per line on standard output.
# Run by hython with the arguments: this script, the scene. Diagnostics go to standard error.
import json
import os
import sys

import hou


def is_sequence(path):
    return "$F" in path or "#" in path or "<UDIM>" in path.upper()


def emit(path, kind):
    if not path:
        return
    # A sequence names many files; the name itself never exists on disk.
    missing = not is_sequence(path) and not os.path.exists(path)
    print(json.dumps({"path": path, "type": kind, "missing": missing}))


def kind_of(parm_name):
    name = (parm_name or "").lower()
    if any(word in name for word in ("geo", "bgeo", "abc", "alembic", "cache")):
        return "cache"
    if "vdb" in name or "volume" in name:
        return "volume"
    if "hda" in name or "otl" in name:
        return "hda"
    return "texture"


scene = os.path.abspath(sys.argv[1])
hou.hipFile.load(scene, suppress_save_prompt=True)

for parm, raw in hou.fileReferences():
    if not raw:
        continue
    try:
        value = hou.expandString(raw)
    except Exception:
        value = raw
    value = value.replace("\\", "/").strip()
    emit(value, kind_of(parm.name() if parm is not None else ""))

out = hou.node("/out")
if out is not None:
    for child in out.children():
        print(json.dumps({"path": "", "type": "_render_rop", "rop_type": child.type().name()}))

sys.stdout.flush()
sys.exit(0)
