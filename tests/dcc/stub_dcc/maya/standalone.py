state = {"initialized": False}


def initialize(name=None):
    assert name == "python", name
    state["initialized"] = True


def uninitialize():
    state["initialized"] = False
