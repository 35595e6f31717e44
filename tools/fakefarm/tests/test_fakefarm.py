"""The double as its clients see it: a real child process on a free loopback port, spoken to over HTTP."""

import base64
import hashlib
import email.utils
import http.client
import json
import pathlib
import signal
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import unittest.mock
import urllib.parse

FAKEFARM = pathlib.Path(__file__).resolve().parents[1] / "fakefarm.py"
EMAIL = "artist@example.com"
PASSWORD = "render-farm-test"


class RunningFarm:
    """One running double."""

    def __init__(self, *extra_args):
        self._dir = tempfile.TemporaryDirectory()
        self.data = pathlib.Path(self._dir.name)
        self.process = subprocess.Popen(
            [sys.executable, str(FAKEFARM), "--port", "0", "--tls-port", "0", "--data", self._dir.name, *extra_args],
            stdout=subprocess.PIPE,
            text=True,
        )
        self.base = self.process.stdout.readline().strip()
        if not self.base.startswith("http://127.0.0.1:"):
            self.stop()
            raise RuntimeError(f"fakefarm did not start: {self.base!r}")
        self.host, port = urllib.parse.urlsplit(self.base).netloc.split(":")
        self.port = int(port)

    def stop(self):
        if self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
        code = self.process.wait(timeout=10)
        self.process.stdout.close()
        self._dir.cleanup()
        return code

    def call_raw(self, method, path):
        """(status, headers, body bytes)."""
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            connection.request(method, path)
            response = connection.getresponse()
            return response.status, response.headers, response.read()
        finally:
            connection.close()

    def call(self, method, path, body=None, token=None, raw=None):
        """(status, headers, decoded JSON body or None)."""
        headers = {"Content-Type": "application/json"}
        if token:
            headers["Authorization"] = f"Bearer {token}"
        payload = raw if raw is not None else (None if body is None else json.dumps(body).encode())
        connection = http.client.HTTPConnection(self.host, self.port, timeout=10)
        try:
            connection.request(method, path, payload, headers)
            response = connection.getresponse()
            data = response.read()
            return response.status, response.headers, json.loads(data) if data else None
        finally:
            connection.close()

    def api(self, method, path, body=None, token=None):
        return self.call(method, "/api/v2" + path, body, token)

    def control(self, name, body=None):
        status, _, answer = self.call("POST" if body is not None else "GET", "/__control/" + name, body)
        if status != 200:
            raise AssertionError(f"control {name}: {status} {answer}")
        return answer

    def sign_in(self):
        status, _, body = self.api("POST", "/auth/credentials", {"username": EMAIL, "password": PASSWORD})
        if status != 200:
            raise AssertionError(f"sign-in answered {status} {body}")
        return body["data"]["access_token"], body["data"]["refresh_token"]


class FarmCase(unittest.TestCase):
    """One double per test class, back to its seed before every test."""

    @classmethod
    def setUpClass(cls):
        cls.farm = RunningFarm()

    @classmethod
    def tearDownClass(cls):
        cls.farm.stop()

    def setUp(self):
        self.farm.control("reset", {})


class FakeFarmTest(FarmCase):

    def test_sign_in_profile_and_credits(self):
        access, refresh = self.farm.sign_in()
        _, payload, _ = access.split(".")
        claims = json.loads(base64.urlsafe_b64decode(payload + "=" * (-len(payload) % 4)))
        self.assertEqual(claims["sub"], "42")
        self.assertIsInstance(claims["exp"], int)
        self.assertTrue(refresh)

        status, _, body = self.farm.api("GET", "/auth/profile", token=access)
        self.assertEqual(status, 200)
        self.assertEqual(
            body["data"],
            {
                "id": 42,
                "email": EMAIL,
                "username": "artist",
                "space_prefix": "users/42/",
                "credits": 250.5,
                "features": {"ui_v2": True},
            },
        )
        self.assertEqual(self.farm.api("GET", "/user/credits", token=access)[2], {"data": {"credits": 250.5}})

        for username, password, status, code in [
            (EMAIL, "wrong", 401, "auth.failed"),
            ("nobody@example.com", PASSWORD, 401, "auth.failed"),
            ("ARTIST@example.com", PASSWORD, 200, None),
            ("artist", PASSWORD, 200, None),
        ]:
            with self.subTest(username=username, password=password):
                got, _, body = self.farm.api("POST", "/auth/credentials", {"username": username, "password": password})
                self.assertEqual(got, status)
                self.assertEqual(body.get("error_code"), code)
        self.assertEqual(self.farm.api("POST", "/auth/credentials", {"username": EMAIL})[0], 422)

    def test_refresh_rotates_and_reuse_revokes_the_family(self):
        access1, refresh1 = self.farm.sign_in()
        status, _, body = self.farm.api("POST", "/auth/refresh", {"refresh_token": refresh1})
        self.assertEqual(status, 200)
        access2, refresh2 = body["data"]["access_token"], body["data"]["refresh_token"]
        self.assertNotEqual(refresh2, refresh1)
        self.assertEqual(self.farm.api("GET", "/auth/profile", token=access2)[0], 200)

        # A second sign-in is another family and survives the first family's revocation.
        other_access, _ = self.farm.sign_in()

        status, _, body = self.farm.api("POST", "/auth/refresh", {"refresh_token": refresh1})
        self.assertEqual(status, 401)
        self.assertIn("reuse", body["message"])
        status, _, body = self.farm.api("POST", "/auth/refresh", {"refresh_token": refresh2})
        self.assertEqual(status, 401)
        self.assertNotIn("reuse", body["message"])
        for token in (access1, access2):
            self.assertEqual(self.farm.api("GET", "/auth/profile", token=token)[0], 401)
        self.assertEqual(self.farm.api("GET", "/auth/profile", token=other_access)[0], 200)

        self.assertEqual(self.farm.api("POST", "/auth/refresh", {"refresh_token": "rt_unknown"})[0], 401)

    def test_expired_and_signed_out_tokens_answer_401(self):
        access, refresh = self.farm.sign_in()
        self.farm.control("expire-tokens", {})
        status, _, body = self.farm.api("GET", "/auth/profile", token=access)
        self.assertEqual((status, body), (401, {"message": "access token expired"}))
        self.assertEqual(self.farm.api("GET", "/auth/profile")[0], 401)

        status, _, body = self.farm.api("POST", "/auth/refresh", {"refresh_token": refresh})
        self.assertEqual(status, 200)
        access, refresh = body["data"]["access_token"], body["data"]["refresh_token"]
        self.assertEqual(self.farm.api("GET", "/auth/profile", token=access)[0], 200)

        self.farm.control("expire-tokens", {"refresh": True})
        status, _, body = self.farm.api("POST", "/auth/refresh", {"refresh_token": refresh})
        self.assertEqual((status, body), (401, {"message": "refresh token expired"}))

        access, refresh = self.farm.sign_in()
        self.assertEqual(self.farm.api("POST", "/auth/logout", {}, token=access)[0], 200)
        self.assertEqual(self.farm.api("GET", "/auth/profile", token=access)[0], 401)
        self.assertEqual(self.farm.api("POST", "/auth/refresh", {"refresh_token": refresh})[0], 401)

    def test_control_counts_fails_delays_and_skews_the_date(self):
        self.farm.api("GET", "/plugin/latest-version/maya")
        self.farm.call("GET", "/api/v2/plugin/latest-version/maya?x=1")
        self.farm.api("POST", "/auth/refresh", {"refresh_token": "x"})
        self.assertEqual(
            self.farm.control("calls"),
            {"GET /api/v2/plugin/latest-version/maya": 2, "POST /api/v2/auth/refresh": 1},
        )

        path = "/api/v2/common/software/maya"
        self.farm.control("fail", {"method": "GET", "path": path, "status": 503, "count": 2})
        self.farm.control(
            "fail",
            {"method": "POST", "path": "/api/v2/auth/credentials", "status": 429, "retry_after": 30,
             "body": {"message": "slow down"}},
        )
        self.assertEqual([self.farm.call("GET", path)[0] for _ in range(3)], [503, 503, 200])
        status, headers, body = self.farm.api("POST", "/auth/credentials", {"username": EMAIL, "password": PASSWORD})
        self.assertEqual((status, headers["Retry-After"], body), (429, "30", {"message": "slow down"}))
        self.assertEqual(self.farm.api("POST", "/auth/credentials", {"username": EMAIL, "password": PASSWORD})[0], 200)

        self.farm.control("delay", {"method": "GET", "path": path, "seconds": 0.3, "count": 1})
        started = time.monotonic()
        self.assertEqual(self.farm.call("GET", path)[0], 200)
        self.assertGreaterEqual(time.monotonic() - started, 0.3)

        self.farm.control("date-offset", {"seconds": 3600})
        _, headers, _ = self.farm.call("GET", path)
        skew = email.utils.parsedate_to_datetime(headers["Date"]).timestamp() - time.time()
        self.assertAlmostEqual(skew, 3600, delta=5)

        self.farm.control("reset", {})
        self.assertEqual(self.farm.control("calls"), {})
        _, headers, _ = self.farm.call("GET", path)
        self.assertAlmostEqual(email.utils.parsedate_to_datetime(headers["Date"]).timestamp(), time.time(), delta=5)

    def test_held_requests_wait_for_their_release(self):
        endpoint = "POST /api/v2/auth/credentials"
        self.farm.control("hold", {"method": "POST", "path": "/api/v2/auth/credentials"})
        answers = []
        held = threading.Thread(target=lambda: answers.append(self.farm.sign_in()))
        held.start()
        for _ in range(400):
            if self.farm.control("held") == {endpoint: 1}:
                break
            time.sleep(0.05)
        self.assertEqual(self.farm.control("held"), {endpoint: 1})

        # Only the first request was held: a later one is answered while the first still waits.
        later_access, _ = self.farm.sign_in()
        self.assertTrue(held.is_alive())
        self.assertEqual(answers, [])
        self.assertEqual(self.farm.control("calls"), {endpoint: 2})

        self.farm.control("release", {"method": "POST", "path": "/api/v2/auth/credentials"})
        held.join(timeout=20)
        self.assertFalse(held.is_alive())
        self.assertEqual(len(answers), 1)
        self.assertEqual(self.farm.control("held"), {})

        # The sign-ins in the order they were opened: the released one comes second.
        first, second = self.farm.control("sign-ins")
        self.assertEqual(second["refresh_tokens"], [answers[0][1]])
        self.assertEqual([first["revoked"], second["revoked"]], [False, False])
        self.assertEqual(self.farm.api("POST", "/auth/logout", {}, token=later_access)[0], 200)
        status, _, body = self.farm.api("POST", "/auth/refresh", {"refresh_token": answers[0][1]})
        self.assertEqual(status, 200)
        first, second = self.farm.control("sign-ins")
        self.assertEqual((first["user_id"], first["revoked"]), (42, True))
        self.assertEqual((second["user_id"], second["revoked"]), (42, False))
        self.assertEqual(second["refresh_tokens"], [answers[0][1], body["data"]["refresh_token"]])

        # A reset lets held requests go as well.
        self.farm.control("hold", {"method": "GET", "path": "/api/v2/user/credits"})
        statuses = []
        waiting = threading.Thread(target=lambda: statuses.append(self.farm.call("GET", "/api/v2/user/credits")[0]))
        waiting.start()
        for _ in range(400):
            if self.farm.control("held"):
                break
            time.sleep(0.05)
        self.farm.control("reset", {})
        waiting.join(timeout=20)
        self.assertEqual(statuses, [401])
        self.assertEqual(self.farm.control("sign-ins"), [])

    def test_status_zero_drops_the_connection(self):
        path = "/api/v2/user/credits"
        self.farm.control("fail", {"method": "GET", "path": path, "status": 0})
        with self.assertRaises((http.client.RemoteDisconnected, ConnectionError)):
            self.farm.call("GET", path)
        self.assertEqual(self.farm.call("GET", path)[0], 401)
        self.assertEqual(self.farm.control("calls"), {"GET " + path: 2})

    def test_cut_body_sends_the_head_then_half_the_body(self):
        path = "/api/v2/user/credits"
        raw = "0123456789abcdef"
        self.farm.control("fail", {"method": "GET", "path": path, "status": 200, "raw": raw, "cut_body": True})
        connection = http.client.HTTPConnection(self.farm.host, self.farm.port, timeout=10)
        try:
            connection.request("GET", path)
            response = connection.getresponse()
            self.assertEqual((response.status, response.headers["Content-Length"]), (200, str(len(raw))))
            with self.assertRaises(http.client.IncompleteRead) as cut:
                response.read()
            self.assertEqual(cut.exception.partial, raw[:8].encode())
        finally:
            connection.close()
        for bad in ({"cut_body": "yes"}, {"cut_body": True, "status": 0}):
            fault = {"method": "GET", "path": path, "status": 200, **bad}
            with self.assertRaises(AssertionError, msg=str(bad)):
                self.farm.control("fail", fault)

    def test_injected_raw_bodies_headers_and_echo(self):
        path = "/api/v2/user/credits"
        self.farm.control(
            "fail", {"method": "GET", "path": path, "status": 502, "raw": "<html><body>Bad gateway</body></html>"}
        )
        status, headers, body = self.farm.call_raw("GET", path)
        self.assertEqual((status, headers["Content-Type"]), (502, "text/html; charset=utf-8"))
        self.assertEqual(body, b"<html><body>Bad gateway</body></html>")

        target = f"http://localhost:{self.farm.port}/__control/echo"
        self.farm.control(
            "fail", {"method": "GET", "path": path, "status": 307, "headers": {"Location": target}, "body": {}}
        )
        status, headers, _ = self.farm.call("GET", path)
        self.assertEqual((status, headers["Location"]), (307, target))

        status, _, echoed = self.farm.call("POST", "/__control/echo", {"a": 1}, token="t0k")
        self.assertEqual((status, echoed["method"], echoed["path"]), (200, "POST", "/__control/echo"))
        self.assertEqual(echoed["headers"]["Authorization"], "Bearer t0k")
        self.assertEqual(json.loads(echoed["body"]), {"a": 1})
        self.assertEqual(self.farm.control("calls"), {"GET " + path: 2})

    def test_plugin_bundles_are_served_over_tls_whole_or_spoiled(self):
        bundle = self.farm.data / "bundle.zip"
        bundle.write_bytes(bytes(range(256)) * 40)
        answer = self.farm.control("plugin-bundle", {"dcc": "c4d", "latest_version": "1.4.0", "file": str(bundle)})
        status, _, body = self.farm.api("GET", "/plugin/latest-version/c4d")
        self.assertEqual((status, body["latest_version"], body["sha256"]), (200, "1.4.0", answer["sha256"]))
        self.assertEqual(answer["sha256"], hashlib.sha256(bundle.read_bytes()).hexdigest())
        url = urllib.parse.urlsplit(body["url"])
        self.assertEqual(url.scheme, "https")
        context = ssl.create_default_context(cafile=str(FAKEFARM.parent / "tls" / "ca.pem"))

        def fetch():
            connection = http.client.HTTPSConnection(url.hostname, url.port, timeout=10, context=context)
            try:
                connection.request("GET", url.path)
                response = connection.getresponse()
                try:
                    return response.status, response.headers, response.read()
                except http.client.IncompleteRead as cut:
                    return response.status, response.headers, cut
            finally:
                connection.close()

        status, headers, data = fetch()
        self.assertEqual((status, headers["Content-Length"], data), (200, str(len(bundle.read_bytes())), bundle.read_bytes()))

        def serve(mode, **extra):
            self.farm.control("plugin-bundle", {"dcc": "c4d", "latest_version": "1.4.0", "file": str(bundle),
                                                "mode": mode, **extra})
            return fetch()

        status, headers, data = serve("no-length")
        self.assertEqual((status, headers["Content-Length"], data), (200, None, bundle.read_bytes()))
        status, _, cut = serve("truncated")
        self.assertIsInstance(cut, http.client.IncompleteRead)
        status, headers, _ = serve("over-cap")
        self.assertEqual(headers["Content-Length"], "209715201")
        status, headers, _ = serve("redirect-http")
        self.assertEqual((status, headers["Location"]), (302, f"{self.farm.base}{url.path}"))
        self.assertEqual(serve("404")[0], 404)
        self.farm.control("plugin-bundle", {"dcc": "c4d", "latest_version": "1.4.1", "size": 3000, "sha256": "0" * 64})
        status, _, body = self.farm.api("GET", "/plugin/latest-version/c4d")
        self.assertEqual(body["sha256"], "0" * 64)
        requests = self.farm.control("plugin-bundle/requests")
        self.assertEqual(requests[0], {"path": "/files/plugins/c4d/1.4.0.zip", "tls": True, "authorization": False})

        # A client that does not trust the test authority is refused in the handshake, and the listener goes on.
        with self.assertRaises(ssl.SSLCertVerificationError):
            http.client.HTTPSConnection(url.hostname, url.port, timeout=10).request("GET", url.path)
        self.assertEqual(serve("whole")[0], 200)

    def test_registry_is_public(self):
        status, _, body = self.farm.api("GET", "/plugin/latest-version/maya")
        self.assertEqual(status, 200)
        self.assertEqual(body["latest_version"], "2.3.0")
        tls_base = self.farm.control("tls")["base_url"]
        self.assertTrue(tls_base.startswith("https://127.0.0.1:"))
        self.assertEqual(body["url"], tls_base + "/files/plugins/maya/2.3.0.zip")
        self.assertEqual(self.farm.api("GET", "/plugin/latest-version/blender"), (200, unittest.mock.ANY, {}))
        self.assertEqual(self.farm.api("GET", "/plugin/latest-version/nuke")[0], 404)
        status, _, body = self.farm.api("GET", "/common/software/max")
        self.assertEqual(status, 200)
        self.assertEqual(body["data"][0]["software_version_value"], "max_2025")

    def test_registry_answers_can_be_set_per_dcc_until_the_reset(self):
        self.farm.control("plugins", {"blender": {"latest_version": "1.4.0", "sha256": "ab", "url": "{base}/b.zip"},
                                      "maya": None})
        status, _, body = self.farm.api("GET", "/plugin/latest-version/blender")
        self.assertEqual((status, body["latest_version"], body["url"]), (200, "1.4.0", self.farm.base + "/b.zip"))
        self.assertEqual(self.farm.api("GET", "/plugin/latest-version/maya")[0], 404)
        self.assertEqual(self.farm.api("GET", "/plugin/latest-version/c4d"), (200, unittest.mock.ANY, {}))
        status, _, _ = self.farm.call("POST", "/__control/plugins", {"maya": "2.0"})
        self.assertEqual(status, 400)
        self.farm.control("reset", {})
        self.assertEqual(self.farm.api("GET", "/plugin/latest-version/maya")[1:][1]["latest_version"], "2.3.0")

    def test_software_lists_can_be_set_per_farm_key_until_the_reset(self):
        listing = {"data": [{"software_version_value": "max_2026", "farm_renderers": []}]}
        self.farm.control("software", {"max": listing, "maya": None})
        self.assertEqual(self.farm.api("GET", "/common/software/max")[2], listing)
        self.assertEqual(self.farm.api("GET", "/common/software/maya")[0], 404)
        self.assertEqual(self.farm.call("POST", "/__control/software", {"max": []})[0], 400)
        self.farm.control("reset", {})
        self.assertEqual(self.farm.api("GET", "/common/software/max")[2]["data"][0]["software_version_value"],
                         "max_2025")

    def test_plugin_state_reports_need_a_bearer_and_are_listed_with_their_headers(self):
        access, _ = self.farm.sign_in()
        report = {"install_id": "x", "app_version": "0.1.50", "os": "linux", "states": []}
        self.assertEqual(self.farm.api("POST", "/desktop/plugin-states", report)[0], 401)
        self.assertEqual(self.farm.api("POST", "/desktop/plugin-states", report, access)[0], 200)
        listed = self.farm.control("plugin-states")
        self.assertEqual([json.loads(entry["body"]) for entry in listed], [report, report])
        self.assertNotIn("Authorization", listed[0]["headers"])
        self.assertEqual(listed[1]["headers"]["Authorization"], f"Bearer {access}")
        self.farm.control("fail", {"method": "POST", "path": "/api/v2/desktop/plugin-states", "status": 503})
        self.assertEqual(self.farm.api("POST", "/desktop/plugin-states", report, access)[0], 503)
        self.farm.control("reset", {})
        self.assertEqual(self.farm.control("plugin-states"), [])

    def test_upload_calls(self):
        access, _ = self.farm.sign_in()
        key = "users/42/shot/scene.ma"

        status, _, body = self.farm.api("POST", "/uploads/mpu/create", {"key": "users/7/x", "contentType": "a/b",
                                                                          "partSize": 8, "fileSize": 16}, access)
        self.assertEqual(status, 403)
        self.assertIn("forbidden-prefix", body["message"])

        create = {"key": key, "contentType": "application/octet-stream", "partSize": 8388608, "fileSize": 20000000,
                  "projectPrefix": "users/42/shot/"}
        status, _, body = self.farm.api("POST", "/uploads/mpu/create", create, access)
        self.assertEqual(status, 200)
        upload_id, lease = body["data"]["upload_id"], body["data"]["lease_token"]
        self.assertEqual(body["data"]["key"], key)
        again = self.farm.api("POST", "/uploads/mpu/create", {**create, "existingToken": lease}, access)[2]
        self.assertEqual(again["data"]["lease_token"], lease)

        status, _, body = self.farm.api(
            "POST", "/uploads/mpu/sign-batch",
            {"uploadId": upload_id, "key": key, "partSize": 8388608,
             "parts": [{"partNumber": 1, "crc32": "AAAAAA=="}, {"partNumber": 2, "crc32": "AAAAAA=="}]},
            access,
        )
        self.assertEqual(status, 200)
        self.assertEqual([part["part_number"] for part in body["data"]["parts"]], [1, 2])
        self.assertTrue(body["data"]["parts"][0]["url"].startswith(self.farm.base + "/"))

        query = urllib.parse.urlencode({"uploadId": upload_id, "key": key})
        self.assertEqual(self.farm.call("GET", f"/api/v2/uploads/mpu/list-parts?{query}", token=access)[2],
                         {"data": {"parts": []}})
        abort = {"uploadId": upload_id, "key": key}
        self.assertEqual(self.farm.api("POST", "/uploads/mpu/abort", abort, access)[0], 200)
        self.assertEqual(self.farm.api("POST", "/uploads/mpu/abort", abort, access)[0], 404)

        # The project is leased: another lease's token is refused.
        files = {"files": [{"key": key, "crc32": "AAAAAA=="}]}
        status, _, body = self.farm.api("POST", "/uploads/sign-batch", {**files, "existingToken": "lease_other"},
                                        access)
        self.assertEqual(status, 409)
        self.assertIn("project-locked", body["message"])
        status, _, body = self.farm.api("POST", "/uploads/sign-batch", {**files, "existingToken": lease}, access)
        self.assertEqual([entry["key"] for entry in body["data"]["urls"]], [key])
        outside = {"files": [{"key": "users/42/other/a.tx", "crc32": "AAAAAA=="}]}
        self.assertEqual(self.farm.api("POST", "/uploads/sign-batch", outside, access)[0], 200)

        # The commit checks the storage: the present key must be stored there.
        self.farm.control("s3/objects", {"objects": [{"key": key, "size": 3}]})
        page = {"projectPrefix": "users/42/", "sessionId": "s1", "presentKeys": [key]}
        omitted = [{"key": "users/42/gone.tx", "reason": "missing", "tier": None}]
        first = self.farm.api("POST", "/uploads/complete/page", {**page, "pageIndex": 0, "omitted": omitted}, access)
        second = self.farm.api("POST", "/uploads/complete/page", {**page, "pageIndex": 1, "omitted": []}, access)
        tokens = [first[2]["data"]["pageToken"], second[2]["data"]["pageToken"]]
        commit = {"projectPrefix": "users/42/", "sessionId": "s1"}
        self.assertEqual(
            self.farm.api("POST", "/uploads/complete/commit", {**commit, "pageTokens": tokens[::-1]}, access)[0], 422
        )
        status, _, body = self.farm.api("POST", "/uploads/complete/commit", {**commit, "pageTokens": tokens}, access)
        self.assertEqual(
            (status, body["data"]),
            (200, {"synced": True, "decision": "complete", "criticalMissing": [], "omitted": omitted}),
        )
        too_long = {**page, "pageIndex": 0, "omitted": [], "presentKeys": ["k"] * 20001}
        self.assertEqual(self.farm.api("POST", "/uploads/complete/page", too_long, access)[0], 422)

        release = {"projectPrefix": "users/42/shot/", "leaseToken": lease}
        self.assertEqual(self.farm.api("POST", "/uploads/lease/release", release, access)[2], {"data": {"released": True}})
        self.assertEqual(self.farm.api("POST", "/uploads/lease/release", release, access)[2], {"data": {"released": False}})


class SeededFarmTest(unittest.TestCase):
    def test_scripted_sign_in_answers_and_clean_stop(self):
        users = [
            {"id": 1, "email": "mfa@example.com", "password": "pw", "space_prefix": "u1/",
             "login": {"status": 202, "message": "second factor required"}},
            {"id": 2, "email": "locked@example.com", "password": "pw", "space_prefix": "u2/",
             "login": {"status": 423, "retry_after": 120, "message": "locked"}},
            {"id": 3, "email": "off@example.com", "password": "pw", "space_prefix": "u3/",
             "login": {"status": 403, "error_code": "auth.account_disabled", "message": "disabled"}},
        ]
        with tempfile.NamedTemporaryFile("w", suffix=".json") as seed:
            json.dump({"users": users}, seed)
            seed.flush()
            farm = RunningFarm("--seed", seed.name)
        try:
            for email_address, status, retry_after, code in [
                ("mfa@example.com", 202, None, None),
                ("locked@example.com", 423, "120", None),
                ("off@example.com", 403, None, "auth.account_disabled"),
            ]:
                with self.subTest(email=email_address):
                    got, headers, body = farm.api("POST", "/auth/credentials",
                                                  {"username": email_address, "password": "pw"})
                    self.assertEqual((got, headers["Retry-After"], body.get("error_code")), (status, retry_after, code))
            self.assertEqual(farm.api("POST", "/auth/credentials", {"username": EMAIL, "password": PASSWORD})[0], 401)
        finally:
            self.assertEqual(farm.stop(), 0)

    def test_profile_answers_the_seed_users_other_members(self):
        users = [{"id": 5, "email": "e@example.com", "password": "pw", "space_prefix": "u5/", "username": "ann",
                  "uwf_id": 9001, "full_name": "Ann Artist", "working_folder_name": "0", "id_extra": None}]
        with tempfile.NamedTemporaryFile("w", suffix=".json") as seed:
            json.dump({"users": users}, seed)
            seed.flush()
            farm = RunningFarm("--seed", seed.name)
        try:
            _, _, body = farm.api("POST", "/auth/credentials", {"username": "e@example.com", "password": "pw"})
            profile = farm.api("GET", "/auth/profile", token=body["data"]["access_token"])[2]["data"]
            self.assertEqual(
                (profile["id"], profile["username"], profile["uwf_id"], profile["full_name"],
                 profile["working_folder_name"], profile["id_extra"]),
                (5, "ann", 9001, "Ann Artist", "0", None))
        finally:
            self.assertEqual(farm.stop(), 0)


if __name__ == "__main__":
    unittest.main()
