"""The service's sidecar signing: POST /render/plugin/sign-sidecars hands out one presigned PUT per sidecar with the
sidecar's CRC-32 bound into the URL's signed query ("x-amz-checksum-crc32"), so the storage takes only a body whose
CRC-32 is that value and the client sends no checksum header of its own. Tests read every sign request it got, can
have it leave out the URL of keys with a given ending, or sign another CRC for them (so that storage refuses the
body the client sends).
"""

import threading

from .checksums import crc32_from_wire
from .httpd import CONTROL_PREFIX, ApiError, data_response, json_response
from .s3 import API_PREFIX, authenticated_user

CHECKSUM_PARAM = "x-amz-checksum-crc32"


def _invalid(field, message):
    return ApiError(422, message, errors=[{"field": field, "code": "invalid"}])


class SidecarSigning:
    def __init__(self, farm):
        self._farm = farm
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._requests = []
            self._dropped = []
            self._resigned = {}

    def register(self, router):
        router.add("POST", API_PREFIX + "/render/plugin/sign-sidecars", self.sign)
        return router

    def register_control(self, router):
        router.add("GET", CONTROL_PREFIX + "sidecars/sign-requests", self.sign_requests)
        router.add("POST", CONTROL_PREFIX + "sidecars/drop-url", self.drop_url)
        router.add("POST", CONTROL_PREFIX + "sidecars/resign", self.resign)
        return router

    def sign(self, request):
        authenticated_user(self._farm, request)
        body = request.json()
        if not isinstance(body, dict) or not isinstance(body.get("files"), list):
            raise _invalid("files", "files must be a list")
        entries = []
        for entry in body["files"]:
            if not isinstance(entry, dict) or not isinstance(entry.get("key"), str) or not entry["key"]:
                raise _invalid("files", "each file needs a non-empty key")
            crc32 = entry.get("crc32")
            if crc32_from_wire(crc32) is None:
                # Four bytes in standard Base64 with padding, nothing else: a hex or unpadded text is refused here
                # rather than signed into a URL no body can satisfy.
                raise _invalid("crc32", f"crc32 of {entry['key']} is not the Base64 form of four bytes")
            entries.append({"key": entry["key"], "crc32": crc32})
        with self._lock:
            self._requests.append(entries)
            dropped = list(self._dropped)
            resigned = dict(self._resigned)
        urls = []
        for entry in entries:
            if any(entry["key"].endswith(ending) for ending in dropped):
                continue
            crc32 = next((crc for ending, crc in resigned.items() if entry["key"].endswith(ending)), entry["crc32"])
            url = self._farm.storage.presign("PUT", entry["key"], **{CHECKSUM_PARAM: crc32})
            urls.append({"key": entry["key"], "url": url})
        return data_response({"urls": urls})

    def sign_requests(self, request):
        with self._lock:
            return json_response(200, [list(entries) for entries in self._requests])

    @staticmethod
    def _ending(request):
        body = request.json()
        ending = body.get("ending") if isinstance(body, dict) else None
        if not isinstance(ending, str) or not ending:
            raise ApiError(400, 'needs a non-empty "ending"')
        return body, ending

    def drop_url(self, request):
        _, ending = self._ending(request)
        with self._lock:
            self._dropped.append(ending)
        return json_response(200, {"ok": True})

    def resign(self, request):
        body, ending = self._ending(request)
        if crc32_from_wire(body.get("crc32")) is None:
            raise ApiError(400, '"crc32" must be the Base64 form of four bytes')
        with self._lock:
            self._resigned[ending] = body["crc32"]
        return json_response(200, {"ok": True})
