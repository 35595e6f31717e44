import json
import sys

killed = []


class _RenderData:
    def __init__(self, engine):
        self._engine = engine

    def __getitem__(self, key):
        import c4d

        assert key == c4d.RDATA_RENDERENGINE
        if self._engine == "raise":
            raise AttributeError("parameter access failed")
        return self._engine


class _Document:
    def __init__(self, scene):
        self.scene = scene

    def GetActiveRenderData(self):
        engine = self.scene.get("engine")
        return None if engine is None else _RenderData(engine)


def LoadDocument(path, flags):
    import c4d

    assert path.startswith("/"), "scene path not absolute"
    assert flags == c4d.SCENEFILTER_OBJECTS | c4d.SCENEFILTER_MATERIALS | c4d.SCENEFILTER_ASSETS, flags
    with open(path) as handle:
        scene = json.load(handle)
    if not scene.get("loadable", True):
        return None
    if scene.get("old_api"):
        del sys.modules[__name__].GetAllAssetsNew
    return _Document(scene)


def _assets(doc, allow_dialogs, last_path):
    assert allow_dialogs is False and last_path == ""
    return doc.scene.get("assets")


GetAllAssetsNew = _assets
GetAllAssets = _assets


def KillDocument(doc):
    killed.append(doc)
