# Lists the files a Maya scene uses, one JSON object per line on standard output.
# Run by mayapy with the arguments: this script, the scene. Diagnostics go to standard error.
import json
import os
import sys

import maya.standalone

maya.standalone.initialize(name="python")

import maya.cmds as cmds  # noqa: E402  (only importable once standalone mode is up)


def emit(path, kind, missing=None):
    path = (path or "").replace("\\", "/").strip()
    if not path:
        return
    if missing is None:
        missing = not os.path.exists(path)
    print(json.dumps({"path": path, "type": kind, "missing": bool(missing)}))


scene = sys.argv[1]
# References are listed, not loaded: loading them would cost minutes and could fail on a missing file.
cmds.file(scene, open=True, force=True, loadReferenceDepth="none", prompt=False)

try:
    cmds.filePathEditor(refresh=True)
    listed = cmds.filePathEditor(query=True, listFiles="", withAttribute=True, status=True) or []
    index = 0
    while index + 3 <= len(listed):
        path, attribute, status = listed[index], listed[index + 1], listed[index + 2]
        index += 3
        attribute = str(attribute).lower()
        if "filetexturename" in attribute or "imagename" in attribute:
            kind = "bitmap"
        elif "cache" in attribute:
            kind = "cache"
        else:
            kind = "file"
        emit(path, kind, int(status) == 0)
except Exception as exc:
    sys.stderr.write("filePathEditor: %s\n" % exc)

try:
    for path in cmds.file(query=True, list=True, withoutCopyNumber=True) or []:
        if path != scene:
            emit(path, "reference")
except Exception as exc:
    sys.stderr.write("file list: %s\n" % exc)

try:
    reference_nodes = cmds.ls(type="reference") or []
except Exception:
    reference_nodes = []
for node in reference_nodes:
    try:
        path = cmds.referenceQuery(node, filename=True, withoutCopyNumber=True)
    except Exception:
        continue
    emit(path, "reference")

NODE_FILES = [
    ("aiStandIn", "dso", "proxy"),
    ("VRayMesh", "fileName", "proxy"),
    ("gpuCache", "cacheFileName", "cache"),
    ("AlembicNode", "abc_File", "cache"),
]
for node_type, attribute, kind in NODE_FILES:
    try:
        nodes = cmds.ls(type=node_type) or []
    except Exception:
        continue
    for node in nodes:
        try:
            value = cmds.getAttr(node + "." + attribute)
        except Exception:
            continue
        if value:
            emit(value, kind)

try:
    engine = cmds.getAttr("defaultRenderGlobals.currentRenderer")
    if engine:
        print(json.dumps({"path": "", "type": "_render_engine", "engine": engine}))
except Exception:
    pass

try:
    maya.standalone.uninitialize()
except Exception:
    pass
sys.stdout.flush()
sys.exit(0)
