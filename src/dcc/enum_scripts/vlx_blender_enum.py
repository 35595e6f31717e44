# Lists the files a Blender scene uses, one JSON object per line on standard output.
# Run as: blender -b <scene> -P <this script>; the scene is open before the script starts.
import json
import os
import sys

import bpy


def emit(path, kind):
    if not path:
        return
    if path.startswith("//"):
        # Relative to the .blend file.
        path = bpy.path.abspath(path)
    path = path.replace("\\", "/")
    print(json.dumps({"path": path, "type": kind, "missing": not os.path.exists(path)}))


for image in bpy.data.images:
    # Generated and other in-memory images have no file to send.
    if image.source in ("FILE", "SEQUENCE") and image.filepath:
        emit(image.filepath, "image")
for collection, kind in (
    (bpy.data.libraries, "library"),
    (bpy.data.sounds, "sound"),
    (bpy.data.movieclips, "movieclip"),
    (bpy.data.cache_files, "cache"),
    (bpy.data.volumes, "volume"),
):
    for item in collection:
        if item.filepath:
            emit(item.filepath, kind)

try:
    print(json.dumps({"path": "", "type": "_render_engine", "engine": bpy.context.scene.render.engine}))
except Exception:
    pass

sys.stdout.flush()
sys.exit(0)
