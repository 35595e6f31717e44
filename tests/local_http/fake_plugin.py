"""A DCC plug-in as the bridge sees it: finds the bridge through bridge.json, writes the scene's sidecars and the
confirmation result, drives every route, and sends raw Host/Origin variants and hostile requests.

    python3 fake_plugin.py DATA_DIR SCENE_DIR READ_DEADLINE_SECONDS

Prints one JSON line of findings; exits 1 with the failed checks on stderr.
"""

import json
import os
import pathlib
import socket
import sys
import time

DATA = pathlib.Path(sys.argv[1])
SCENES = pathlib.Path(sys.argv[2])
DEADLINE = float(sys.argv[3])
failures = []


def check(label, got, expected):
    if got != expected:
        failures.append(f"{label}: got {got!r}, expected {expected!r}")


discovery = json.loads((DATA / "bridge.json").read_text())
PORT, TOKEN = discovery["port"], discovery["token"]
AUTOPACK = DATA / "autopack"


def raw(data, timeout=10):
    """Sends bytes as they are; (status, headers, body) of the answer, or None when closed without one."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        while True:
            try:
                chunk = s.recv(65536)
            except (ConnectionResetError, socket.timeout):
                break
            if not chunk:
                break
            chunks.append(chunk)
    reply = b"".join(chunks)
    if not reply:
        return None
    head, _, body = reply.partition(b"\r\n\r\n")
    lines = head.decode("latin-1").split("\r\n")
    headers = {k.strip().lower(): v.strip() for k, v in (l.split(":", 1) for l in lines[1:])}
    return int(lines[0].split()[1]), headers, body


def call(method, path, body=None, headers=None, token=TOKEN):
    lines = [f"{method} {path} HTTP/1.1", "Host: 127.0.0.1", "Connection: close"]
    if token is not None:
        lines.append(f"x-vlx-bridge-token: {token}")
    data = b"" if body is None else (body if isinstance(body, bytes) else json.dumps(body).encode())
    if body is not None:
        lines.append("Content-Type: application/json")
        lines.append(f"Content-Length: {len(data)}")
    lines += [f"{k}: {v}" for k, v in (headers or {}).items()]
    return raw(("\r\n".join(lines) + "\r\n\r\n").encode() + data)


# The scene and its sidecars, the submission id from the scene-info sidecar.
SID = "0b7e1c2a-1111-4222-8333-944445555666"
scene = SCENES / "shot.ma"
scene.write_text("//Maya ASCII")
(SCENES / "shot_scene_info.json").write_text(json.dumps({"submission_id": SID, "dcc": "maya"}))
AUTOPACK.mkdir(parents=True, exist_ok=True)
(AUTOPACK / f"{SID}_analyze.json").write_text(json.dumps({"errors": []}))
(AUTOPACK / f"{SID}_scene_info.json").write_text(json.dumps({"dcc": "maya"}))

# Every route.
status, _, body = call("GET", "/capabilities")
check("capabilities", (status, json.loads(body)["protocol_versions"]), (200, ["2.0.0", "1.0.0"]))
status, _, body = call("GET", "/user_configs")
check("user_configs", (status, json.loads(body)["autoPackPath"]), (200, str(AUTOPACK)))
status, headers, body = call("POST", "/autopackage", {"scene_name": str(scene), "client_id": "maya"},
                             {"Prefer": "respond-async"})
check("autopackage 202", (status, headers.get("location"), json.loads(body)), (202, f"/jobs/{SID}", {"submission_id": SID}))
check("jobs queued", call("GET", f"/jobs/{SID}")[2], b'{"state":"queued","progress":0.0}')
status, _, body = call("GET", f"/jobs/{SID}/analyze")
check("analyze", (status, json.loads(body)), (200, {"analyze": {"errors": []}, "scene_info": {"dcc": "maya"}}))
check("no pending", call("GET", f"/jobs/{SID}/pending-actions")[0], 204)
check("actions", call("POST", f"/jobs/{SID}/actions", {"action": "confirm", "payload": [1]})[:1], (202,))
check("pending once", call("GET", f"/jobs/{SID}/pending-actions")[2], b'{"action":"confirm","payload":[1]}')
check("pending gone", call("GET", f"/jobs/{SID}/pending-actions")[0], 204)
check("result pending", call("GET", f"/jobs/{SID}/action-result")[:1], (404,))
(AUTOPACK / f"{SID}_confirm_result.json").write_text(json.dumps({"accepted": True}))
check("result", call("GET", f"/jobs/{SID}/action-result")[2], b'{"accepted":true}')

# Host and Origin variants, sent raw.
for host, origin, expected in [
    ("127.0.0.1", None, 200), ("evil.example", None, 403), ("::1", None, 403), ("LOCALHOST", None, 403),
    ("[::1]:2546", None, 200), ("localhost", "null", 403), ("localhost", "http://localhost:3000", 200),
]:
    lines = [f"GET /capabilities HTTP/1.1", f"Host: {host}", f"x-vlx-bridge-token: {TOKEN}", "Connection: close"]
    if origin:
        lines.append(f"Origin: {origin}")
    check(f"host {host} origin {origin}", raw(("\r\n".join(lines) + "\r\n\r\n").encode())[0], expected)

# Hostile requests change nothing.
before = sorted(os.listdir(AUTOPACK))
with socket.create_connection(("127.0.0.1", PORT)) as s:
    request = (f"POST /jobs/{SID}/actions HTTP/1.1\r\nHost: 127.0.0.1\r\nx-vlx-bridge-token: {'x' * 43}\r\n"
               "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}").encode()
    s.sendall(request * 10000)
    s.shutdown(socket.SHUT_WR)
    answers = b""
    while chunk := s.recv(1 << 20):
        answers += chunk
check("10000 bad tokens refused", answers.count(b"HTTP/1.1 403"), 10000)
for path in ["/jobs/%2F/actions", "/jobs/a..b/actions", "/jobs/%00/actions", f"/jobs/{'i' * 129}/actions"]:
    check(f"invalid id {path[:20]}", call("POST", path, {"x": 1})[0], 400)
# The declared length alone is refused, before any of the body is sent.
check("too large", raw(f"POST /jobs/{SID}/actions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                       f"Content-Length: {2 * 1024 * 1024 + 1}\r\n\r\n".encode())[0], 413)
check("text/plain without token", raw(b"POST /autopackage HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/plain\r\n"
                                      b"Content-Length: 2\r\nConnection: close\r\n\r\n{}")[0], 415)
check("autopack untouched", sorted(os.listdir(AUTOPACK)), before)

# Slow clients: many connections that never finish their request are cut at the deadline, and others are served
# meanwhile.
slow = []
for _ in range(500):
    s = socket.create_connection(("127.0.0.1", PORT))
    s.sendall(b"GET /capabilities HTTP/1.1\r\nHost: 127.0.0")
    slow.append(s)
check("served beside slow clients", call("GET", "/capabilities")[0], 200)
started = time.monotonic()
cut = 0
for s in slow:
    s.settimeout(max(0.1, DEADLINE * 5 - (time.monotonic() - started)))
    try:
        if s.recv(1) == b"":
            cut += 1
    except (ConnectionResetError, socket.timeout):
        cut += isinstance(sys.exc_info()[1], ConnectionResetError)
    s.close()
check("slow clients cut", cut, 500)

print(json.dumps({"sid": SID, "failures": failures}))
if failures:
    print("\n".join(failures), file=sys.stderr)
    sys.exit(1)
