"""Asks the bridge that DATA_DIR/bridge.json names a fixed set of questions, from outside the client, the way a
plug-in finds and calls it; prints one JSON object {label: [status, body]} for the test to judge.

    python3 bridge_probe.py DATA_DIR
"""

import http.client
import json
import pathlib
import sys

DATA = pathlib.Path(sys.argv[1])
discovery = json.loads((DATA / "bridge.json").read_text())
PORT, TOKEN = discovery["port"], discovery["token"]


def ask(method, path, headers, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", PORT, timeout=10)
    # skip_host: the Host header is the case's own (or absent)
    conn.putrequest(method, path, skip_host=True, skip_accept_encoding=True)
    for name, value in headers.items():
        conn.putheader(name, value)
    if body is not None:
        conn.putheader("Content-Length", str(len(body)))
    conn.endheaders(body)
    answer = conn.getresponse()
    out = [answer.status, answer.read().decode("utf-8", "replace")]
    conn.close()
    return out


HOST = {"Host": f"127.0.0.1:{PORT}"}
results = {
    "capabilities": ask("GET", "/capabilities", {**HOST, "x-vlx-bridge-token": TOKEN}),
    "user_configs": ask("GET", "/user_configs", {**HOST, "x-vlx-bridge-token": TOKEN}),
    "no token": ask("GET", "/capabilities", HOST),
    "other-case token": ask("GET", "/capabilities", {**HOST, "x-vlx-bridge-token": TOKEN.swapcase()}),
    "host evil.example": ask("GET", "/capabilities", {"Host": "evil.example", "x-vlx-bridge-token": TOKEN}),
    "origin null": ask("GET", "/capabilities", {**HOST, "Origin": "null", "x-vlx-bridge-token": TOKEN}),
    "text/plain without token": ask("POST", "/jobs/a/actions", {**HOST, "Content-Type": "text/plain"}, b"{}"),
    "id a..b": ask("POST", "/jobs/a..b/actions",
                   {**HOST, "Content-Type": "application/json", "x-vlx-bridge-token": TOKEN}, b"{}"),
}
print(json.dumps(results))
