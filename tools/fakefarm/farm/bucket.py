"""The storage's answer to presigned URLs: PUT object, UploadPart, HEAD and GET on `/storage/velmora-spaces/{key}`,
each checked against the signature the service put in the URL (presign.py), with bodies streamed in from the socket
and out by sendfile. GET and HEAD honour Range, If-Range and If-Match as the storage does.

Tests steer it per key with faults (one table, `FAULT_KINDS`, so new kinds are one entry each) and read its counters
and its log of GETs and HEADs.
"""

import base64
import binascii
import calendar
import collections
import dataclasses
import email.utils
import hashlib
import os
import re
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
# throttle (move the body at bytes_per_sec), flip (GET: the object's byte at_byte sent inverted; PUT: the body's
# byte at_byte taken inverted, as a body corrupted on its way, so that its checksum no longer holds); on GET only:
# stall (pause seconds once after_bytes of the body went out), long (extra_bytes more body than asked for); on GET
# and HEAD:
# replace (the object gets new bytes and a new ETag; this answer still shows the old one); on ranged GETs: shift (the
# range `by` bytes later is answered instead of the one asked for, cut at the object's end, its Content-Range naming
# what is sent, as a storage that answers another range).
FAULT_KINDS = {
    "cut": FaultKind("transfer", {"after_bytes": _whole("after_bytes")}),
    "status": FaultKind("transfer", {"status": _http_status}),
    "expire": FaultKind("check", {}),
    "hold": FaultKind("transfer", {"seconds": _seconds}),
    "no-etag": FaultKind("transfer", {}),
    "throttle": FaultKind("transfer", {"bytes_per_sec": _whole("bytes_per_sec", 1)}),
    "stall": FaultKind("transfer", {"after_bytes": _whole("after_bytes"), "seconds": _seconds}),
    "long": FaultKind("transfer", {"extra_bytes": _whole("extra_bytes", 1)}),
    "flip": FaultKind("transfer", {"at_byte": _whole("at_byte")}),
    "replace": FaultKind("transfer", {}),
    "shift": FaultKind("transfer", {"by": _whole("by", 1)}),
}
FAULT_METHODS = ("GET", "HEAD", "PUT")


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
            self._faults = {}  # key -> {(kind, part or None, method or None): _Fault}

    def set(self, key, kind, part, values, count, method=None):
        with self._lock:
            self._faults.setdefault(key, {})[(kind, part, method)] = _Fault(values, count or None)

    def clear(self, key):
        with self._lock:
            self._faults.pop(key, None)

    def take(self, key, part, phase, method):
        """{kind: values} of the faults of this phase that apply to the request; each use counts down."""
        plan = {}
        with self._lock:
            faults = self._faults.get(key, {})
            for (kind, only_part, only_method), fault in list(faults.items()):
                if FAULT_KINDS[kind].phase != phase or (only_part is not None and only_part != part) or (
                        only_method is not None and only_method != method):
                    continue
                plan[kind] = fault.values
                if fault.remaining is not None:
                    fault.remaining -= 1
                    if fault.remaining <= 0:
                        del faults[(kind, only_part, only_method)]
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
        self.gets = GetLog()

    def reset(self):
        self.faults.reset()
        self.counters.reset()
        self.gets.reset()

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
            checks = self.faults.take(key, part, "check", request.method)
            self._storage.verify(request, pairs, force_expired="expire" in checks)
        except Refusal as refusal:
            return error_response(refusal.status, refusal.code, refusal.message, **refusal.extra)
        plan = self.faults.take(key, part, "transfer", request.method)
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
        flip = plan.get("flip", {}).get("at_byte")
        pace = _Pace(plan.get("throttle", {}).get("bytes_per_sec"))
        path = self._storage.new_body_path()
        md5, crc, size = hashlib.md5(), 0, 0
        with open(path, "wb") as out:
            while True:
                want = CHUNK if cut is None else min(CHUNK, cut - size)
                chunk = stream.read(pace.chunk(want)) if want > 0 else b""
                if not chunk:
                    break
                if flip is not None and size <= flip < size + len(chunk):
                    at = flip - size
                    chunk = chunk[:at] + bytes([chunk[at] ^ 0xFF]) + chunk[at + 1:]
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
        # The checksum comes as a header, or signed into the URL's query (the sidecar signing puts it there).
        declared = request.headers.get("x-amz-checksum-crc32")
        if declared is None:
            declared = dict(parse_query(request.raw_query) or []).get("x-amz-checksum-crc32")
        received, answer = self._accept(request, plan, declared)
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
        entry = self.gets.begin(request, key)
        try:
            response = self._get_answer(request, key, plan, entry)
            if "replace" in plan:
                # Done before the answer goes out, so that the client's next request surely finds the new object;
                # this answer was built from the old one and holds its files open.
                self._storage.replace_body(key)
        except BaseException:
            self.gets.end(entry)
            raise
        entry["status"] = response.status
        response.after = lambda: self.gets.end(entry)
        return response

    def _get_answer(self, request, key, plan, entry):
        stored, files = self._storage.open_body(key)
        keep_files = False
        try:
            if stored is None:
                return error_response(404, "NoSuchKey", "The specified key does not exist.", Key=key)
            failed = self._held_or_failed(plan)
            if failed is not None:
                return failed
            size, etag = stored.size, stored.etag
            if_match = request.headers.get("If-Match")
            if if_match is not None and if_match.strip() != "*" and etag not in (
                    tag.strip() for tag in if_match.split(",")):
                return error_response(412, "PreconditionFailed",
                                      "At least one of the pre-conditions you specified did not hold",
                                      Condition="If-Match")
            span = None
            range_text, if_range = request.headers.get("Range"), request.headers.get("If-Range")
            # Under If-Range a range holds only for the very same object (a strong ETag match); for another one
            # the whole object comes back, so the client never splices two versions.
            if range_text is not None and (if_range is None or if_range.strip() == etag):
                span = _parse_range(range_text, size)
            if span and span is not _UNSATISFIABLE and "shift" in plan:
                by = plan["shift"]["by"]
                span = (min(span[0] + by, size - 1), min(span[1] + by, size - 1))
            if span is _UNSATISFIABLE:
                answer = error_response(416, "InvalidRange", "The requested range is not satisfiable",
                                        RangeRequested=range_text, ActualObjectSize=size)
                answer.headers["Content-Range"] = f"bytes */{size}"
                return answer
            headers = {"Last-Modified": _http_date(stored.modified), "Accept-Ranges": "bytes"}
            if "no-etag" not in plan:
                headers["ETag"] = etag
            start, length = (span[0], span[1] - span[0] + 1) if span else (0, size)
            if span:
                headers["Content-Range"] = f"bytes {span[0]}-{span[1]}/{size}"
            elif request.headers.get("x-amz-checksum-mode", "").upper() == "ENABLED":
                # The whole-object checksum describes whole answers only; a range gets none.
                headers.update(stored.checksum_headers())
            status = 206 if span else 200
            if request.method == "HEAD":
                return Response(status, StreamBody(length, None), stored.content_type, headers)
            extra = plan.get("long", {}).get("extra_bytes", 0)
            body = _BodySource(stored, files, start, length)
            keep_files = True
            return Response(status, StreamBody(length + extra, lambda sink: self._send_body(sink, body, plan, entry)),
                            stored.content_type, headers)
        finally:
            if not keep_files:
                for handle, _ in files:
                    handle.close()

    @staticmethod
    def _send_body(sink, body, plan, entry):
        """Sends the body with the plan's faults; False when it was cut on purpose."""
        extra = plan.get("long", {}).get("extra_bytes", 0)
        total = body.length + extra
        cut = plan.get("cut", {}).get("after_bytes")
        flip = plan.get("flip", {}).get("at_byte")
        pace = _Pace(plan.get("throttle", {}).get("bytes_per_sec"))
        # Positions in the body where something happens, in order: (position, what, value).
        events = []
        if cut is not None and cut < total:
            events.append((cut, "cut", None))
        if "stall" in plan and plan["stall"]["after_bytes"] < total:
            events.append((plan["stall"]["after_bytes"], "stall", plan["stall"]["seconds"]))
        flip = plan.get("flip", {}).get("at_byte")
        if flip is not None and body.start <= flip < body.start + body.length:
            events.append((flip - body.start, "flip", None))
        events.sort(key=lambda event: (event[0], event[1] != "stall"))
        events.append((total, "end", None))
        try:
            position = 0
            for at, what, value in events:
                while position < at:
                    count = pace.chunk(min(at - position, body.STEP))
                    if position < body.length:
                        sent = body.send(sink, position, min(count, body.length - position))
                        if sent == 0:
                            return False  # the body file ended early: never announce bytes we cannot send
                    else:
                        sent = min(count, total - position)
                        sink.write(b"\xa5" * sent)  # an over-long body goes on with bytes of no object
                    position += sent
                    entry["sent"] = position
                    pace.moved(sent)
                if what == "cut":
                    return False
                if what == "stall":
                    time.sleep(value)
                elif what == "flip":
                    sink.write(bytes([body.byte_at(position) ^ 0xFF]))
                    position += 1
                    entry["sent"] = position
            entry["complete"] = True
            return cut is None
        finally:
            body.close()


_UNSATISFIABLE = object()
_RANGE = re.compile(r"bytes=([0-9]*)-([0-9]*)")


def _parse_range(text, size):
    """(first, last) byte of a single-range Range header, `_UNSATISFIABLE`, or None when the header is not one the
    storage honours (the whole object is then sent, as for no header)."""
    match = _RANGE.fullmatch(text.strip())
    if match is None or match.group(1) == match.group(2) == "":
        return None
    if match.group(1) == "":
        suffix = int(match.group(2))
        return (max(0, size - suffix), size - 1) if suffix > 0 and size > 0 else _UNSATISFIABLE
    first = int(match.group(1))
    if match.group(2) and int(match.group(2)) < first:
        return None
    if first >= size:
        return _UNSATISFIABLE
    return first, min(int(match.group(2)) if match.group(2) else size - 1, size - 1)


class _BodySource:
    """`length` bytes of an object from `start`, over its body files (zeros for an object without a body)."""

    STEP = 8 << 20

    def __init__(self, stored, files, start, length):
        self.start, self.length = start, length
        self._files = files
        self._pieces = []  # (open file or None, offset in it, body position where it starts, length)
        if stored.segments is None:
            self._pieces.append((None, start, 0, length))
            return
        at, position = 0, 0
        for handle, size in files:
            first, last = max(start, at), min(start + length, at + size)
            if first < last:
                self._pieces.append((handle, first - at, position, last - first))
                position += last - first
            at += size

    def send(self, sink, position, count):
        """Sends up to `count` bytes from `position`; answers how many went out (0: the file ended early)."""
        for handle, offset, begins, size in self._pieces:
            if begins <= position < begins + size:
                count = min(count, begins + size - position)
                if handle is None:
                    sink.write(bytes(count))
                    return count
                return sink.sendfile(handle.fileno(), offset + position - begins, count)
        return 0

    def byte_at(self, position):
        for handle, offset, begins, size in self._pieces:
            if begins <= position < begins + size:
                if handle is None:
                    return 0
                data = os.pread(handle.fileno(), 1, offset + position - begins)
                return data[0] if data else 0
        return 0

    def close(self):
        for handle, _ in self._files:
            handle.close()


class GetLog:
    """Every GET and HEAD that passed the signature check, in arrival order, with what it asked and what it got;
    and how many GETs were open at once (from arrival to the end of the body), overall and per key."""

    def __init__(self):
        self._lock = threading.Lock()
        self._generation = 0
        self.reset()

    def reset(self):
        with self._lock:
            # A GET answered before a reset can close its books after it: its end belongs to the old log.
            self._generation += 1
            self._entries = []
            self._open = collections.Counter()
            self._peak = 0
            self._peak_per_key = collections.Counter()

    def begin(self, request, key):
        entry = {"method": request.method, "key": key, "range": request.headers.get("Range"),
                 "if_range": request.headers.get("If-Range"), "if_match": request.headers.get("If-Match"),
                 "checksum_mode": request.headers.get("x-amz-checksum-mode"), "status": None, "sent": 0,
                 "complete": False}
        with self._lock:
            entry["generation"] = self._generation
            self._entries.append(entry)
            if request.method == "GET":
                self._open[key] += 1
                self._peak = max(self._peak, sum(self._open.values()))
                self._peak_per_key[key] = max(self._peak_per_key[key], self._open[key])
        return entry

    def end(self, entry):
        with self._lock:
            if entry["method"] == "GET" and entry["generation"] == self._generation:
                self._open[entry["key"]] -= 1

    def snapshot(self):
        with self._lock:
            return {"requests": [{k: v for k, v in entry.items() if k != "generation"} for entry in self._entries], "open": sum(self._open.values()),
                    "peak_open": self._peak, "peak_open_per_key": dict(self._peak_per_key)}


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
        router.add("POST", CONTROL_PREFIX + "s3/object", self.put_object)
        router.add("GET", CONTROL_PREFIX + "s3/gets", self.gets)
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
        method = body.get("method")
        if method is not None and method not in FAULT_METHODS:
            raise ApiError(400, f'"method" must be one of {", ".join(FAULT_METHODS)}')
        self._bucket.faults.set(key, body["kind"], part, values, count, method)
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
        for name in ("sign_checksum", "sign_checksum_mode"):
            if name in body:
                if not isinstance(body[name], bool):
                    raise ApiError(400, f'"{name}" must be true or false')
                changes[name] = body[name]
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

    def put_object(self, request):
        """Stores an object for downloads from `data` (Base64), a local `path` or `size` bytes of `seed`."""
        body = self._body(request)
        key = body.get("key")
        if not isinstance(key, str) or not key:
            raise ApiError(400, '"key" must be a non-empty text')
        sources = [name for name in ("data", "path", "seed") if name in body]
        if len(sources) != 1:
            raise ApiError(400, 'give exactly one of "data" (Base64), "path" or "seed" with "size"')
        options = {}
        for name in ("checksum", "content_type", "etag"):
            if name in body:
                if not isinstance(body[name], str) or not body[name]:
                    raise ApiError(400, f'"{name}" must be a non-empty text')
                options[name] = body[name]
        if "data" in body:
            try:
                options["data"] = base64.b64decode(body["data"], validate=True)
            except (binascii.Error, TypeError, ValueError):
                raise ApiError(400, '"data" must be Base64') from None
        elif "path" in body:
            if not isinstance(body["path"], str) or not os.path.isfile(body["path"]):
                raise ApiError(400, '"path" must name a readable file')
            options["path"] = body["path"]
        else:
            options["seed"] = _whole("seed")(body["seed"])
            options["size"] = _whole("size")(body.get("size"))
        try:
            return json_response(200, self._storage.put_body(key, **options))
        except (ValueError, OSError) as error:
            raise ApiError(400, str(error)) from None

    def gets(self, request):
        return json_response(200, self._bucket.gets.snapshot())
