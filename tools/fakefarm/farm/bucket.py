"""The storage's answer to presigned URLs: PUT object, UploadPart, HEAD and GET on `/storage/velmora-spaces/{key}`,
each checked against the signature the service put in the URL (presign.py), with bodies streamed to and from files.

Tests steer it per key with faults (one table, `FAULT_KINDS`, so new kinds are one entry each) and read its counters.
"""

import calendar
import collections
import dataclasses
import email.utils
import hashlib
import os
import threading
import time
import urllib.parse

from .checksums import crc32_from_wire, crc32_update, crc32_wire
from .httpd import CONTROL_PREFIX, DROP, ApiError, Response, StreamBody, json_response
from .presign import Refusal, parse_query
from .s3 import error_response
from .storage import MAX_PART_NUMBER, OBJECT_PATH_PREFIX

CHUNK = 1 << 20

# The S3 error code an injected status answers with.
_STATUS_CODES = {400: "InvalidRequest", 403: "AccessDenied", 404: "NoSuchKey", 408: "RequestTimeout",
                 409: "OperationAborted", 412: "PreconditionFailed", 416: "InvalidRange", 500: "InternalError",
                 501: "NotImplemented", 503: "SlowDown"}


def _whole(name, low=0):
    def check(value):
        if isinstance(value, bool) or not isinstance(value, int) or value < low:
            raise ApiError(400, f'"{name}" must be a whole number of at least {low}')
        return value
    return check


def _http_status(value):
    if isinstance(value, bool) or not isinstance(value, int) or not 100 <= value <= 599:
        raise ApiError(400, '"status" must be an HTTP status')
    return value


def _seconds(value):
    if isinstance(value, bool) or not isinstance(value, (int, float)) or value < 0:
        raise ApiError(400, '"seconds" must be a number of seconds, at least 0')
    return value


@dataclasses.dataclass(frozen=True)
class FaultKind:
    # "check" faults are taken with the signature check (before it can refuse), "transfer" faults once the
    # request was accepted, so that a refused request does not use one up.
    phase: str
    fields: dict


# kind -> what the control call must give. What each kind does is written where the plan is read:
# cut (close the connection after after_bytes of the body, no answer), status (answer that status),
# expire (the URL counts as expired), hold (wait seconds before answering), no-etag (success without ETag),
# throttle (move the body at bytes_per_sec).
FAULT_KINDS = {
    "cut": FaultKind("transfer", {"after_bytes": _whole("after_bytes")}),
    "status": FaultKind("transfer", {"status": _http_status}),
    "expire": FaultKind("check", {}),
    "hold": FaultKind("transfer", {"seconds": _seconds}),
    "no-etag": FaultKind("transfer", {}),
    "throttle": FaultKind("transfer", {"bytes_per_sec": _whole("bytes_per_sec", 1)}),
}


@dataclasses.dataclass
class _Fault:
    values: dict
    remaining: int  # None: every request until cleared


class Faults:
    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._faults = {}  # key -> {(kind, part or None): _Fault}

    def set(self, key, kind, part, values, count):
        with self._lock:
            self._faults.setdefault(key, {})[(kind, part)] = _Fault(values, count or None)

    def clear(self, key):
        with self._lock:
            self._faults.pop(key, None)

    def take(self, key, part, phase):
        """{kind: values} of the faults of this phase that apply to the request; each use counts down."""
        plan = {}
        with self._lock:
            faults = self._faults.get(key, {})
            for (kind, only_part), fault in list(faults.items()):
                if FAULT_KINDS[kind].phase != phase or (only_part is not None and only_part != part):
                    continue
                plan[kind] = fault.values
                if fault.remaining is not None:
                    fault.remaining -= 1
                    if fault.remaining <= 0:
                        del faults[(kind, only_part)]
            if not faults:
                self._faults.pop(key, None)
        return plan


class Counters:
    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._puts = collections.Counter()
            self._parts = collections.Counter()
            self._bytes = 0

    def put_request(self, key):
        with self._lock:
            self._puts[key] += 1

    def stored(self, size, upload_id=None):
        with self._lock:
            self._bytes += size
            if upload_id is not None:
                self._parts[upload_id] += 1

    def snapshot(self):
        with self._lock:
            return {"puts": dict(self._puts), "parts": dict(self._parts), "bytes_stored": self._bytes}


def _http_date(iso):
    return email.utils.formatdate(calendar.timegm(time.strptime(iso, "%Y-%m-%dT%H:%M:%S.000Z")), usegmt=True)


class _Pace:
    """Keeps a transfer at bytes_per_sec (none: as fast as it goes)."""

    def __init__(self, bytes_per_sec):
        self.rate = bytes_per_sec
        self._started = time.monotonic()
        self._moved = 0

    def chunk(self, limit):
        return limit if self.rate is None else max(1, min(limit, self.rate // 20))

    def moved(self, count):
        self._moved += count
        if self.rate is not None:
            wait = self._started + self._moved / self.rate - time.monotonic()
            if wait > 0:
                time.sleep(wait)


class Bucket:
    def __init__(self, storage, log):
        self._storage = storage
        # log(request, status): the storage request log that /__control/s3/requests shows.
        self._log = log
        self.faults = Faults()
        self.counters = Counters()

    def reset(self):
        self.faults.reset()
        self.counters.reset()

    @staticmethod
    def claims(request):
        return request.path.startswith(OBJECT_PATH_PREFIX)

    def handle(self, request):
        response = self._answer(request)
        self._log(request, 0 if response is DROP else response.status)
        return response

    def _answer(self, request):
        try:
            key = urllib.parse.unquote(request.path[len(OBJECT_PATH_PREFIX):], errors="strict")
        except UnicodeDecodeError:
            key = ""
        pairs = parse_query(request.raw_query)
        if not key or pairs is None:
            return error_response(400, "InvalidArgument", "malformed object path or query string")
        params = dict(pairs)
        try:
            part = int(params["partNumber"]) if "partNumber" in params else None
        except ValueError:
            part = 0
        if request.method == "PUT":
            self.counters.put_request(key)
        try:
            checks = self.faults.take(key, part, "check")
            self._storage.verify(request, pairs, force_expired="expire" in checks)
        except Refusal as refusal:
            return error_response(refusal.status, refusal.code, refusal.message, **refusal.extra)
        plan = self.faults.take(key, part, "transfer")
        if request.method == "PUT" and "uploadId" in params:
            return self._upload_part(request, key, params["uploadId"], part, plan)
        if request.method == "PUT":
            return self._put_object(request, key, plan)
        if request.method in ("GET", "HEAD"):
            return self._get(request, key, plan)
        return error_response(405, "MethodNotAllowed", "presigned URLs serve PUT, GET and HEAD")

    # Bodies in

    def _receive(self, request, plan):
        """Streams the body into a new file: (path, size, md5 hex, crc32), or None when the connection was
        cut on purpose or the client went away before the whole body arrived (the file is then removed)."""
        stream = request.stream
        cut = plan.get("cut", {}).get("after_bytes")
        pace = _Pace(plan.get("throttle", {}).get("bytes_per_sec"))
        path = self._storage.new_body_path()
        md5, crc, size = hashlib.md5(), 0, 0
        with open(path, "wb") as out:
            while True:
                want = CHUNK if cut is None else min(CHUNK, cut - size)
                chunk = stream.read(pace.chunk(want)) if want > 0 else b""
                if not chunk:
                    break
                md5.update(chunk)
                crc = crc32_update(crc, chunk)
                out.write(chunk)
                size += len(chunk)
                pace.moved(len(chunk))
        if cut is not None or not stream.complete:
            os.unlink(path)
            return None
        return path, size, md5.hexdigest(), crc

    def _accept(self, request, plan, declared_text):
        """The received body, or the answer that ends the request instead."""
        declared = None
        if declared_text is not None:
            declared = crc32_from_wire(declared_text)
            if declared is None:
                return None, error_response(400, "InvalidRequest", "Value for x-amz-checksum-crc32 header is invalid.")
        received = self._receive(request, plan)
        if received is None:
            return None, DROP
        path, _, _, crc = received
        refusal = self._held_or_failed(plan)
        if refusal is None and declared is not None and declared != crc:
            refusal = error_response(400, "BadDigest", "The CRC32 you specified did not match the calculated checksum.")
        if refusal is not None:
            os.unlink(path)
            return None, refusal
        return received, None

    @staticmethod
    def _held_or_failed(plan):
        if "hold" in plan:
            time.sleep(plan["hold"]["seconds"])
        if "status" in plan:
            status = plan["status"]["status"]
            return error_response(status, _STATUS_CODES.get(status, "InjectedFault"), f"injected HTTP {status}")
        return None

    @staticmethod
    def _stored_answer(plan, md5_hex, crc):
        headers = {"x-amz-checksum-crc32": crc32_wire(crc), "x-amz-checksum-type": "FULL_OBJECT"}
        if "no-etag" not in plan:
            headers["ETag"] = f'"{md5_hex}"'
        return Response(200, b"", None, headers)

    def _put_object(self, request, key, plan):
        received, answer = self._accept(request, plan, request.headers.get("x-amz-checksum-crc32"))
        if answer is not None:
            return answer
        path, size, md5_hex, crc = received
        content_type = request.headers.get("Content-Type") or "application/octet-stream"
        self._storage.store_object(key, path, size, md5_hex, crc, content_type)
        self.counters.stored(size)
        return self._stored_answer(plan, md5_hex, crc)

    def _upload_part(self, request, key, upload_id, part, plan):
        if part is None or not 1 <= part <= MAX_PART_NUMBER:
            return error_response(400, "InvalidArgument", f"Part number must be an integer between 1 and {MAX_PART_NUMBER}")
        if not self._storage.has_upload(upload_id, key):
            return error_response(404, "NoSuchUpload", "The specified upload does not exist.", UploadId=upload_id)
        received, answer = self._accept(request, plan, request.headers.get("x-amz-checksum-crc32"))
        if answer is not None:
            return answer
        path, size, md5_hex, crc = received
        if not self._storage.store_part(upload_id, key, part, path, size, md5_hex, crc):
            return error_response(404, "NoSuchUpload", "The specified upload does not exist.", UploadId=upload_id)
        self.counters.stored(size, upload_id)
        return self._stored_answer(plan, md5_hex, crc)

    # Bodies out

    def _get(self, request, key, plan):
        stored, files = self._storage.open_body(key)
        if stored is None:
            return error_response(404, "NoSuchKey", "The specified key does not exist.", Key=key)
        failed = self._held_or_failed(plan)
        if failed is not None or request.method == "HEAD":
            for handle, _ in files:
                handle.close()
        if failed is not None:
            return failed
        headers = {"Last-Modified": _http_date(stored.modified)}
        if "no-etag" not in plan:
            headers["ETag"] = stored.etag
        if stored.crc32 is not None and request.headers.get("x-amz-checksum-mode", "").upper() == "ENABLED":
            headers["x-amz-checksum-crc32"] = crc32_wire(stored.crc32)
            headers["x-amz-checksum-type"] = "FULL_OBJECT"
        if request.method == "HEAD":
            return Response(200, StreamBody(stored.size, None), stored.content_type, headers)
        cut = plan.get("cut", {}).get("after_bytes")
        rate = plan.get("throttle", {}).get("bytes_per_sec")

        def write(wfile):
            pace, sent = _Pace(rate), 0
            # A body-less object (seeded by size only) reads as zeros.
            sources = files if stored.segments is not None else [(None, stored.size)]
            try:
                for handle, length in sources:
                    left = length
                    while left > 0:
                        want = min(CHUNK, left) if cut is None else min(CHUNK, left, cut - sent)
                        if want <= 0:
                            return False
                        want = pace.chunk(want)
                        chunk = handle.read(want) if handle is not None else bytes(want)
                        if not chunk:
                            return False
                        wfile.write(chunk)
                        sent += len(chunk)
                        left -= len(chunk)
                        pace.moved(len(chunk))
                return cut is None
            finally:
                for handle, _ in files:
                    handle.close()

        return Response(200, StreamBody(stored.size, write), stored.content_type, headers)


class BucketControl:
    """Control calls of the bucket: faults, counters, where presigned URLs point, URLs for tests, one object."""

    def __init__(self, bucket, storage):
        self._bucket = bucket
        self._storage = storage

    def register(self, router):
        router.add("POST", CONTROL_PREFIX + "s3/fault", self.fault)
        router.add("GET", CONTROL_PREFIX + "s3/counters", self.counters)
        router.add("POST", CONTROL_PREFIX + "s3/presign", self.presign)
        router.add("POST", CONTROL_PREFIX + "s3/url", self.url)
        router.add("GET", CONTROL_PREFIX + "s3/object", self.object)
        return router

    @staticmethod
    def _body(request):
        body = request.json()
        if not isinstance(body, dict):
            raise ApiError(400, "control body must be a JSON object")
        return body

    def fault(self, request):
        body = self._body(request)
        key = body.get("key")
        if not isinstance(key, str) or not key:
            raise ApiError(400, '"key" must be a non-empty text')
        if body.get("clear") is True:
            self._bucket.faults.clear(key)
            return json_response(200, {"ok": True})
        kind = FAULT_KINDS.get(body.get("kind"))
        if kind is None:
            raise ApiError(400, f'"kind" must be one of {", ".join(FAULT_KINDS)}')
        values = {}
        for name, check in kind.fields.items():
            if name not in body:
                raise ApiError(400, f'a {body["kind"]} fault needs "{name}"')
            values[name] = check(body[name])
        count = _whole("count")(body.get("count", 1))
        part = body.get("part")
        if part is not None:
            part = _whole("part", 1)(part)
        self._bucket.faults.set(key, body["kind"], part, values, count)
        return json_response(200, {"ok": True})

    def counters(self, request):
        return json_response(200, self._bucket.counters.snapshot())

    def presign(self, request):
        body = self._body(request)
        changes = {}
        if "base" in body:
            base = body["base"]
            if base is not None and (not isinstance(base, str) or not base.startswith(("http://", "https://"))):
                raise ApiError(400, '"base" must be an http(s) URL or null')
            changes["origin"] = None if base is None else base.rstrip("/")
        if "sign_checksum" in body:
            if not isinstance(body["sign_checksum"], bool):
                raise ApiError(400, '"sign_checksum" must be true or false')
            changes["sign_checksum"] = body["sign_checksum"]
        self._storage.set_presign(**changes)
        return json_response(200, {"ok": True})

    def url(self, request):
        body = self._body(request)
        method, key = body.get("method"), body.get("key")
        headers, query = body.get("headers", {}), body.get("query", {})
        if method not in ("GET", "HEAD", "PUT") or not isinstance(key, str) or not key:
            raise ApiError(400, 'needs "method" (GET, HEAD or PUT) and a "key"')
        for name, value in (("headers", headers), ("query", query)):
            if not isinstance(value, dict) or not all(isinstance(v, str) for v in value.values()):
                raise ApiError(400, f'"{name}" must be an object of texts')
        return json_response(200, {"url": self._storage.presign(method, key, headers=headers, **query)})

    def object(self, request):
        key = request.query_value("key")
        info = self._storage.info(key) if key else None
        if info is None:
            raise ApiError(404, f"no object {key}")
        return json_response(200, info)
