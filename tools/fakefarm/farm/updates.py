"""The update manifest: GET /api/v2/updates/{target}/{arch} answers what a test set with POST /__control/updates,
and the artefact itself is served at /updates/artefact of the double's own address, whole or spoiled on request.
"""

import os
import threading

from .httpd import CONTROL_PREFIX, ApiError, Response, StreamBody, json_response
from .s3 import API_PREFIX

# whole: the file as it is; flip-byte: one byte of the middle changed; cut: the head promises the whole file and the
# connection closes half-way; short: a complete answer that holds the first half only.
SERVE_MODES = ("whole", "flip-byte", "cut", "short")
ARTEFACT_PATH = "/updates/artefact"


class Updates:
    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._release = None
            self._requests = []

    def register(self, router):
        router.add("GET", API_PREFIX + "/updates/{target}/{arch}", self.manifest)
        router.add("GET", ARTEFACT_PATH, self.artefact)
        return router

    def register_control(self, router):
        router.add("POST", CONTROL_PREFIX + "updates", self.set_release)
        router.add("GET", CONTROL_PREFIX + "updates/requests", self.requests)
        return router

    def set_release(self, request):
        body = request.json()
        if not isinstance(body, dict):
            raise ApiError(400, "control body must be a JSON object")
        version = body.get("version")
        if version is None:
            with self._lock:
                self._release = None
            return json_response(200, {"ok": True})
        if not isinstance(version, str):
            raise ApiError(400, '"version" must be a text or null')
        path = body.get("file")
        if not isinstance(path, str) or not os.path.isfile(path):
            raise ApiError(400, '"file" must name a readable file')
        serve = body.get("serve", "whole")
        if serve not in SERVE_MODES:
            raise ApiError(400, f'"serve" must be one of {", ".join(SERVE_MODES)}')
        signature = body.get("signature", "")
        if not isinstance(signature, str):
            raise ApiError(400, '"signature" must be a text')
        with self._lock:
            self._release = {
                "version": version,
                "notes": body.get("notes", ""),
                "pub_date": body.get("pub_date", "2026-01-01T00:00:00Z"),
                "signature": signature,
                "file": path,
                "serve": serve,
            }
        return json_response(200, {"ok": True})

    def requests(self, request):
        with self._lock:
            return json_response(200, list(self._requests))

    def manifest(self, request):
        with self._lock:
            self._requests.append({
                "path": request.path,
                "current_version": request.query_value("current_version"),
                "authorization": "Authorization" in request.headers,
            })
            release = dict(self._release) if self._release else None
        if release is None:
            return Response(204, b"", content_type=None)
        host = request.headers.get("Host", "127.0.0.1")
        return json_response(200, {
            "version": release["version"],
            "notes": release["notes"],
            "pub_date": release["pub_date"],
            "url": f"http://{host}{ARTEFACT_PATH}",
            "signature": release["signature"],
        })

    def artefact(self, request):
        with self._lock:
            release = dict(self._release) if self._release else None
        if release is None:
            raise ApiError(404, "no update is set")
        path, serve = release["file"], release["serve"]
        size = os.path.getsize(path)
        if serve == "flip-byte":
            with open(path, "rb") as f:
                data = bytearray(f.read())
            if data:
                data[len(data) // 2] ^= 0x01
            return Response(200, bytes(data), content_type="application/octet-stream")
        length = size // 2 if serve == "short" else size

        def write(sink):
            fd = os.open(path, os.O_RDONLY)
            try:
                if serve == "cut":
                    sink.sendfile(fd, 0, size // 2)
                    return False
                sink.sendfile(fd, 0, length)
                return True
            finally:
                os.close(fd)

        return Response(200, StreamBody(length, write), content_type="application/octet-stream")
