"""The control API under /__control/ through which tests read and steer the double.
Every call is documented in README.md; answers are plain JSON, not the service's envelope.
"""

from .httpd import CONTROL_PREFIX, ApiError, json_response
from .state import Fault, LeaseLocked

_OK = {"ok": True}


def _object(request):
    body = request.json()
    if body is None:
        return {}
    if not isinstance(body, dict):
        raise ApiError(400, "control body must be a JSON object")
    return body


def _endpoint(body):
    method, path = body.get("method"), body.get("path")
    if not isinstance(method, str) or not method or not isinstance(path, str) or not path.startswith("/"):
        raise ApiError(400, 'needs "method" and a "path" starting with "/"')
    return f"{method.upper()} {path.split('?', 1)[0]}"


def _whole(body, name, default, low=0):
    value = body.get(name, default)
    if isinstance(value, bool) or not isinstance(value, int) or value < low:
        raise ApiError(400, f'"{name}" must be a whole number of at least {low}')
    return value


def _seconds(body, name):
    value = body.get(name)
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise ApiError(400, f'"{name}" must be a number of seconds')
    return value


class Control:
    def __init__(self, farm, traffic):
        self._farm = farm
        self._traffic = traffic

    def register(self, router):
        routes = [
            ("GET", "calls", self.calls),
            ("POST", "fail", self.fail),
            ("POST", "delay", self.delay),
            ("POST", "hold", self.hold),
            ("POST", "release", self.release),
            ("GET", "held", self.held),
            ("GET", "sign-ins", self.sign_ins),
            ("POST", "expire-tokens", self.expire_tokens),
            ("POST", "date-offset", self.date_offset),
            ("POST", "lease-clock", self.lease_clock),
            ("GET", "leases", self.leases),
            ("POST", "leases", self.take_lease),
            ("GET", "commits", self.commits),
            ("POST", "plugins", self.plugins),
            ("POST", "software", self.software),
            ("POST", "reset", self.reset),
            ("GET", "echo", self.echo),
            ("POST", "echo", self.echo),
        ]
        for method, name, handler in routes:
            router.add(method, CONTROL_PREFIX + name, handler)
        return router

    def calls(self, request):
        return json_response(200, self._traffic.calls())

    def fail(self, request):
        body = _object(request)
        endpoint = _endpoint(body)
        status = _whole(body, "status", None)
        if status != 0 and not 100 <= status <= 599:
            raise ApiError(400, '"status" must be 0 (drop the connection) or an HTTP status')
        retry_after = body.get("retry_after")
        if retry_after is not None and not isinstance(retry_after, (int, str)):
            raise ApiError(400, '"retry_after" must be a number or a text')
        headers = body.get("headers")
        if headers is not None and (
            not isinstance(headers, dict) or not all(isinstance(v, str) for v in headers.values())
        ):
            raise ApiError(400, '"headers" must be an object of texts')
        raw = body.get("raw")
        if raw is not None and not isinstance(raw, str):
            raise ApiError(400, '"raw" must be a text')
        content_type = body.get("content_type", "text/html; charset=utf-8")
        if not isinstance(content_type, str):
            raise ApiError(400, '"content_type" must be a text')
        cut_body = body.get("cut_body", False)
        if not isinstance(cut_body, bool):
            raise ApiError(400, '"cut_body" must be true or false')
        if cut_body and status == 0:
            raise ApiError(400, '"cut_body" needs an answer to cut, not status 0')
        fault = Fault(
            status, _whole(body, "count", 1), retry_after, body.get("body"), headers, raw, content_type, cut_body
        )
        self._traffic.set_fault(endpoint, fault)
        return json_response(200, _OK)

    def plugins(self, request):
        body = _object(request)
        for dcc, answer in body.items():
            if answer is not None and not isinstance(answer, dict):
                raise ApiError(400, f'"{dcc}": a registry body (an object) or null')
        self._farm.set_plugins(body)
        return json_response(200, _OK)

    def software(self, request):
        body = _object(request)
        for dcc, answer in body.items():
            if answer is not None and not isinstance(answer, dict):
                raise ApiError(400, f'"{dcc}": a software list body (an object) or null')
        self._farm.set_software(body)
        return json_response(200, _OK)

    def delay(self, request):
        body = _object(request)
        endpoint = _endpoint(body)
        seconds = _seconds(body, "seconds")
        count = None if body.get("count") is None else _whole(body, "count", None)
        self._traffic.set_delay(endpoint, seconds, count)
        return json_response(200, _OK)

    def hold(self, request):
        body = _object(request)
        self._traffic.set_hold(_endpoint(body), _whole(body, "count", 1))
        return json_response(200, _OK)

    def release(self, request):
        self._traffic.release(_endpoint(_object(request)))
        return json_response(200, _OK)

    def held(self, request):
        return json_response(200, self._traffic.held())

    def sign_ins(self, request):
        return json_response(200, self._farm.sign_ins())

    def expire_tokens(self, request):
        body = _object(request)
        refresh = body.get("refresh", False)
        if not isinstance(refresh, bool):
            raise ApiError(400, '"refresh" must be true or false')
        self._farm.expire_tokens(refresh)
        return json_response(200, _OK)

    def date_offset(self, request):
        body = _object(request)
        self._traffic.set_date_offset(_seconds(body, "seconds"))
        return json_response(200, _OK)

    def lease_clock(self, request):
        """Moves the project leases' clock `seconds` ahead of real time (their TTL runs out without waiting)."""
        self._farm.set_lease_clock_offset(_seconds(_object(request), "seconds"))
        return json_response(200, _OK)

    def leases(self, request):
        return json_response(200, self._farm.leases())

    def take_lease(self, request):
        """Another client takes the project's lease, as its multipart create would: {prefix, token?} -> {token}."""
        body = _object(request)
        prefix, token = body.get("prefix"), body.get("token")
        if not isinstance(prefix, str) or not prefix or (token is not None and not isinstance(token, str)):
            raise ApiError(400, 'needs a "prefix" text and an optional "token" text')
        try:
            return json_response(200, {"token": self._farm.take_lease(prefix, token)})
        except LeaseLocked:
            raise ApiError(409, "project-locked: the project's lease is held by another token") from None

    def commits(self, request):
        return json_response(200, self._farm.commits())

    def echo(self, request):
        """The request as received, so tests can see which headers reached the server (after a redirect)."""
        return json_response(
            200,
            {
                "method": request.method,
                "path": request.path,
                "query": request.query,
                "headers": dict(request.headers.items()),
                "body": request.body.decode("utf-8", "replace"),
            },
        )

    def reset(self, request):
        self._farm.reset()
        self._traffic.reset()
        return json_response(200, _OK)
