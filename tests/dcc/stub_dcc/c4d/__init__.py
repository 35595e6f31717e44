"""c4d as far as the enumeration script uses it; the scene file is JSON:
{"loadable": true, "old_api": false, "assets": [{"filename": ..., "exists": ...}, ...], "engine": 1023342 | null}"""
SCENEFILTER_OBJECTS = 1
SCENEFILTER_MATERIALS = 2
SCENEFILTER_ASSETS = 1 << 9
RDATA_RENDERENGINE = 5300

from c4d import documents  # noqa: E402
