"""The realtime side of the service: the subscriber token (POST /realtime/mercure-token), a Mercure-style hub that
streams server-sent events, the job feed (GET /jobs/updates, GET /jobs/active), and the control calls through which
tests publish updates and misbehave the hub (drops, silences, refusals, raw bytes).

Every published update takes the next global sequence number; the feed and the snapshot are read from the same
record, so a test can compare the client's state with `latest` at any time.
"""

import base64
import hashlib
import hmac
import json
import queue
import secrets
import threading
import time

from .httpd import CONTROL_PREFIX, ApiError, Response, data_response, json_response
from .s3 import API_PREFIX, authenticated_user

HUB_PATH = "/.well-known/mercure"
# A page of /jobs/updates holds at most this many events; the client reads the rest on its next poll.
FEED_PAGE = 500
_TERMINAL = ("complete", "finish", "fail", "cancel", "error")
_DEFAULT_HUB = {"heartbeat": 15.0, "cut_after": 600.0, "token_ttl": 3600, "answer": "stream", "status": 503,
                "hub_url": None}


def _b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def _b64url_decode(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def _terminal(status):
    status = (status or "").lower()
    return status == "done" or any(word in status for word in _TERMINAL)


class OpenStreamBody:
    """An answer body of unknown length: the head goes out without Content-Length and the connection closes when
    `write(sink)` returns (the event stream)."""

    open_ended = True

    def __init__(self, write):
        self.write = write


class _Stream:
    """One open hub connection."""

    def __init__(self, number, user_id, topics):
        self.number = number
        self.user_id = user_id
        self.topics = topics
        self.opened_at = time.time()
        self.sent = 0
        self.last_event_id = None
        self.items = queue.Queue()


class Realtime:
    def __init__(self, farm):
        self._farm = farm
        self._secret = secrets.token_bytes(32)
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._seq = 0
            self._feed = []  # (seq, user_id, data)
            self._latest = {}  # job_id -> data with the highest seq published
            self._history = []  # (id, topic, name, data) of every hub event
            self._hub = dict(_DEFAULT_HUB)
            self._raw = []  # scripts for the next hub connections
            streams = getattr(self, "_streams", {})
            self._streams = {}
            self._stream_numbers = 0
            self._tokens_minted = 0
            self._not_modified = 0
        for stream in streams.values():
            stream.items.put(("drop", None))

    # ---- routes ----

    def register(self, router):
        router.add("POST", API_PREFIX + "/realtime/mercure-token", self.mint_token)
        router.add("GET", API_PREFIX + "/jobs/updates", self.updates)
        router.add("GET", API_PREFIX + "/jobs/active", self.active)
        router.add("GET", HUB_PATH, self.subscribe)
        return router

    def register_control(self, router):
        router.add("POST", CONTROL_PREFIX + "realtime/publish", self.publish)
        router.add("POST", CONTROL_PREFIX + "realtime/drop", self.drop)
        router.add("POST", CONTROL_PREFIX + "realtime/hub", self.set_hub)
        router.add("POST", CONTROL_PREFIX + "realtime/raw", self.set_raw)
        router.add("GET", CONTROL_PREFIX + "realtime/streams", self.streams)
        router.add("GET", CONTROL_PREFIX + "realtime/latest", self.latest)
        return router

    def topic_of(self, user_id):
        return f"https://velmora.farm/users/{user_id}/jobs"

    # ---- the token ----

    def _jwt(self, claims):
        header = _b64url(json.dumps({"alg": "HS256", "typ": "JWT"}).encode())
        payload = _b64url(json.dumps(claims).encode())
        signature = hmac.new(self._secret, f"{header}.{payload}".encode(), hashlib.sha256).digest()
        return f"{header}.{payload}.{_b64url(signature)}"

    def _claims(self, token):
        """The claims of a token this double signed and that has not expired, else None."""
        parts = token.split(".")
        if len(parts) != 3:
            return None
        expected = hmac.new(self._secret, f"{parts[0]}.{parts[1]}".encode(), hashlib.sha256).digest()
        try:
            if not hmac.compare_digest(expected, _b64url_decode(parts[2])):
                return None
            claims = json.loads(_b64url_decode(parts[1]))
        except (ValueError, TypeError):
            return None
        if not isinstance(claims, dict) or claims.get("exp", 0) < time.time():
            return None
        return claims

    def mint_token(self, request):
        user = authenticated_user(self._farm, request)
        with self._lock:
            ttl = self._hub["token_ttl"]
            hub_url = self._hub["hub_url"] or self._farm.base_url + HUB_PATH
            self._tokens_minted += 1
        exp = int(time.time()) + int(ttl)
        topic = self.topic_of(user.id)
        token = self._jwt({"mercure": {"subscribe": [topic]}, "sub": str(user.id), "exp": exp})
        return data_response({"token": token, "hub_url": hub_url, "topic": topic, "exp": exp})

    # ---- the feed ----

    def updates(self, request):
        user = authenticated_user(self._farm, request)
        try:
            since = int(request.query_value("since_seq") or 0)
        except ValueError:
            raise ApiError(422, "since_seq must be a whole number") from None
        with self._lock:
            entries = [(seq, data) for seq, uid, data in self._feed if uid == user.id and seq > since]
            last_seq = self._seq
        page = entries[:FEED_PAGE]
        if len(entries) > FEED_PAGE:
            last_seq = page[-1][0]
        body = json.dumps({"data": {"events": [data for _, data in page], "last_seq": last_seq}}).encode()
        etag = '"' + hashlib.sha256(body).hexdigest()[:32] + '"'
        if request.headers.get("If-None-Match") == etag:
            with self._lock:
                self._not_modified += 1
            return Response(304, b"", content_type=None, headers={"ETag": etag})
        return Response(200, body, headers={"ETag": etag})

    def active(self, request):
        user = authenticated_user(self._farm, request)
        with self._lock:
            jobs = [dict(data) for data in self._latest.values()
                    if data.get("user_id") == user.id and not _terminal(data.get("status"))]
            last_seq = self._seq
        jobs.sort(key=lambda data: data["job_id"])
        return data_response({"jobs": jobs, "last_seq": last_seq})

    # ---- the hub ----

    def subscribe(self, request):
        token = request.bearer_token()
        claims = self._claims(token) if token else None
        topics = request.query.get("topic", [])
        if claims is None or not topics:
            raise ApiError(401, "invalid or expired subscriber token")
        allowed = claims.get("mercure", {}).get("subscribe", [])
        if "*" not in allowed and any(topic not in allowed for topic in topics):
            raise ApiError(401, "the subscriber token does not cover the topic")
        with self._lock:
            hub = dict(self._hub)
            raw = self._raw.pop(0) if self._raw else None
        if raw is not None:
            return Response(200, OpenStreamBody(lambda sink: self._write_raw(sink, raw)),
                            content_type="text/event-stream")
        answer = hub["answer"]
        if answer == "close":
            return Response(200, b"", content_type="text/event-stream")
        if answer == "status":
            raise ApiError(hub["status"], "hub refused")
        if answer == "html":
            return Response(200, b"<html><body>proxy login</body></html>", content_type="text/html")
        user_id = int(claims.get("sub", 0))
        with self._lock:
            self._stream_numbers += 1
            stream = _Stream(self._stream_numbers, user_id, topics)
            last_id = request.headers.get("Last-Event-ID")
            replay = []
            if last_id is not None:
                ids = [entry[0] for entry in self._history]
                if last_id in ids:
                    replay = self._history[ids.index(last_id) + 1:]
            for entry in replay:
                if self._matches(stream, entry[1]):
                    stream.items.put(("event", self._frame(*entry)))
            self._streams[stream.number] = stream
        headers = {"Cache-Control": "no-cache"}
        if last_id is not None:
            headers["Last-Event-ID"] = last_id
        return Response(200, OpenStreamBody(lambda sink: self._serve(sink, stream, hub, answer == "silence")),
                        content_type="text/event-stream", headers=headers)

    @staticmethod
    def _matches(stream, topic):
        return "*" in stream.topics or topic in stream.topics

    @staticmethod
    def _frame(event_id, topic, name, data):
        text = f"id: {event_id}\n"
        if name:
            text += f"event: {name}\n"
        for line in json.dumps(data).split("\n"):
            text += f"data: {line}\n"
        return (text + "\n").encode("utf-8")

    def _serve(self, sink, stream, hub, silent):
        deadline = stream.opened_at + hub["cut_after"]
        beat = hub["heartbeat"]
        next_beat = time.time() + beat
        cut_at = None  # bytes still allowed once a drop asked to cut mid-way
        try:
            while True:
                now = time.time()
                if now >= deadline:
                    return
                wait = deadline - now
                if not silent and beat > 0:
                    wait = min(wait, max(0.0, next_beat - now))
                try:
                    kind, value = stream.items.get(timeout=wait)
                except queue.Empty:
                    if not silent and beat > 0 and time.time() >= next_beat:
                        data = b":\n"
                        sink.write(data)
                        stream.sent += len(data)
                        next_beat = time.time() + beat
                    continue
                if kind == "drop":
                    if value is None:
                        return
                    cut_at = value
                    continue
                if silent:
                    continue
                data = value
                if cut_at is not None:
                    sink.write(data[:cut_at])
                    return
                sink.write(data)
                stream.sent += len(data)
                next_beat = time.time() + beat
        except OSError:
            return
        finally:
            with self._lock:
                self._streams.pop(stream.number, None)

    @staticmethod
    def _write_raw(sink, script):
        try:
            for chunk in script["chunks"]:
                if chunk.get("delay"):
                    time.sleep(chunk["delay"])
                if "b64" in chunk:
                    sink.write(base64.b64decode(chunk["b64"]))
                else:
                    sink.write(chunk.get("data", "").encode("utf-8"))
            if script.get("then") == "silence":
                time.sleep(script.get("silence", 60))
        except OSError:
            pass

    # ---- control ----

    @staticmethod
    def _body(request):
        body = request.json()
        if body is None:
            return {}
        if not isinstance(body, dict):
            raise ApiError(400, "control body must be a JSON object")
        return body

    def publish(self, request):
        body = self._body(request)
        data = body.get("data")
        if not isinstance(data, dict):
            raise ApiError(400, '"data" must be an object')
        to = body.get("to", "both")
        if to not in ("both", "hub", "feed"):
            raise ApiError(400, '"to" must be both, hub or feed')
        name = body.get("name")
        with self._lock:
            user_id = body.get("user")
            if user_id is None:
                user_id = data.get("user_id", 42)
            data = dict(data)
            data.setdefault("user_id", user_id)
            self._seq += 1
            feed_seq = self._seq
            if "seq" not in data:
                data["seq"] = feed_seq
            job_id = data.get("job_id")
            if isinstance(job_id, int) and isinstance(data["seq"], int):
                known = self._latest.get(job_id)
                if known is None or data["seq"] > known["seq"]:
                    self._latest[job_id] = dict(data)
            if to in ("both", "feed") and job_id is not None:
                self._feed.append((feed_seq, user_id, dict(data)))
            if to in ("both", "hub"):
                topic = self.topic_of(user_id)
                entry = (str(feed_seq), topic, name, dict(data))
                self._history.append(entry)
                frame = self._frame(*entry)
                for stream in self._streams.values():
                    if self._matches(stream, topic):
                        stream.items.put(("event", frame))
        return json_response(200, {"seq": data["seq"]})

    def drop(self, request):
        body = self._body(request)
        after = body.get("after_bytes")
        with self._lock:
            streams = list(self._streams.values())
        for stream in streams:
            stream.items.put(("drop", after))
        return json_response(200, {"dropped": len(streams)})

    def set_hub(self, request):
        body = self._body(request)
        with self._lock:
            for name in ("heartbeat", "cut_after", "token_ttl", "answer", "status", "hub_url"):
                if name in body:
                    self._hub[name] = body[name]
            if self._hub["answer"] not in ("stream", "close", "silence", "status", "html"):
                self._hub["answer"] = "stream"
                raise ApiError(400, '"answer" must be stream, close, silence, status or html')
        return json_response(200, {"ok": True})

    def set_raw(self, request):
        body = self._body(request)
        chunks = body.get("chunks")
        if not isinstance(chunks, list):
            raise ApiError(400, '"chunks" must be a list of {data or b64, delay?}')
        with self._lock:
            self._raw.append({"chunks": chunks, "then": body.get("then", "close"),
                              "silence": body.get("silence", 60)})
        return json_response(200, {"ok": True})

    def streams(self, request):
        with self._lock:
            listed = [{"number": s.number, "user_id": s.user_id, "topics": s.topics, "sent": s.sent}
                      for s in self._streams.values()]
            minted, not_modified = self._tokens_minted, self._not_modified
        return json_response(200, {"streams": listed, "tokens": minted, "not_modified": not_modified})

    def latest(self, request):
        with self._lock:
            jobs = {str(job_id): data for job_id, data in self._latest.items()}
            seq = self._seq
        return json_response(200, {"jobs": jobs, "seq": seq})
