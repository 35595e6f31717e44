"""maya.cmds as far as the enumeration script uses it; the scene file is JSON:
{"file_path_editor": [...flat triples...] | "raise", "file_list": [...], "references": {node: path | null},
 "nodes": {type: {node: value | null}} | with "raise" for a type, "renderer": "arnold" | null}"""
import builtins
import json

from maya import standalone

scene = {}


def file(path=None, open=False, force=False, loadReferenceDepth=None, prompt=True, query=False, list=False,
         withoutCopyNumber=False):
    assert standalone.state["initialized"], "maya.cmds used before standalone.initialize"
    if open:
        assert force and loadReferenceDepth == "none" and prompt is False, "scene opened with the wrong flags"
        with builtins.open(path) as handle:
            scene.update(json.load(handle))
        scene["_path"] = path
        return path
    assert query and list and withoutCopyNumber
    return [scene["_path"]] + scene.get("file_list", [])


def filePathEditor(refresh=False, query=False, listFiles=None, withAttribute=False, status=False):
    if refresh:
        return None
    assert query and listFiles == "" and withAttribute and status
    answer = scene.get("file_path_editor", [])
    if answer == "raise":
        raise RuntimeError("filePathEditor is unavailable in batch mode")
    return answer


def ls(type=None):
    if type == "reference":
        return sorted(scene.get("references", {}))
    nodes = scene.get("nodes", {}).get(type, {})
    if nodes == "raise":
        raise RuntimeError("Unknown object type: %s" % type)
    return sorted(nodes)


def referenceQuery(node, filename=False, withoutCopyNumber=False):
    assert filename and withoutCopyNumber
    path = scene["references"][node]
    if path is None:
        raise RuntimeError("Reference node '%s' is not associated with a reference file." % node)
    return path


def getAttr(plug):
    if plug == "defaultRenderGlobals.currentRenderer":
        if scene.get("renderer") is None:
            raise RuntimeError("No object matches name: " + plug)
        return scene["renderer"]
    node, attribute = plug.split(".", 1)
    for node_type, nodes in scene.get("nodes", {}).items():
        if isinstance(nodes, dict) and node in nodes:
            value = nodes[node]
            if value is None:
                raise RuntimeError("No attribute " + attribute)
            return value
    raise RuntimeError("No object matches name: " + plug)
