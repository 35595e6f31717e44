"""The service's download signing: POST /downloads/sign-batch hands out presigned GET URLs for "keys" and HEAD URLs
for "headKeys" of the caller's space, in whichever of the answer's accepted forms a test picks, and counts every
key it signed.
"""

import collections
import threading
import time

from .httpd import CONTROL_PREFIX, ApiError, json_response
from .s3 import API_PREFIX, authenticated_user
from .storage import PRESIGN_EXPIRES_SECS

# The forms the answer may take. envelope: the payload inside {"data": ...} or bare; items: the URL lists as
# [{key, url}], as [[key, url]] or as {key: url}; payload: an object, or the array [urls, heads, expiry];
# expiry: the member "expiresAt" or "expires_at" with the URLs' real expiry, "zero" (expiresAt 0), "negative"
# (expiresAt -1) or "absent".
FORMS = {
    "envelope": (True, False),
    "items": ("objects", "pairs", "map"),
    "payload": ("object", "array"),
    "expiry": ("expiresAt", "expires_at", "zero", "negative", "absent"),
}
_DEFAULT_FORM = {"envelope": True, "items": "objects", "payload": "object", "expiry": "expiresAt"}


def _invalid(field, message):
    return ApiError(422, message, errors=[{"field": field, "code": "invalid"}])


def _keys(body, name, optional):
    value = body.get(name)
    if value is None and optional:
        return []
    if not isinstance(value, list) or not all(isinstance(key, str) and key for key in value):
        raise _invalid(name, f"{name} must be a list of non-empty texts")
    return value


class Downloads:
    def __init__(self, farm):
        self._farm = farm
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._form = dict(_DEFAULT_FORM)
            self._signed = collections.defaultdict(lambda: {"get": 0, "head": 0})

    def register(self, router):
        router.add("POST", API_PREFIX + "/downloads/sign-batch", self.sign_batch)
        return router

    def register_control(self, router):
        router.add("POST", CONTROL_PREFIX + "downloads/sign-form", self.set_form)
        router.add("GET", CONTROL_PREFIX + "downloads/signed", self.signed)
        return router

    def sign_batch(self, request):
        user = authenticated_user(self._farm, request)
        body = request.json()
        if not isinstance(body, dict):
            raise _invalid("body", "request body must be a JSON object")
        keys, head_keys = _keys(body, "keys", False), _keys(body, "headKeys", True)
        for key in keys + head_keys:
            if not key.startswith(user.space_root) or ".." in key.split("/"):
                raise ApiError(403, f"forbidden-prefix: {key} is outside the space {user.space_root}",
                               error_code="forbidden-prefix")
        storage = self._farm.storage
        urls = [(key, storage.presign_download("GET", key)) for key in keys]
        heads = [(key, storage.presign_download("HEAD", key)) for key in head_keys]
        expires_at = int(time.time()) + PRESIGN_EXPIRES_SECS
        with self._lock:
            for key in keys:
                self._signed[key]["get"] += 1
            for key in head_keys:
                self._signed[key]["head"] += 1
            form = dict(self._form)
        return json_response(200, self._answer(form, urls, heads, expires_at))

    @staticmethod
    def _answer(form, urls, heads, expires_at):
        def items(pairs):
            if form["items"] == "pairs":
                return [[key, url] for key, url in pairs]
            if form["items"] == "map":
                return {key: url for key, url in pairs}
            return [{"key": key, "url": url} for key, url in pairs]

        expiry = {"expiresAt": expires_at, "expires_at": expires_at, "zero": 0, "negative": -1}.get(form["expiry"])
        if form["payload"] == "array":
            payload = [items(urls), items(heads)] + ([] if expiry is None else [expiry])
        else:
            payload = {"urls": items(urls), "heads": items(heads)}
            if expiry is not None:
                payload["expires_at" if form["expiry"] == "expires_at" else "expiresAt"] = expiry
        return {"data": payload} if form["envelope"] else payload

    def set_form(self, request):
        body = request.json()
        if not isinstance(body, dict):
            raise ApiError(400, "control body must be a JSON object")
        changes = {}
        for name, value in body.items():
            if name not in FORMS or value not in FORMS[name] or isinstance(value, bool) != (name == "envelope"):
                raise ApiError(400, f"sign-form takes {', '.join(f'{n}: {list(v)}' for n, v in FORMS.items())}")
            changes[name] = value
        with self._lock:
            self._form.update(changes)
        return json_response(200, {"ok": True})

    def signed(self, request):
        with self._lock:
            return json_response(200, {key: dict(counts) for key, counts in self._signed.items()})
