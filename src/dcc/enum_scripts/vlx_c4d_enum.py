# Lists the files a Cinema 4D scene uses, one JSON object per line on standard output.
# Run by c4dpy with the arguments: this script, "--", the scene. Exits with 2 when the scene cannot be loaded.
import json
import os
import sys

import c4d


def emit(path, kind, missing):
    path = (path or "").replace("\\", "/").strip()
    if not path:
        return
    print(json.dumps({"path": path, "type": kind, "missing": missing}))


arguments = [argument for argument in sys.argv[1:] if argument != "--"]
scene = os.path.abspath(arguments[0])
flags = c4d.SCENEFILTER_OBJECTS | c4d.SCENEFILTER_MATERIALS | c4d.SCENEFILTER_ASSETS
doc = c4d.documents.LoadDocument(scene, flags)
if doc is None:
    sys.exit(2)

get_assets = getattr(c4d.documents, "GetAllAssetsNew", None) or getattr(c4d.documents, "GetAllAssets")
assets = get_assets(doc, False, "")
if not isinstance(assets, (list, tuple)):
    assets = []

seen = set()
for asset in assets:
    name = asset.get("filename")
    if not name or name in seen:
        continue
    seen.add(name)
    if "exists" in asset:
        missing = not asset["exists"]
    else:
        missing = not os.path.exists(name)
    emit(name, "bitmap", missing)

try:
    render_data = doc.GetActiveRenderData()
    if render_data is not None:
        print(json.dumps({"path": "", "type": "_render_engine", "engine_id": render_data[c4d.RDATA_RENDERENGINE]}))
except Exception as exc:
    sys.stderr.write("renderdata: %s\n" % exc)

c4d.documents.KillDocument(doc)
sys.stdout.flush()
sys.exit(0)
