"""The plug-in registry's bundles: POST /__control/plugin-bundle aims the registry's answer for one DCC at a bundle
that the double serves itself under /files/plugins/, over its TLS listener, whole or spoiled on request.
"""

import hashlib
import os
import re
import threading

from .httpd import CONTROL_PREFIX, ApiError, Response, StreamBody, json_response

# whole: the file as it is; truncated: the head promises the whole file and the connection closes half-way;
# no-length: the whole file without a Content-Length, ended by closing the connection; over-cap: a head that
# announces one byte more than the client's 200 MiB cap; redirect-http: a redirect to the same file over plain
# http; 404: no such file.
MODES = ("whole", "truncated", "no-length", "over-cap", "redirect-http", "404")
BUNDLE_PREFIX = "/files/plugins/"
CAP = 209_715_200
_NAME = re.compile(r"^[A-Za-z0-9._+-]{1,64}$")


class _OpenEnded:
    """A body without a length: written whole, then the connection closes."""

    open_ended = True

    def __init__(self, path):
        self._path = path

    def write(self, sink):
        fd = os.open(self._path, os.O_RDONLY)
        try:
            sink.sendfile(fd, 0, os.fstat(fd).st_size)
        finally:
            os.close(fd)


class PluginBundles:
    def __init__(self, farm, folder):
        self._farm = farm
        self._folder = folder
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._bundles = {}
            self._requests = []

    def register(self, router):
        router.add("GET", BUNDLE_PREFIX + "{dcc}/{name}", self.bundle)
        return router

    def register_control(self, router):
        router.add("POST", CONTROL_PREFIX + "plugin-bundle", self.set_bundle)
        router.add("GET", CONTROL_PREFIX + "plugin-bundle/requests", self.requests)
        router.add("GET", CONTROL_PREFIX + "tls", lambda r: json_response(200, {"base_url": self._farm.tls_base_url}))
        return router

    def set_bundle(self, request):
        body = request.json()
        if not isinstance(body, dict):
            raise ApiError(400, "control body must be a JSON object")
        dcc, version = body.get("dcc"), body.get("latest_version")
        for name, value in (("dcc", dcc), ("latest_version", version)):
            if not isinstance(value, str) or not _NAME.match(value):
                raise ApiError(400, f'"{name}" must be 1-64 of letters, digits, ".", "_", "+", "-"')
        mode = body.get("mode", "whole")
        if mode not in MODES:
            raise ApiError(400, f'"mode" must be one of {", ".join(MODES)}')
        path = body.get("file")
        size = body.get("size")
        if path is not None:
            if not isinstance(path, str) or not os.path.isfile(path):
                raise ApiError(400, '"file" must name a readable file')
        elif isinstance(size, int) and not isinstance(size, bool) and size >= 0:
            path = self._generate(dcc, version, size)
        else:
            raise ApiError(400, 'needs "file" (a zip) or "size" (a whole number of bytes)')
        sha256 = body.get("sha256")
        if sha256 is None:
            sha256 = _digest(path)
        elif not isinstance(sha256, str):
            raise ApiError(400, '"sha256" must be a text')
        with self._lock:
            self._bundles[(dcc, version)] = {"file": path, "mode": mode}
        self._farm.set_plugins({dcc: {
            "latest_version": version,
            "sha256": sha256,
            "url": "{tls}" + f"{BUNDLE_PREFIX}{dcc}/{version}.zip",
        }})
        return json_response(200, {"ok": True, "sha256": _digest(path)})

    def requests(self, request):
        with self._lock:
            return json_response(200, list(self._requests))

    def bundle(self, request):
        name = request.params["name"]
        version = name[: -len(".zip")] if name.endswith(".zip") else None
        with self._lock:
            self._requests.append({"path": request.path, "tls": request.tls,
                                   "authorization": "Authorization" in request.headers})
            entry = self._bundles.get((request.params["dcc"], version))
        if entry is None or entry["mode"] == "404":
            raise ApiError(404, "no such plug-in bundle")
        path, mode = entry["file"], entry["mode"]
        size = os.path.getsize(path)
        if mode == "redirect-http" and request.tls:
            return Response(302, b"", content_type=None,
                            headers={"Location": f"{self._farm.base_url}{request.path}"})
        if mode == "no-length":
            return Response(200, _OpenEnded(path), content_type="application/zip")
        length = CAP + 1 if mode == "over-cap" else size

        def write(sink):
            fd = os.open(path, os.O_RDONLY)
            try:
                if mode == "truncated":
                    sink.sendfile(fd, 0, size // 2)
                    return False
                sent = sink.sendfile(fd, 0, min(size, length))
                return sent == length
            finally:
                os.close(fd)

        return Response(200, StreamBody(length, write), content_type="application/zip")

    def _generate(self, dcc, version, size):
        """A file of `size` bytes of a repeating pattern, for downloads whose content does not matter."""
        os.makedirs(self._folder, exist_ok=True)
        path = os.path.join(self._folder, f"{dcc}-{version}.bin")
        block = hashlib.sha256(f"{dcc}/{version}".encode()).digest() * 32768  # 1 MiB
        with open(path, "wb") as f:
            left = size
            while left > 0:
                piece = block[: min(left, len(block))]
                f.write(piece)
                left -= len(piece)
        return path


def _digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            data = f.read(1 << 20)
            if not data:
                return h.hexdigest()
            h.update(data)
