"""HTTP plumbing of the double: requests in, JSON answers out, routing, and the traffic hooks
(call counts, held answers, injected delays and failures, the skewed Date header) that the control API drives.

Nothing here knows a route of the service; api.py and control.py register theirs on a Router.
"""

import email.utils
import http.server
import json
import os
import re
import socket
import ssl
import sys
import time
import traceback
import urllib.parse

CONTROL_PREFIX = "/__control/"


class Request:
    """One request as the routes see it. The body is read whole before routing, except on the paths whose
    routes stream it (object bodies of hundreds of MiB): those get `stream` and an empty `body`."""

    def __init__(self, method, path, query, headers, body, raw_query="", stream=None):
        self.method = method
        self.path = path
        self.query = query
        # The query exactly as it arrived (signature checks must see the client's own encoding).
        self.raw_query = raw_query
        self.headers = headers
        self.body = body
        self.stream = stream
        self.params = {}
        # Whether it came over the TLS listener.
        self.tls = False

    def json(self):
        if not self.body:
            return None
        try:
            return json.loads(self.body)
        except ValueError:
            raise ApiError(400, "request body is not JSON") from None

    def query_value(self, name):
        values = self.query.get(name)
        return values[0] if values else None

    def bearer_token(self):
        value = self.headers.get("Authorization", "")
        scheme, _, token = value.partition(" ")
        if scheme.lower() != "bearer" or not token.strip():
            return None
        return token.strip()


class Response:
    """`body` is bytes, or a `StreamBody` written piece by piece after the headers. `after`, when set, runs once
    the answer was written or given up (the client went away), whatever happened."""

    def __init__(self, status, body=b"", content_type="application/json", headers=None, cut_body=False,
                 after=None):
        self.status = status
        self.body = body
        self.content_type = content_type
        self.headers = dict(headers or {})
        # The head promises the whole body, but the connection closes after half of it.
        self.cut_body = cut_body
        self.after = after


class StreamBody:
    """An answer body of `length` bytes that `write(sink)` sends; when it returns False the body was cut
    short on purpose and the connection is closed."""

    def __init__(self, length, write):
        self.length = length
        self.write = write


class Sink:
    """Where a streamed body goes: bytes written as given, or file ranges the kernel copies to the socket
    (sendfile), so that object bodies of GiBs never pass through Python's buffers."""

    def __init__(self, wfile, connection):
        self._wfile = wfile
        self._connection = connection

    def write(self, data):
        self._wfile.write(data)

    def sendfile(self, fd, offset, count):
        """Sends `count` bytes of the file from `offset`; answers the bytes sent, fewer only when the file
        ended early."""
        self._wfile.flush()
        sent = 0
        if isinstance(self._connection, ssl.SSLSocket):
            # The kernel would send the file's bytes past the encryption: they go through the TLS layer instead.
            while sent < count:
                data = os.pread(fd, min(count - sent, 1 << 20), offset + sent)
                if not data:
                    break
                self._connection.sendall(data)
                sent += len(data)
            return sent
        while sent < count:
            n = os.sendfile(self._connection.fileno(), fd, offset + sent, count - sent)
            if n == 0:
                break
            sent += n
        return sent


class BodyReader:
    """The request body of Content-Length bytes, read on demand. A peer that hangs up early shows as a short
    read (`complete` stays False) rather than an exception."""

    def __init__(self, rfile, length):
        self._rfile = rfile
        self.length = length
        self.consumed = 0
        self.broken = False

    @property
    def complete(self):
        return self.consumed == self.length

    def read(self, size):
        """Up to `size` bytes; b"" at the end of the body or when the peer went away."""
        size = min(size, self.length - self.consumed)
        if size <= 0 or self.broken:
            return b""
        try:
            chunk = self._rfile.read(size)
        except (OSError, ValueError):
            chunk = b""
        if not chunk:
            self.broken = True
        self.consumed += len(chunk)
        return chunk

    def drain(self):
        while self.read(1 << 20):
            pass


# Answer marker: close the connection without writing a single byte.
DROP = object()


def json_response(status, value, headers=None):
    body = json.dumps(value, ensure_ascii=False).encode("utf-8")
    return Response(status, body, headers=headers)


def data_response(value, status=200):
    """The service's success envelope."""
    return json_response(status, {"data": value})


class ApiError(Exception):
    """A failed answer: {"message": ..., plus members such as "error_code" or "errors"}."""

    def __init__(self, status, message, headers=None, **members):
        super().__init__(message)
        self.status = status
        self.body = {"message": message, **members}
        self.headers = dict(headers or {})

    def response(self):
        return json_response(self.status, self.body, self.headers)


class Router:
    """Exact paths with "{name}" placeholders standing for one percent-decoded path segment."""

    def __init__(self):
        self._routes = []

    def add(self, method, pattern, handler):
        regex = re.sub(r"\\\{(\w+)\\\}", r"(?P<\1>[^/]+)", re.escape(pattern))
        self._routes.append((method, re.compile(regex), handler))

    def dispatch(self, request):
        path_known = False
        for method, regex, handler in self._routes:
            match = regex.fullmatch(request.path)
            if not match:
                continue
            path_known = True
            if method == request.method:
                request.params = {k: urllib.parse.unquote(v) for k, v in match.groupdict().items()}
                return handler(request)
        if path_known:
            raise ApiError(405, f"method {request.method} not allowed on {request.path}")
        raise ApiError(404, f"no route for {request.path}")


class Dispatcher:
    """Counts every service call, then holds it when asked, applies an injected delay and failure before the
    real route.

    Control calls bypass all of it so a test's own bookkeeping never shows up in the counts.
    """

    def __init__(self, traffic, control_router, api_router):
        self._traffic = traffic
        self._control = control_router
        self._api = api_router

    def __call__(self, request):
        if request.path.startswith(CONTROL_PREFIX):
            return self._control.dispatch(request)
        endpoint = f"{request.method} {request.path}"
        self._traffic.record_call(endpoint)
        self._traffic.wait_if_held(endpoint)
        delay = self._traffic.take_delay(endpoint)
        if delay > 0:
            time.sleep(delay)
        fault = self._traffic.take_fault(endpoint)
        if fault is not None:
            if fault.status == 0:
                return DROP
            headers = dict(fault.headers or {})
            if fault.retry_after is not None:
                headers["Retry-After"] = str(fault.retry_after)
            if fault.raw is not None:
                response = Response(fault.status, fault.raw.encode("utf-8"), fault.content_type, headers)
            else:
                body = fault.body if fault.body is not None else {"message": f"injected HTTP {fault.status}"}
                response = json_response(fault.status, body, headers)
            response.cut_body = fault.cut_body
            return response
        return self._api.dispatch(request)


class _Handler(http.server.BaseHTTPRequestHandler):
    def setup(self):
        # The TLS handshake runs here, on the connection's own thread, so that a slow or failing client never holds
        # the accepting loop.
        if isinstance(self.request, ssl.SSLSocket):
            self.request.settimeout(10)
            self.request.do_handshake()
            self.request.settimeout(None)
        super().setup()

    # HTTP/1.1 so that pooled client connections are kept alive between calls.
    protocol_version = "HTTP/1.1"
    # An answer goes out as its head and then its body. On a kept-alive connection Nagle's algorithm holds the body
    # until the head is acknowledged, and the client delays that acknowledgement: some 40 ms added to every call
    # after a connection's first few, which a client signing one batch at a time would measure as its own.
    disable_nagle_algorithm = True
    server_version = "fakefarm"

    def version_string(self):
        return self.server_version

    def do_GET(self):
        self._handle()

    do_POST = do_PUT = do_DELETE = do_HEAD = do_GET

    def _handle(self):
        split = urllib.parse.urlsplit(self.path)
        stream = None
        if self.server.streams_body(split.path):
            stream = self._body_stream()
            if stream is None:
                self.close_connection = True
                self._write(self.server.length_required())
                return
            body = b""
        else:
            try:
                body = self._read_body()
            except (ValueError, ConnectionError):
                self.close_connection = True
                self._write(json_response(400, {"message": "unreadable request body"}))
                return
        request = Request(
            self.command,
            split.path,
            urllib.parse.parse_qs(split.query, keep_blank_values=True),
            self.headers,
            body,
            split.query,
            stream,
        )
        request.tls = self.server.tls
        try:
            response = self.server.dispatch(request)
        except ApiError as error:
            response = error.response()
        except Exception:  # a bug in the double must not look like a dead service
            traceback.print_exc(file=sys.stderr)
            response = json_response(500, {"message": "fakefarm internal error"})
        if response is DROP:
            self._drop()
            return
        if stream is not None:
            # An answer given before the whole body arrived (a refusal) is still read by a client that is
            # busy sending, so the rest is read and dropped; a peer that went away gets no answer.
            stream.drain()
            if stream.broken:
                if response.after is not None:
                    response.after()
                self._drop()
                return
        self._write(response)

    def _body_stream(self):
        """A reader of the Content-Length body, or None when the request has no usable Content-Length."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            return None
        text = self.headers.get("Content-Length")
        if text is None:
            return BodyReader(self.rfile, 0) if self.command in ("GET", "HEAD", "DELETE") else None
        try:
            length = int(text)
        except ValueError:
            return None
        return BodyReader(self.rfile, length) if length >= 0 else None

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length > 0 else b""

    def _drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def _write(self, response):
        try:
            self._send(response)
        finally:
            if response.after is not None:
                response.after()

    def _send(self, response):
        self.send_response(response.status)
        for name, value in response.headers.items():
            self.send_header(name, value)
        if response.content_type:
            self.send_header("Content-Type", response.content_type)
        if getattr(response.body, "open_ended", False):
            # A body without a length (the hub's event stream) ends with the connection.
            self.close_connection = True
            self.send_header("Connection", "close")
            self.end_headers()
            if self.command != "HEAD":
                response.body.write(Sink(self.wfile, self.connection))
            self._drop()
            return
        streamed = isinstance(response.body, StreamBody)
        self.send_header("Content-Length", str(response.body.length if streamed else len(response.body)))
        self.end_headers()
        if self.command == "HEAD":
            return
        if response.cut_body and not streamed:
            self.wfile.write(response.body[: len(response.body) // 2])
            self.wfile.flush()
            self._drop()
        elif not streamed:
            self.wfile.write(response.body)
        elif response.body.write(Sink(self.wfile, self.connection)) is False:
            self.wfile.flush()
            self._drop()

    def date_time_string(self, timestamp=None):
        # The Date header carries the service's clock, which tests may skew.
        now = time.time() if timestamp is None else timestamp
        return email.utils.formatdate(now + self.server.traffic.date_offset(), usegmt=True)

    def log_message(self, format, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    # Clients open many connections at once (parallel part uploads, bursts of 401s); the stock
    # backlog of 5 would make the kernel drop SYNs and stall them for a second.
    request_queue_size = 128

    def __init__(self, port, dispatch, traffic, streams_body=lambda path: False, length_required=None, tls=None):
        """`tls`, when given, is (certificate chain file, key file): the listener then speaks HTTPS only."""
        self.dispatch = dispatch
        self.traffic = traffic
        # Paths whose routes read the request body themselves, and the answer when such a body has no length.
        self.streams_body = streams_body
        self.length_required = length_required or (lambda: json_response(411, {"message": "length required"}))
        super().__init__(("127.0.0.1", port), _Handler)
        self.tls = tls is not None
        if tls is not None:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*tls)
            self.socket = context.wrap_socket(self.socket, server_side=True, do_handshake_on_connect=False)

    @property
    def base_url(self):
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.server_port}"

    def handle_error(self, request, client_address):
        # Clients hanging up mid-answer is routine (timeouts, cancelled transfers), and so is a client that does
        # not trust the test authority and gives up in the handshake.
        if isinstance(sys.exc_info()[1], (ConnectionError, ssl.SSLError, TimeoutError)):
            return
        super().handle_error(request, client_address)
