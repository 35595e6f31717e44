"""hou as far as the enumeration script uses it; the scene file is JSON:
{"references": [[parm name | null, raw], ...], "variables": {"$HIP": "/x"}, "out": ["ifd", "Redshift_ROP"] | null}"""
import json

scene = {}


class LoadWarning(Exception):
    pass


class _HipFile:
    @staticmethod
    def load(path, suppress_save_prompt=False):
        assert suppress_save_prompt, "load would ask to save"
        assert path.startswith("/"), "scene path not absolute"
        with open(path) as handle:
            scene.update(json.load(handle))


hipFile = _HipFile()


class _Parm:
    def __init__(self, name):
        self._name = name

    def name(self):
        return self._name


def fileReferences():
    return [(_Parm(name) if name is not None else None, raw) for name, raw in scene.get("references", [])]


def expandString(raw):
    if "$BROKEN" in raw:
        raise RuntimeError("cannot expand")
    for variable, value in scene.get("variables", {}).items():
        raw = raw.replace(variable, value)
    return raw


class _Type:
    def __init__(self, name):
        self._name = name

    def name(self):
        return self._name


class _Node:
    def __init__(self, type_name):
        self._type = _Type(type_name)

    def type(self):
        return self._type


class _Out:
    def children(self):
        return tuple(_Node(name) for name in scene["out"])


def node(path):
    assert path == "/out"
    return _Out() if scene.get("out") is not None else None
