"""Downloads through the double as the download engine makes them: the service's sign-batch, then presigned HEADs and
whole or ranged GETs on the storage, with its checks, conditions, faults and log. Checksums here come from zlib and
from crcmod over the whole bytes, never from the double's own combination of block checksums."""

import base64
import concurrent.futures
import hashlib
import http.client
import os
import random
import socket
import sys
import tempfile
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

from test_uploads import UploadFarmTest, xml_code

try:
    import crcmod
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
    import crcmod

_crc64 = crcmod.mkCrcFun(0x1AD93D23594C93659, initCrc=0, rev=True, xorOut=0xFFFFFFFFFFFFFFFF)
SEED_BLOCK = (1 << 20) + 7


def crc32_wire(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


def crc64_wire(data):
    return base64.b64encode(_crc64(data).to_bytes(8, "big")).decode()


def seeded(seed, size):
    block = random.Random(seed).randbytes(min(SEED_BLOCK, size))
    return (block * (size // max(1, len(block)) + 1))[:size]


class DownloadFarmTest(UploadFarmTest):
    def put_object(self, key, **body):
        return self.farm.control("s3/object", {"key": key, **body})

    def put_data(self, key, data, checksum="crc32"):
        return self.put_object(key, data=base64.b64encode(data).decode(), checksum=checksum)

    def sign(self, keys, head_keys=None, status=200):
        body = {"keys": keys}
        if head_keys is not None:
            body["headKeys"] = head_keys
        got, _, answer = self.farm.api("POST", "/downloads/sign-batch", body, self.access)
        self.assertEqual(got, status, answer)
        return answer

    def urls(self, key):
        """(GET URL, HEAD URL) of the key from the default answer form."""
        data = self.sign([key], [key])["data"]
        return data["urls"][0]["url"], data["heads"][0]["url"]

    def get(self, url, headers=None, timeout=10):
        return self.storage("GET", url, headers=headers, timeout=timeout)

    def head(self, url, headers=None):
        return self.storage("HEAD", url, headers=headers)

    def gets(self):
        return self.farm.control("s3/gets")

    def settled(self):
        """The GET log once the double has closed its books on every answer: the client can hold a whole answer
        a moment before the double's handler counts it as no longer open."""
        deadline = time.monotonic() + 10
        while (log := self.gets())["open"] and time.monotonic() < deadline:
            time.sleep(0.01)
        return log


MODE = {"x-amz-checksum-mode": "ENABLED"}


class SignBatchTest(DownloadFarmTest):
    KEY = "users/42/out/frame_0001.exr"

    def read_answer(self, answer):
        """({key: GET URL}, {key: HEAD URL}, expiry or None) of any accepted form."""
        payload = answer["data"] if isinstance(answer, dict) and "data" in answer else answer
        if isinstance(payload, list):
            payload = dict(zip(("urls", "heads", "expiresAt"), payload))

        def items(value):
            if isinstance(value, dict):
                return dict(value)
            return dict((item["key"], item["url"]) if isinstance(item, dict) else tuple(item) for item in value)

        expiry = payload.get("expiresAt", payload.get("expires_at"))
        return items(payload.get("urls", [])), items(payload.get("heads", [])), expiry

    def test_every_answer_form_carries_the_same_urls(self):
        other = "users/42/out/frame_0002.exr"
        cases = [
            ({}, "envelope, objects, expiresAt"),
            ({"envelope": False}, "bare payload"),
            ({"items": "pairs"}, "[key, url] pairs"),
            ({"items": "map"}, "key to url object"),
            ({"expiry": "expires_at"}, "snake-case expiry"),
            ({"payload": "array"}, "array payload"),
            ({"payload": "array", "envelope": False, "expiry": "absent"}, "bare array without expiry"),
        ]
        for form, name in cases:
            with self.subTest(name):
                self.farm.control("reset", {})
                self.access, _ = self.farm.sign_in()
                self.farm.control("downloads/sign-form", form)
                answer = self.sign([self.KEY, other], [self.KEY])
                self.assertEqual(isinstance(answer, dict) and "data" in answer, form.get("envelope", True))
                urls, heads, expiry = self.read_answer(answer)
                self.assertEqual(sorted(urls), sorted([self.KEY, other]))
                self.assertEqual(list(heads), [self.KEY])
                if form.get("expiry") == "absent":
                    self.assertIsNone(expiry)
                else:
                    self.assertGreater(expiry, 0)
                # Whatever the form, the URLs work, each for its own method.
                self.put_data(self.KEY, b"frame")
                self.assertEqual(self.get(urls[self.KEY], MODE)[2], b"frame")
                self.assertEqual(self.head(heads[self.KEY], MODE)[0], 200)
        for expiry, value in (("zero", 0), ("negative", -1)):
            self.farm.control("downloads/sign-form", {"expiry": expiry, "payload": "object"})
            self.assertEqual(self.read_answer(self.sign([self.KEY]))[2], value)

        for form in ({"items": "list"}, {"envelope": "yes"}, {"expiry": None}, {"shape": "map"}):
            status, _, _ = self.farm.call("POST", "/__control/downloads/sign-form", form)
            self.assertEqual(status, 400, form)

    def test_keys_outside_the_space_are_refused_and_signed_keys_counted(self):
        answer = self.sign(["users/42/a.exr", "users/7/b.exr"], status=403)
        self.assertEqual(answer["error_code"], "forbidden-prefix")
        self.assertEqual(self.sign(["users/42/../7/b.exr"], status=403)["error_code"], "forbidden-prefix")
        self.assertEqual(self.sign(["users/42/a.exr"], ["users/7/b.exr"], status=403)["error_code"],
                         "forbidden-prefix")
        self.assertEqual(self.farm.control("downloads/signed"), {})

        self.sign(["users/42/a.exr", "users/42/b.exr"])
        self.sign(["users/42/a.exr"], ["users/42/a.exr"])
        self.sign([], ["users/42/b.exr"])
        self.assertEqual(self.farm.control("downloads/signed"), {
            "users/42/a.exr": {"get": 2, "head": 1}, "users/42/b.exr": {"get": 1, "head": 1}})
        self.assertEqual(self.farm.control("calls")["POST /api/v2/downloads/sign-batch"], 6)

        for body in ({}, {"keys": "users/42/a.exr"}, {"keys": [""]}, {"keys": [], "headKeys": [1]}):
            with self.subTest(body=body):
                status, _, _ = self.farm.api("POST", "/downloads/sign-batch", body, self.access)
                self.assertEqual(status, 422)
        self.assertEqual(self.farm.api("POST", "/downloads/sign-batch", {"keys": []})[0], 401)

    def test_urls_sign_the_checksum_mode_or_host_alone(self):
        self.put_data(self.KEY, b"bytes")
        get_url, head_url = self.urls(self.KEY)
        for url in (get_url, head_url):
            self.assertIn("X-Amz-SignedHeaders=host%3Bx-amz-checksum-mode&", url)
        # The signed header must then come with its signed value.
        status, _, answer = self.get(get_url)
        self.assertEqual((status, xml_code(answer)), (403, "SignatureDoesNotMatch"))
        self.assertEqual(self.get(get_url, {"x-amz-checksum-mode": "DISABLED"})[0], 403)
        self.assertEqual(self.get(get_url, MODE)[0], 200)

        self.farm.control("s3/presign", {"sign_checksum_mode": False})
        get_url, head_url = self.urls(self.KEY)
        self.assertIn("X-Amz-SignedHeaders=host&", get_url)
        status, _, answer = self.get(get_url, MODE)
        self.assertEqual((status, xml_code(answer)), (403, "AccessDenied"))
        self.assertEqual(ET.fromstring(answer).find("HeadersNotSigned").text, "x-amz-checksum-mode")
        status, headers, body = self.get(get_url)
        self.assertEqual((status, body), (200, b"bytes"))
        self.assertNotIn("x-amz-checksum-crc32", headers)

    def test_presign_check_of_get_and_head(self):
        self.put_data(self.KEY, b"bytes")
        get_url, head_url = self.urls(self.KEY)
        cases = [
            ("GET URL used for HEAD", "HEAD", get_url, {}, 403, "SignatureDoesNotMatch"),
            ("HEAD URL used for GET", "GET", head_url, {}, 403, "SignatureDoesNotMatch"),
            ("unsigned x-amz header", "GET", get_url, {"x-amz-request-payer": "requester"}, 403, "AccessDenied"),
            ("another key", "GET", get_url.replace("frame_0001", "frame_0002"), {}, 403, "SignatureDoesNotMatch"),
        ]
        for name, method, url, extra, status, code in cases:
            with self.subTest(name):
                got, _, answer = self.storage(method, url, headers={**MODE, **extra})
                self.assertEqual(got, status)
                if method == "GET":
                    self.assertEqual(xml_code(answer), code)
        self.farm.control("s3/clock", {"seconds": 901})
        status, _, answer = self.get(get_url, MODE)
        self.assertEqual((status, ET.fromstring(answer).find("Message").text), (403, "Request has expired"))


class ObjectTest(DownloadFarmTest):
    def test_objects_from_data_path_and_seed_with_each_checksum(self):
        data = os.urandom(100_000)
        with tempfile.NamedTemporaryFile(dir=self.farm.data, delete=False) as handle:
            handle.write(data)
        path = handle.name
        big = seeded(9, 3 * SEED_BLOCK + 12_345)
        thirds = [data[:33_333], data[33_333:66_666], data[66_666:]]
        composite32 = base64.b64encode(zlib.crc32(b"".join(zlib.crc32(p).to_bytes(4, "big") for p in thirds))
                                       .to_bytes(4, "big")).decode() + "-3"
        halves = [data[:50_000], data[50_000:]]
        composite64 = crc64_wire(b"".join(_crc64(p).to_bytes(8, "big") for p in halves)) + "-2"
        cases = [
            # (source, checksum, bytes, (kind, value, type) expected under checksum mode, or None)
            ({"data": base64.b64encode(data).decode()}, "crc32", data, ("crc32", crc32_wire(data), "FULL_OBJECT")),
            ({"data": base64.b64encode(data).decode()}, "crc64nvme", data,
             ("crc64nvme", crc64_wire(data), "FULL_OBJECT")),
            ({"path": path}, "crc64nvme", data, ("crc64nvme", crc64_wire(data), "FULL_OBJECT")),
            ({"path": path}, "none", data, None),
            ({"path": path}, "crc32-3", data, ("crc32", composite32, "COMPOSITE")),
            ({"path": path}, "crc64nvme-2", data, ("crc64nvme", composite64, "COMPOSITE")),
            ({"seed": 9, "size": len(big)}, "crc64nvme", big, ("crc64nvme", crc64_wire(big), "FULL_OBJECT")),
            ({"seed": 9, "size": len(big)}, "crc32", big, ("crc32", crc32_wire(big), "FULL_OBJECT")),
            ({"seed": 3, "size": 0}, "crc64nvme", b"", ("crc64nvme", crc64_wire(b""), "FULL_OBJECT")),
        ]
        key = "users/42/out/object.bin"
        for source, checksum, expected, served in cases:
            with self.subTest(source=list(source), checksum=checksum):
                info = self.put_object(key, checksum=checksum, **source)
                self.assertEqual(info["size"], len(expected))
                self.assertRegex(info["etag"], r'^"[0-9a-f]{32}"$')
                get_url, head_url = self.urls(key)
                status, headers, body = self.get(get_url, MODE)
                self.assertEqual((status, body), (200, expected))
                self.assertEqual(headers["etag"], info["etag"])
                _, head_headers, _ = self.head(head_url, MODE)
                self.assertEqual(head_headers["content-length"], str(len(expected)))
                for answer in (headers, head_headers):
                    found = {name: value for name, value in answer.items() if name.startswith("x-amz-checksum-")}
                    if served is None:
                        self.assertEqual(found, {})
                    else:
                        kind, value, checksum_type = served
                        self.assertEqual(found, {f"x-amz-checksum-{kind}": value, "x-amz-checksum-type": checksum_type})
        # The test's file is served in place and never deleted by the double.
        self.farm.control("reset", {})
        self.assertTrue(os.path.exists(path))
        os.unlink(path)

    def test_seeded_bytes_are_the_seeds_own(self):
        key = "users/42/seeded.bin"
        self.put_object(key, seed=5, size=70_000)
        first = self.get(self.urls(key)[0], MODE)[2]
        self.put_object(key, seed=5, size=70_000)
        self.assertEqual(self.get(self.urls(key)[0], MODE)[2], first)
        self.put_object(key, seed=6, size=70_000)
        self.assertNotEqual(self.get(self.urls(key)[0], MODE)[2], first)
        self.assertEqual(first, seeded(5, 70_000))

    def test_object_calls_are_checked(self):
        for body in [{"key": "k"}, {"key": "k", "data": "AA==", "seed": 1, "size": 1}, {"key": "k", "data": "!!"},
                     {"key": "k", "seed": 1}, {"key": "k", "path": "/nonexistent/file"},
                     {"key": "k", "data": "AA==", "checksum": "md5"}, {"key": "k", "data": "AA==", "checksum": "crc32-0"},
                     {"key": "", "data": "AA=="}]:
            with self.subTest(body=body):
                self.assertEqual(self.farm.call("POST", "/__control/s3/object", body)[0], 400)


class RangeTest(DownloadFarmTest):
    KEY = "users/42/out/range.bin"

    def setUp(self):
        super().setUp()
        self.data = os.urandom(10_000)
        self.etag = self.put_data(self.KEY, self.data, "crc64nvme")["etag"]
        self.get_url, self.head_url = self.urls(self.KEY)

    def test_ranges(self):
        size = len(self.data)
        cases = [
            # (Range, status, Content-Range, body)
            ("bytes=0-99", 206, f"bytes 0-99/{size}", self.data[:100]),
            ("bytes=9000-", 206, f"bytes 9000-9999/{size}", self.data[9000:]),
            ("bytes=9999-", 206, f"bytes 9999-9999/{size}", self.data[9999:]),
            ("bytes=-10", 206, f"bytes 9990-9999/{size}", self.data[-10:]),
            ("bytes=5000-20000", 206, f"bytes 5000-9999/{size}", self.data[5000:]),
            ("bytes=10000-", 416, f"bytes */{size}", None),
            ("bytes=10005-10010", 416, f"bytes */{size}", None),
            ("bytes=5-2", 200, None, self.data),
            ("items=0-1", 200, None, self.data),
            ("bytes=0-1,5-6", 200, None, self.data),
        ]
        for range_text, status, content_range, body in cases:
            with self.subTest(range_text):
                got, headers, answer = self.get(self.get_url, {**MODE, "Range": range_text})
                self.assertEqual(got, status)
                self.assertEqual(headers.get("content-range"), content_range)
                if status == 416:
                    self.assertEqual(xml_code(answer), "InvalidRange")
                    continue
                self.assertEqual(answer, body)
                self.assertEqual(headers["etag"], self.etag)
                # The whole-object checksum comes with whole answers only.
                self.assertEqual("x-amz-checksum-crc64nvme" in headers, status == 200)
        self.put_data(self.KEY, b"")
        self.assertEqual(self.get(self.get_url, {**MODE, "Range": "bytes=0-"})[0], 416)

    def test_if_range_and_if_match(self):
        cases = [
            # (If-Range, status, body)
            (self.etag, 206, self.data[4000:]),
            ('"0123"', 200, self.data),
            (self.etag.strip('"'), 200, self.data),  # an unquoted ETag is another validator
            ("W/" + self.etag, 200, self.data),
        ]
        for if_range, status, body in cases:
            with self.subTest(if_range):
                got, headers, answer = self.get(self.get_url, {**MODE, "Range": "bytes=4000-", "If-Range": if_range})
                self.assertEqual((got, answer), (status, body))
                self.assertEqual("x-amz-checksum-crc64nvme" in headers, status == 200)
        self.assertEqual(self.get(self.get_url, {**MODE, "If-Range": '"0123"'})[0], 200)

        self.assertEqual(self.get(self.get_url, {**MODE, "Range": "bytes=0-9", "If-Match": self.etag})[0], 206)
        status, _, answer = self.get(self.get_url, {**MODE, "Range": "bytes=0-9", "If-Match": '"0123"'})
        self.assertEqual((status, xml_code(answer)), (412, "PreconditionFailed"))

    def test_log_keeps_range_and_if_range_of_every_request(self):
        self.head(self.head_url, MODE)
        self.settled()
        self.get(self.get_url, {**MODE, "Range": "bytes=0-99"})
        self.settled()
        self.get(self.get_url, {**MODE, "Range": "bytes=100-", "If-Range": self.etag})
        self.settled()
        self.get(self.get_url, {**MODE, "Range": "bytes=20000-"})
        log = self.settled()
        self.assertEqual([(e["method"], e["range"], e["if_range"], e["status"], e["sent"], e["complete"])
                          for e in log["requests"]], [
            ("HEAD", None, None, 200, 0, False),
            ("GET", "bytes=0-99", None, 206, 100, True),
            ("GET", "bytes=100-", self.etag, 206, 9900, True),
            ("GET", "bytes=20000-", None, 416, 0, False),
        ])
        self.assertEqual({e["checksum_mode"] for e in log["requests"]}, {"ENABLED"})
        self.assertEqual((log["open"], log["peak_open"], log["peak_open_per_key"]), (0, 1, {self.KEY: 1}))
        self.farm.control("reset", {})
        self.assertEqual(self.gets(), {"requests": [], "open": 0, "peak_open": 0, "peak_open_per_key": {}})

    def test_peak_of_open_gets(self):
        # Each GET is held open for a moment, so all eight overlap; the other key's GET counts only overall.
        other = "users/42/out/other.bin"
        self.put_data(other, b"other")
        self.farm.control("s3/fault", {"key": self.KEY, "kind": "hold", "seconds": 0.5, "count": 0, "method": "GET"})
        self.farm.control("s3/fault", {"key": other, "kind": "hold", "seconds": 0.5, "method": "GET"})
        other_url = self.urls(other)[0]
        with concurrent.futures.ThreadPoolExecutor(9) as pool:
            futures = [pool.submit(self.get, self.get_url, {**MODE, "Range": f"bytes={n * 1000}-{n * 1000 + 999}"})
                       for n in range(8)]
            futures.append(pool.submit(self.get, other_url, MODE))
            answers = [future.result() for future in futures]
        self.assertEqual(b"".join(answer[2] for answer in answers[:8]), self.data[:8000])
        log = self.gets()
        self.assertEqual((log["peak_open"], log["peak_open_per_key"]), (9, {self.KEY: 8, other: 1}))
        self.assertEqual(log["open"], 0)


class GetFaultTest(DownloadFarmTest):
    KEY = "users/42/out/faulty.bin"

    def setUp(self):
        super().setUp()
        self.data = os.urandom(200_000)
        self.etag = self.put_data(self.KEY, self.data, "crc64nvme")["etag"]
        self.get_url, self.head_url = self.urls(self.KEY)

    def fault(self, **body):
        self.farm.control("s3/fault", {"key": self.KEY, **body})

    def read_until_failure(self, headers=None, timeout=10):
        """(status, bytes read, the exception that ended the body or None)."""
        split = urllib.parse.urlsplit(self.get_url)
        connection = http.client.HTTPConnection(split.hostname, split.port, timeout=timeout)
        received = b""
        try:
            connection.request("GET", f"{split.path}?{split.query}", headers={**MODE, **(headers or {})})
            response = connection.getresponse()
            while True:
                chunk = response.read1(65536)
                if not chunk:
                    break
                received += chunk
            if len(received) < int(response.getheader("Content-Length")):
                raise http.client.IncompleteRead(received)
            return response.status, received, None
        except (http.client.IncompleteRead, ConnectionError, socket.timeout) as error:
            return None, received, error
        finally:
            connection.close()

    def test_status_for_n_requests(self):
        for status, code in ((503, "SlowDown"), (500, "InternalError"), (403, "AccessDenied"), (404, "NoSuchKey")):
            with self.subTest(status=status):
                self.fault(kind="status", status=status, count=2, method="GET")
                self.assertEqual(self.head(self.head_url, MODE)[0], 200)  # HEADs are not in the fault's method
                for _ in range(2):
                    got, _, answer = self.get(self.get_url, MODE)
                    self.assertEqual((got, xml_code(answer)), (status, code))
                self.assertEqual(self.get(self.get_url, MODE)[2], self.data)

    def test_expired_url(self):
        self.fault(kind="expire", method="GET")
        status, _, answer = self.get(self.get_url, MODE)
        self.assertEqual((status, ET.fromstring(answer).find("Message").text), (403, "Request has expired"))
        self.assertEqual(self.get(self.get_url, MODE)[0], 200)

    def test_cut_stall_long_flip_and_throttle_bodies(self):
        status, received, error = None, b"", None
        self.fault(kind="cut", after_bytes=70_000)
        status, received, error = self.read_until_failure()
        self.assertIsInstance(error, http.client.IncompleteRead)
        self.assertEqual(received, self.data[:70_000])

        # A range is cut relative to its own body.
        self.fault(kind="cut", after_bytes=10)
        _, received, error = self.read_until_failure({"Range": "bytes=1000-1999"})
        self.assertEqual((received, type(error)), (self.data[1000:1010], http.client.IncompleteRead))

        # Stalled mid-body: the client's read times out with exactly the bytes before the stall.
        self.fault(kind="stall", after_bytes=50_000, seconds=1.5)
        _, received, error = self.read_until_failure(timeout=0.5)
        self.assertIsInstance(error, socket.timeout)
        self.assertEqual(received, self.data[:50_000])
        # Waited out, the stalled body still arrives whole.
        self.fault(kind="stall", after_bytes=50_000, seconds=0.3)
        self.assertEqual(self.read_until_failure(timeout=5)[:2], (200, self.data))

        self.fault(kind="long", extra_bytes=123)
        status, headers, body = self.get(self.get_url, {**MODE, "Range": "bytes=0-999"})
        self.assertEqual((status, headers["content-range"], headers["content-length"]), (206, "bytes 0-999/200000",
                                                                                         "1123"))
        self.assertEqual(body[:1000], self.data[:1000])
        self.assertEqual(len(body), 1123)

        self.fault(kind="flip", at_byte=150_000, count=2)
        _, _, body = self.get(self.get_url, {**MODE, "Range": "bytes=100000-"})
        differing = [i for i in range(len(body)) if body[i] != self.data[100_000 + i]]
        self.assertEqual(differing, [50_000])
        self.assertEqual(body[50_000], self.data[150_000] ^ 0xFF)
        _, headers, body = self.get(self.get_url, MODE)  # the checksum is still the true object's
        self.assertEqual(headers["x-amz-checksum-crc64nvme"], crc64_wire(self.data))
        self.assertNotEqual(crc64_wire(body), crc64_wire(self.data))
        self.assertEqual(self.get(self.get_url, MODE)[2], self.data)

        # Throttled, the double has sent only a small part when the client has its first bytes; unthrottled,
        # the socket's buffers would have taken the whole 200 kB at once.
        self.fault(kind="throttle", bytes_per_sec=20_000)
        split = urllib.parse.urlsplit(self.get_url)
        connection = http.client.HTTPConnection(split.hostname, split.port, timeout=10)
        connection.request("GET", f"{split.path}?{split.query}", headers=MODE)
        self.assertEqual(connection.getresponse().read(2000), self.data[:2000])
        entry = self.gets()["requests"][-1]
        self.assertLess(entry["sent"], len(self.data) // 2)
        self.assertFalse(entry["complete"])
        connection.close()
        self.fault(kind="throttle", bytes_per_sec=50 << 20)
        self.assertEqual(self.get(self.get_url, MODE)[2], self.data)

    def test_hold_stalls_before_the_headers(self):
        self.fault(kind="hold", seconds=1, method="GET")
        with self.assertRaises(socket.timeout):
            self.get(self.get_url, MODE, timeout=0.3)
        self.assertEqual(self.get(self.get_url, MODE)[2], self.data)

    def test_object_replaced_after_the_head(self):
        self.fault(kind="replace", method="HEAD")
        _, headers, _ = self.head(self.head_url, MODE)
        self.assertEqual(headers["etag"], self.etag)
        status, headers, body = self.get(self.get_url, {**MODE, "Range": "bytes=0-", "If-Range": self.etag})
        self.assertEqual(status, 200)  # If-Range no longer holds: the whole new object
        self.assertNotEqual(headers["etag"], self.etag)
        self.assertEqual(len(body), len(self.data))
        self.assertNotEqual(body, self.data)
        self.assertEqual(headers["x-amz-checksum-crc64nvme"], crc64_wire(body))

    def test_object_replaced_between_chunks(self):
        self.fault(kind="replace", method="GET")
        status, headers, first = self.get(self.get_url, {**MODE, "Range": "bytes=0-99999", "If-Match": self.etag})
        self.assertEqual((status, headers["etag"], first), (206, self.etag, self.data[:100_000]))
        status, _, answer = self.get(self.get_url, {**MODE, "Range": "bytes=100000-", "If-Match": self.etag})
        self.assertEqual((status, xml_code(answer)), (412, "PreconditionFailed"))
        status, headers, second = self.get(self.get_url, {**MODE, "Range": "bytes=100000-"})
        self.assertEqual(status, 206)
        self.assertNotEqual(headers["etag"], self.etag)
        self.assertNotEqual(first + second, self.data)

    def test_shift_answers_another_range(self):
        self.fault(kind="shift", by=1000, method="GET")
        status, headers, body = self.get(self.get_url, {**MODE, "Range": "bytes=0-99"})
        self.assertEqual((status, headers["content-range"]), (206, f"bytes 1000-1099/{len(self.data)}"))
        self.assertEqual(body, self.data[1000:1100])
        # Cut at the object's end; used up after one request.
        self.fault(kind="shift", by=len(self.data), method="GET")
        status, headers, body = self.get(self.get_url, {**MODE, "Range": "bytes=10-19"})
        last = len(self.data) - 1
        self.assertEqual((status, headers["content-range"]), (206, f"bytes {last}-{last}/{len(self.data)}"))
        self.assertEqual(body, self.data[last:])
        status, headers, body = self.get(self.get_url, {**MODE, "Range": "bytes=10-19"})
        self.assertEqual((headers["content-range"], body), (f"bytes 10-19/{len(self.data)}", self.data[10:20]))

    def test_fault_calls_are_checked(self):
        for body in [{"kind": "stall", "after_bytes": 1}, {"kind": "long", "extra_bytes": 0}, {"kind": "flip"},
                     {"kind": "replace", "method": "POST"}, {"kind": "shift", "by": 0}]:
            with self.subTest(body=body):
                status, _, _ = self.farm.call("POST", "/__control/s3/fault", {"key": self.KEY, **body})
                self.assertEqual(status, 400)


class LargeObjectTest(DownloadFarmTest):
    def test_large_object_leaves_the_double_by_sendfile(self):
        # 200 MiB seeded in well under a second per 100 MiB and served by the kernel: neither the seeding nor the
        # body pass through the double's memory.
        key = "users/42/out/large.bin"
        size = 200 << 20
        pid = self.farm.process.pid
        with open(f"/proc/{pid}/clear_refs", "w") as refs:
            refs.write("5")
        info = self.put_object(key, seed=77, size=size, checksum="crc64nvme")
        get_url, _ = self.urls(key)
        split = urllib.parse.urlsplit(get_url)
        connection = http.client.HTTPConnection(split.hostname, split.port, timeout=60)
        connection.request("GET", f"{split.path}?{split.query}", headers=MODE)
        response = connection.getresponse()
        digest, crc, got = hashlib.sha256(), 0, 0
        while chunk := response.read(1 << 20):
            digest.update(chunk)
            crc = _crc64(chunk, crc)
            got += len(chunk)
        connection.close()
        self.assertEqual(got, size)
        self.assertEqual(response.getheader("x-amz-checksum-crc64nvme"), info["checksum"])
        self.assertEqual(base64.b64encode(crc.to_bytes(8, "big")).decode(), info["checksum"])
        self.assertEqual(digest.digest(), hashlib.sha256(seeded(77, size)).digest())
        with open(f"/proc/{pid}/status") as status_file:
            peak_kib = next(int(line.split()[1]) for line in status_file if line.startswith("VmHWM:"))
        self.assertLess(peak_kib, 96 * 1024, "the double held the body in memory")


if __name__ == "__main__":
    unittest.main()
