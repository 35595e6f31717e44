"""Uploads through the double as the upload engine makes them: the service's signing, multipart and lease calls, then
the presigned PUTs, parts, HEADs and GETs on the storage, with its checks, faults and counters. Checksums here come
from zlib over the whole bytes, never from the double's own fold."""

import base64
import hashlib
import http.client
import os
import socket
import time
import unittest
import urllib.parse
import xml.etree.ElementTree as ET
import zlib

from test_fakefarm import FarmCase

PROJECT = "users/42/shot/"


def crc_wire(data):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, "big")).decode()


def xml_code(body):
    return ET.fromstring(body).find("Code").text


class UploadFarmTest(FarmCase):
    def setUp(self):
        super().setUp()
        self.access, _ = self.farm.sign_in()

    # Service calls

    def api(self, path, body, status=200):
        got, _, answer = self.farm.api("POST", path, body, self.access)
        self.assertEqual(got, status, answer)
        return answer["data"] if status == 200 else answer

    def sign_put(self, key, crc, token=None):
        body = {"files": [{"key": key, "crc32": crc}], "existingToken": token}
        return self.api("/uploads/sign-batch", body)["urls"][0]["url"]

    def create(self, key, part_size, file_size, token=None, status=200):
        body = {"key": key, "contentType": "application/octet-stream", "partSize": part_size, "fileSize": file_size,
                "projectPrefix": PROJECT}
        if token is not None:
            body["existingToken"] = token
        return self.api("/uploads/mpu/create", body, status)

    def sign_parts(self, upload_id, key, crcs):
        parts = [{"partNumber": n, "crc32": crc} for n, crc in crcs.items()]
        answer = self.api("/uploads/mpu/sign-batch", {"uploadId": upload_id, "key": key, "parts": parts, "partSize": 1})
        return {part["part_number"]: part["url"] for part in answer["parts"]}

    def list_parts(self, upload_id, key):
        query = urllib.parse.urlencode({"uploadId": upload_id, "key": key})
        return self.farm.call("GET", f"/api/v2/uploads/mpu/list-parts?{query}", token=self.access)

    # Storage requests

    def storage(self, method, url, body=b"", headers=None, timeout=10):
        """(status, lower-cased headers, body) of one request to a presigned URL."""
        split = urllib.parse.urlsplit(url)
        self.assertEqual((split.hostname, split.port), (self.farm.host, self.farm.port))
        connection = http.client.HTTPConnection(split.hostname, split.port, timeout=timeout)
        try:
            headers = dict(headers or {})
            if method == "PUT":
                headers.setdefault("Content-Length", str(len(body)) if isinstance(body, bytes) else None)
            connection.request(method, f"{split.path}?{split.query}", body if method == "PUT" else None, headers)
            response = connection.getresponse()
            return response.status, {k.lower(): v for k, v in response.getheaders()}, response.read()
        finally:
            connection.close()

    def put(self, url, data, crc=None, extra=None):
        headers = {"x-amz-checksum-crc32": crc or crc_wire(data), **(extra or {})}
        return self.storage("PUT", url, data, headers)

    def url(self, method, key, headers=None):
        return self.farm.control("s3/url", {"method": method, "key": key, "headers": headers or {}})["url"]

    def fetch(self, key):
        status, _, body = self.storage("GET", self.url("GET", key))
        self.assertEqual(status, 200, body)
        return body

    def body_files(self):
        return sorted(os.listdir(self.farm.data / "objects" / "bodies"))


class PresignedPutTest(UploadFarmTest):
    def test_put_is_stored_byte_exact_with_its_checksum(self):
        key = "users/42/shot 1/a+b ü.exr"
        data = os.urandom(3 * 1024 * 1024 + 17)
        url = self.sign_put(key, crc_wire(data))
        self.assertIn("X-Amz-SignedHeaders=host%3Bx-amz-checksum-crc32&", url)

        status, headers, _ = self.put(url, data)
        self.assertEqual(status, 200)
        self.assertEqual(headers["etag"], '"' + hashlib.md5(data).hexdigest() + '"')
        self.assertEqual(headers["x-amz-checksum-crc32"], crc_wire(data))
        self.assertEqual(self.fetch(key), data)

        status, headers, _ = self.storage("HEAD", self.url("HEAD", key, {"x-amz-checksum-mode": "ENABLED"}),
                                          headers={"x-amz-checksum-mode": "ENABLED"})
        self.assertEqual((status, headers["content-length"], headers["x-amz-checksum-crc32"]),
                         (200, str(len(data)), crc_wire(data)))
        status, headers, _ = self.storage("HEAD", self.url("HEAD", key))
        self.assertEqual(status, 200)
        self.assertNotIn("x-amz-checksum-crc32", headers)

        # A second PUT replaces the object and its body file.
        smaller = b"replaced"
        self.assertEqual(self.put(self.sign_put(key, crc_wire(smaller)), smaller)[0], 200)
        self.assertEqual(self.fetch(key), smaller)
        self.assertEqual(len(self.body_files()), 1)
        self.assertEqual(self.farm.control("s3/objects"), [key])
        self.assertEqual(self.farm.control("s3/counters"),
                         {"puts": {key: 2}, "parts": {}, "bytes_stored": len(data) + len(smaller)})

    def test_refused_puts_store_nothing(self):
        key = "users/42/shot/a.bin"
        data, other = b"A" * 5000, b"B" * 5000

        def tampered(url, old, new):
            self.assertIn(old, url)
            return url.replace(old, new)

        cases = [
            # (name, url, body, extra headers, checksum header, status, code)
            ("body does not match the checksum", self.sign_put(key, crc_wire(data)), other, {}, crc_wire(data),
             400, "BadDigest"),
            ("checksum differs from the signed one", self.sign_put(key, crc_wire(data)), other, {}, crc_wire(other),
             403, "SignatureDoesNotMatch"),
            ("x-amz header the URL did not sign", self.sign_put(key, crc_wire(data)), data,
             {"x-amz-meta-note": "hi"}, crc_wire(data), 403, "AccessDenied"),
            ("checksum that is no CRC", self.sign_put(key, "not-crc"), data, {}, "not-crc", 400, "InvalidRequest"),
            ("key changed", tampered(self.sign_put(key, crc_wire(data)), "/a.bin?", "/b.bin?"), data, {},
             crc_wire(data), 403, "SignatureDoesNotMatch"),
            ("expiry stretched", tampered(self.sign_put(key, crc_wire(data)), "X-Amz-Expires=900", "X-Amz-Expires=9000"),
             data, {}, crc_wire(data), 403, "SignatureDoesNotMatch"),
            ("no signature", self.sign_put(key, crc_wire(data)).split("&X-Amz-Signature=")[0], data, {},
             crc_wire(data), 403, "AccessDenied"),
        ]
        for name, url, body, extra, crc, status, code in cases:
            with self.subTest(name):
                got, _, answer = self.put(url, body, crc, extra)
                self.assertEqual((got, xml_code(answer)), (status, code), answer)
        _, _, answer = self.put(self.sign_put(key, crc_wire(data)), data, None, {"x-amz-meta-note": "hi"})
        self.assertEqual(ET.fromstring(answer).find("HeadersNotSigned").text, "x-amz-meta-note")
        self.assertEqual(self.farm.control("s3/objects"), [])
        self.assertEqual(self.farm.control("s3/counters")["bytes_stored"], 0)
        self.assertEqual(self.body_files(), [])

    def test_url_expires_on_the_storage_clock(self):
        data = b"x" * 100
        fresh, stale = (self.sign_put(f"users/42/{name}", crc_wire(data)) for name in ("fresh", "stale"))
        self.farm.control("s3/clock", {"seconds": 880})
        self.assertEqual(self.put(fresh, data)[0], 200)
        self.farm.control("s3/clock", {"seconds": 920})
        status, _, answer = self.put(stale, data)
        self.assertEqual((status, xml_code(answer)), (403, "AccessDenied"))
        self.assertEqual(ET.fromstring(answer).find("Message").text, "Request has expired")
        self.assertEqual(self.farm.control("s3/objects"), ["users/42/fresh"])

    def test_large_body_streams_through_a_small_resident_size(self):
        block = os.urandom(1 << 20)
        count = 160

        def body():
            for index in range(count):
                yield index.to_bytes(4, "big") + block[4:]

        crc = 0
        for chunk in body():
            crc = zlib.crc32(chunk, crc)
        wire = base64.b64encode(crc.to_bytes(4, "big")).decode()
        key = "users/42/big.bin"
        pid = self.farm.process.pid
        with open(f"/proc/{pid}/clear_refs", "w") as refs:
            refs.write("5")  # resets the peak resident size
        url = self.sign_put(key, wire)
        status, _, answer = self.storage("PUT", url, body(),
                                         {"x-amz-checksum-crc32": wire, "Content-Length": str(count << 20)}, 60)
        self.assertEqual(status, 200, answer)
        with open(f"/proc/{pid}/status") as status_file:
            peak_kib = next(int(line.split()[1]) for line in status_file if line.startswith("VmHWM:"))
        self.assertLess(peak_kib, 96 * 1024, "the double held the body in memory")

        split = urllib.parse.urlsplit(self.url("GET", key))
        connection = http.client.HTTPConnection(split.hostname, split.port, timeout=60)
        connection.request("GET", f"{split.path}?{split.query}")
        response = connection.getresponse()
        got_crc, got_size = 0, 0
        while chunk := response.read(1 << 20):
            got_crc, got_size = zlib.crc32(chunk, got_crc), got_size + len(chunk)
        connection.close()
        self.assertEqual((got_size, got_crc), (count << 20, crc))


class MultipartTest(UploadFarmTest):
    PART = 256 * 1024

    def test_parts_list_and_full_object_completion(self):
        key = PROJECT + "scene.abc"
        data = os.urandom(self.PART * 2 + self.PART // 2)
        pieces = {n: data[(n - 1) * self.PART:n * self.PART] for n in (1, 2, 3)}
        upload_id = self.create(key, self.PART, len(data))["upload_id"]
        urls = self.sign_parts(upload_id, key, {n: crc_wire(piece) for n, piece in pieces.items()})
        self.assertEqual(sorted(urls), [1, 2, 3])

        etags = {}
        for n in (3, 1, 2, 2):  # out of order, and part 2 twice: the second replaces the first
            status, headers, _ = self.put(urls[n], pieces[n])
            self.assertEqual(status, 200)
            etags[n] = headers["etag"]
        status, _, listed = self.list_parts(upload_id, key)
        self.assertEqual(status, 200)
        self.assertEqual(listed["data"]["parts"], [
            {"part_number": n, "etag": etags[n], "size": len(pieces[n]), "crc32": crc_wire(pieces[n])} for n in (1, 2, 3)
        ])
        self.assertEqual(self.farm.control("s3/counters")["parts"], {upload_id: 4})

        parts = [{"PartNumber": n, "ETag": etags[n]} for n in (1, 2, 3)]
        complete = {"uploadId": upload_id, "key": key, "parts": parts, "crc32": crc_wire(data),
                    "checksumType": "FULL_OBJECT", "objectSize": len(data)}
        flipped = bytes([data[0] ^ 1]) + data[1:]
        for name, change, code in [
            ("checksum of other bytes", {"crc32": crc_wire(flipped)}, "BadDigest"),
            ("parts out of order", {"parts": [parts[1], parts[0], parts[2]]}, "InvalidPartOrder"),
            ("ETag of another part", {"parts": [parts[0], {"PartNumber": 2, "ETag": etags[1]}, parts[2]]}, "InvalidPart"),
            ("part never sent", {"parts": parts + [{"PartNumber": 4, "ETag": etags[1]}]}, "InvalidPart"),
            ("size off by one", {"objectSize": len(data) + 1}, "InvalidRequest"),
            ("composite checksum", {"checksumType": "COMPOSITE"}, "InvalidRequest"),
        ]:
            with self.subTest(name):
                answer = self.api("/uploads/mpu/complete", {**complete, **change}, 400)
                self.assertEqual(answer["error_code"], code)
        # A refused completion leaves the upload open.
        self.assertEqual(self.list_parts(upload_id, key)[0], 200)

        done = self.api("/uploads/mpu/complete", complete)
        self.assertEqual((done["key"], done["size"], done["crc32"]), (key, len(data), crc_wire(data)))
        self.assertRegex(done["etag"], r'^"[0-9a-f]{32}-3"$')
        self.assertEqual(self.fetch(key), data)
        _, headers, _ = self.storage("HEAD", self.url("HEAD", key, {"x-amz-checksum-mode": "ENABLED"}),
                                     headers={"x-amz-checksum-mode": "ENABLED"})
        self.assertEqual((headers["x-amz-checksum-crc32"], headers["x-amz-checksum-type"]),
                         (crc_wire(data), "FULL_OBJECT"))
        self.assertEqual(len(self.body_files()), 3)

        self.assertEqual(self.list_parts(upload_id, key)[0], 404)
        status, _, answer = self.put(urls[1], pieces[1])
        self.assertEqual((status, xml_code(answer)), (404, "NoSuchUpload"))

    def test_abort_discards_the_parts(self):
        key = PROJECT + "gone.bin"
        piece = os.urandom(1000)
        upload_id = self.create(key, 1000, 3000)["upload_id"]
        urls = self.sign_parts(upload_id, key, {1: crc_wire(piece), 2: crc_wire(piece)})
        self.assertEqual(self.put(urls[1], piece)[0], 200)
        self.api("/uploads/mpu/abort", {"uploadId": upload_id, "key": key})

        status, _, answer = self.put(urls[2], piece)
        self.assertEqual((status, xml_code(answer)), (404, "NoSuchUpload"))
        self.assertEqual(self.list_parts(upload_id, key)[0], 404)
        complete = {"uploadId": upload_id, "key": key, "parts": [{"PartNumber": 1, "ETag": "x"}]}
        self.api("/uploads/mpu/complete", complete, 404)
        self.assertEqual(self.body_files(), [])
        self.assertEqual(self.farm.control("s3/objects"), [])


class StorageFaultTest(UploadFarmTest):
    KEY = "users/42/faulty.bin"

    def fault(self, **body):
        self.farm.control("s3/fault", {"key": self.KEY, **body})

    def put_once(self, data=b"z" * 65536, timeout=10):
        return self.storage("PUT", self.sign_put(self.KEY, crc_wire(data)), data,
                            {"x-amz-checksum-crc32": crc_wire(data)}, timeout)

    def test_each_fault_kind_on_put(self):
        # (fault, what the faulted PUT gives: (status, S3 code) or an exception type)
        cases = [
            ({"kind": "status", "status": 503, "count": 2}, [(503, "SlowDown"), (503, "SlowDown")]),
            ({"kind": "expire"}, [(403, "AccessDenied")]),
            ({"kind": "cut", "after_bytes": 4096}, [ConnectionError]),
            ({"kind": "cut", "after_bytes": 10 ** 6}, [ConnectionError]),  # the whole body, then no answer
        ]
        for fault, faulted in cases:
            with self.subTest(fault=fault):
                self.fault(**fault)
                for expected in faulted:
                    if isinstance(expected, tuple):
                        status, _, answer = self.put_once()
                        self.assertEqual((status, xml_code(answer)), expected)
                    else:
                        with self.assertRaises(expected):
                            self.put_once()
                self.assertEqual(self.farm.control("s3/objects"), [])
                self.assertEqual(self.put_once()[0], 200)
                self.farm.api("DELETE", "/aws/objects", {"key": self.KEY}, self.access)

        # A body corrupted on its way no longer matches its declared checksum; the next PUT goes through.
        self.fault(kind="flip", at_byte=70000)
        status, _, answer = self.put_once(b"q" * 100000)
        self.assertEqual((status, xml_code(answer)), (400, "BadDigest"))
        self.assertEqual(self.farm.control("s3/objects"), [])
        self.assertEqual(self.put_once(b"q" * 100000)[0], 200)

        self.fault(kind="no-etag")
        status, headers, _ = self.put_once()
        self.assertEqual(status, 200)
        self.assertNotIn("etag", headers)
        self.assertIn("etag", self.put_once()[1])

    def test_status_until_cleared_and_per_part(self):
        self.fault(kind="status", status=500, count=0)
        self.assertEqual([self.put_once()[0] for _ in range(3)], [500, 500, 500])
        self.fault(clear=True)
        self.assertEqual(self.put_once()[0], 200)

        upload_id = self.create(self.KEY.replace("users/42/", PROJECT), 1, 2)["upload_id"]
        key = self.KEY.replace("users/42/", PROJECT)
        piece = b"p"
        urls = self.sign_parts(upload_id, key, {1: crc_wire(piece), 2: crc_wire(piece)})
        self.farm.control("s3/fault", {"key": key, "kind": "status", "status": 500, "part": 2})
        self.assertEqual([self.put(urls[n], piece)[0] for n in (1, 2, 2)], [200, 500, 200])

    def test_hold_and_throttle_slow_the_answer(self):
        # The client gives up long before the held answer comes; the PUT still lands afterwards.
        self.fault(kind="hold", seconds=1)
        with self.assertRaises(socket.timeout):
            self.put_once(timeout=0.1)
        for _ in range(100):
            if self.farm.control("s3/objects"):
                break
            time.sleep(0.05)
        self.assertEqual(self.farm.control("s3/objects"), [self.KEY])

        # 20 KB/s for 200 KB: the client times out and its body never lands.
        self.farm.api("DELETE", "/aws/objects", {"key": self.KEY}, self.access)
        self.fault(kind="throttle", bytes_per_sec=20000)
        with self.assertRaises(socket.timeout):
            self.put_once(b"t" * 200000, timeout=0.5)
        # A fast throttle still moves the body byte-exact.
        data = os.urandom(1 << 20)
        self.fault(kind="throttle", bytes_per_sec=50 << 20)
        self.assertEqual(self.put_once(data)[0], 200)
        self.assertEqual(self.fetch(self.KEY), data)

    def test_get_faults(self):
        data = os.urandom(50000)
        self.assertEqual(self.put_once(data)[0], 200)
        self.fault(kind="cut", after_bytes=1000)
        with self.assertRaises(http.client.IncompleteRead):
            self.fetch(self.KEY)
        self.fault(kind="status", status=503)
        self.assertEqual(self.storage("GET", self.url("GET", self.KEY))[0], 503)
        self.assertEqual(self.fetch(self.KEY), data)

    def test_fault_calls_are_checked(self):
        for body in [{"kind": "melt"}, {"kind": "status"}, {"kind": "cut", "after_bytes": -1},
                     {"kind": "throttle", "bytes_per_sec": 0}, {"kind": "hold", "seconds": "1"}]:
            with self.subTest(body=body):
                status, _, _ = self.farm.call("POST", "/__control/s3/fault", {"key": self.KEY, **body})
                self.assertEqual(status, 400)


class PresignSettingsTest(UploadFarmTest):
    def test_urls_can_point_at_another_server(self):
        self.farm.control("s3/presign", {"base": "http://127.0.0.1:9"})
        key = PROJECT + "sink.bin"
        self.assertTrue(self.sign_put(key, "AAAAAA==").startswith("http://127.0.0.1:9/storage/velmora-spaces/"))
        upload_id = self.create(key, 8, 16)["upload_id"]
        self.assertTrue(self.sign_parts(upload_id, key, {1: "AAAAAA=="})[1].startswith("http://127.0.0.1:9/"))
        # The double never sees those bytes: completions take the client's word.
        self.api("/uploads/mpu/complete", {"uploadId": upload_id, "key": key,
                                           "parts": [{"PartNumber": 1, "ETag": "\"e\""}], "crc32": "AAAAAA==",
                                           "checksumType": "FULL_OBJECT", "objectSize": 16})
        self.assertEqual(self.api("/uploads/complete", {"projectPrefix": PROJECT, "expectedKeys": [key]}),
                         {"synced": True})
        self.farm.control("s3/presign", {"base": None})
        self.assertTrue(self.sign_put(key, "AAAAAA==").startswith(self.farm.base + "/storage/"))

    def test_urls_without_the_signed_checksum(self):
        self.farm.control("s3/presign", {"sign_checksum": False})
        data = b"plain"
        url = self.sign_put("users/42/plain.txt", crc_wire(data))
        self.assertIn("X-Amz-SignedHeaders=host&", url)
        status, _, answer = self.put(url, data)
        self.assertEqual((status, xml_code(answer)), (403, "AccessDenied"))
        self.assertEqual(self.storage("PUT", url, data)[0], 200)
        self.assertEqual(self.fetch("users/42/plain.txt"), data)


class LeaseAndCompletionTest(UploadFarmTest):
    def locked(self, answer):
        self.assertEqual(answer["error_code"], "project-locked")
        self.assertIn("project-locked", answer["message"])

    def test_lease_ttl_renewal_and_project_locked(self):
        key = PROJECT + "a.bin"
        token = self.create(key, 8, 16)["lease_token"]
        self.assertTrue(token)
        self.locked(self.create(key, 8, 16, status=409))
        self.locked(self.create(key, 8, 16, token="lease_other", status=409))
        self.assertEqual(self.create(key, 8, 16, token=token)["lease_token"], token)

        self.locked(self.api("/uploads/sign-batch", {"files": [{"key": key, "crc32": "AAAAAA=="}],
                                                     "existingToken": "lease_other"}, 409))
        self.sign_put(key, "AAAAAA==", token)
        self.sign_put(key, "AAAAAA==")  # a run of single PUTs alone holds no token
        self.sign_put("users/42/elsewhere/b.bin", "AAAAAA==", "lease_other")
        commit = {"projectPrefix": PROJECT, "sessionId": "s", "pageTokens": [], "leaseToken": "lease_other"}
        self.locked(self.api("/uploads/complete/commit", commit, 409))
        beat = {"projectPrefix": PROJECT, "leaseToken": token}
        self.locked(self.api("/uploads/lease/heartbeat", {**beat, "leaseToken": "lease_other"}, 409))

        # Renewed at 299 s, the lease outlives its first 300 s; unrenewed for 300 s more, it is free.
        self.farm.control("lease-clock", {"seconds": 299})
        self.locked(self.create(key, 8, 16, status=409))
        self.assertEqual(self.api("/uploads/lease/heartbeat", beat), {"renewed": True})
        self.farm.control("lease-clock", {"seconds": 598})
        self.locked(self.create(key, 8, 16, status=409))
        self.farm.control("lease-clock", {"seconds": 600})
        self.assertEqual(self.farm.control("leases"), {})
        other = self.create(key, 8, 16)["lease_token"]
        self.assertNotEqual(other, token)
        self.locked(self.api("/uploads/lease/heartbeat", beat, 409))

        release = {"projectPrefix": PROJECT, "leaseToken": other}
        self.assertEqual(self.api("/uploads/lease/release", release), {"released": True})
        self.assertEqual(self.api("/uploads/lease/release", release), {"released": False})
        for path, body in [("/uploads/lease/heartbeat", {"projectPrefix": "users/7/", "leaseToken": token}),
                           ("/uploads/lease/release", {"projectPrefix": "users/42/../7/", "leaseToken": token}),
                           ("/uploads/complete/page", {"projectPrefix": "users/7/", "sessionId": "s", "pageIndex": 0,
                                                       "presentKeys": [], "omitted": []})]:
            with self.subTest(path=path):
                self.assertEqual(self.api(path, body, 403)["error_code"], "forbidden-prefix")

    def test_completion_reports_keys_not_stored_and_frees_the_lease(self):
        stored, missing = PROJECT + "here.txt", PROJECT + "absent.txt"
        token = self.create(PROJECT + "big.bin", 8, 16)["lease_token"]
        self.assertEqual(self.put(self.sign_put(stored, crc_wire(b"here"), token), b"here")[0], 200)

        answer = self.api("/uploads/complete", {"projectPrefix": PROJECT, "expectedKeys": [stored, missing],
                                                "leaseToken": token}, 409)
        self.assertEqual(answer["data"]["missing"], [missing])
        page = self.api("/uploads/complete/page", {"projectPrefix": PROJECT, "sessionId": "s1", "pageIndex": 0,
                                                   "presentKeys": [stored, missing], "omitted": []})
        commit = {"projectPrefix": PROJECT, "sessionId": "s1", "pageTokens": [page["pageToken"]], "leaseToken": token}
        result = self.api("/uploads/complete/commit", commit)
        self.assertEqual((result["synced"], result["decision"], result["criticalMissing"]),
                         (False, "incomplete", [missing]))
        self.assertIn(PROJECT, self.farm.control("leases"))

        page = self.api("/uploads/complete/page", {"projectPrefix": PROJECT, "sessionId": "s2", "pageIndex": 0,
                                                   "presentKeys": [stored], "omitted": []})
        result = self.api("/uploads/complete/commit", {**commit, "sessionId": "s2", "pageTokens": [page["pageToken"]]})
        self.assertEqual((result["synced"], result["decision"]), (True, "complete"))
        self.assertEqual(self.farm.control("leases"), {})
        # Each commit is kept with the keys and omissions of its pages, for tests to read what a client committed.
        self.assertEqual(self.farm.control("commits"), [
            {"projectPrefix": PROJECT, "leaseToken": token, "presentKeys": [stored, missing], "omitted": []},
            {"projectPrefix": PROJECT, "leaseToken": token, "presentKeys": [stored], "omitted": []},
        ])
        self.farm.control("reset", {})
        self.assertEqual(self.farm.control("commits"), [])

    def test_control_takes_the_lease_for_another_client(self):
        token = self.farm.control("leases", {"prefix": PROJECT})["token"]
        self.assertIn(PROJECT, self.farm.control("leases"))
        self.locked(self.create(PROJECT + "a.bin", 8, 16, status=409))
        self.assertEqual(self.farm.control("leases", {"prefix": "users/42/shot", "token": token}), {"token": token})
        status, _, answer = self.farm.call("POST", "/__control/leases", {"prefix": PROJECT, "token": "lease_mine"})
        self.assertEqual((status, "project-locked" in answer["message"]), (409, True))


if __name__ == "__main__":
    unittest.main()
