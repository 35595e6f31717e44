"""The storage stand-in of the upload benchmarks, over real HTTP: its CRC-32 of every body must be zlib's, its
checksum checks must refuse what the storage refuses, and a multipart object's folded CRC must be the CRC of the
whole file, or the benchmarks would time a server that accepts what the real one would not.

Usage: s3_sink_test.py PATH_TO_S3_SINK [unittest arguments]
"""

import base64
import hashlib
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import unittest
import xml.etree.ElementTree as ET
import zlib

SINK = None
NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"
PREFIX = "/storage/velmora-spaces/"


def b64crc(data_or_crc):
    crc = data_or_crc if isinstance(data_or_crc, int) else zlib.crc32(data_or_crc)
    return base64.b64encode(crc.to_bytes(4, "big")).decode()


def xml_code(body):
    return ET.fromstring(body).findtext("Code")


class SinkTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.proc = subprocess.Popen([SINK, "--threads", "4", "--buffer-kib", "64"], stdout=subprocess.PIPE, text=True)
        line = cls.proc.stdout.readline()
        m = re.fullmatch(r"listening on 127\.0\.0\.1:(\d+)\n", line)
        if not m:
            cls.proc.kill()
            raise RuntimeError(f"unexpected first line from the sink: {line!r}")
        cls.port = int(m.group(1))
        # Bodies larger than the sink's 64 KiB read buffer, so each is taken in many runs.
        rnd = os.urandom(3 * 700_001)
        cls.parts = [rnd[:700_001], rnd[700_001:1_400_002], rnd[1_400_002:1_400_002 + 123_457]]

    @classmethod
    def tearDownClass(cls):
        cls.proc.send_signal(2)  # SIGINT: the sink prints its counters and stops
        out, _ = cls.proc.communicate(timeout=30)
        assert cls.proc.returncode == 0, cls.proc.returncode
        assert out.startswith("s3_sink stats: {"), out

    def setUp(self):
        self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=30)

    def tearDown(self):
        self.conn.close()

    def call(self, method, path, body=None, headers=None, **kw):
        self.conn.request(method, path, body=body, headers=headers or {}, **kw)
        res = self.conn.getresponse()
        return res, res.read()

    def put(self, key, body, crc=None, query=""):
        headers = {} if crc is None else {"x-amz-checksum-crc32": crc}
        return self.call("PUT", PREFIX + key + query, body, headers)

    def complete(self, key, upload_id, listed, headers=None):
        xml = "<CompleteMultipartUpload>" + "".join(
            f"<Part><PartNumber>{n}</PartNumber><ETag>{etag}</ETag></Part>" for n, etag in listed
        ) + "</CompleteMultipartUpload>"
        return self.call("POST", f"{PREFIX}{key}?uploadId={upload_id}", xml.encode(), headers)

    def head(self, key):
        res, _ = self.call("HEAD", PREFIX + key)
        return res

    def test_single_put_checks_the_crc_and_head_answers_it(self):
        body = self.parts[0]
        cases = [
            # (key, checksum header, status, error code, stored afterwards)
            ("single/right.bin", b64crc(body), 200, None, True),
            ("single/none.bin", None, 200, None, True),
            ("single/wrong.bin", b64crc(zlib.crc32(body) ^ 1), 400, "BadDigest", False),
            ("single/notbase64.bin", "not-a-crc", 400, "InvalidRequest", False),
            ("single/eightbytes.bin", base64.b64encode(b"12345678").decode(), 400, "InvalidRequest", False),
        ]
        for key, crc, status, code, stored in cases:
            with self.subTest(key=key):
                res, data = self.put(key, body, crc, "?X-Amz-Signature=ignored&X-Amz-Expires=900")
                self.assertEqual(res.status, status, data)
                if code:
                    self.assertEqual(xml_code(data), code)
                else:
                    self.assertRegex(res.getheader("ETag"), r'^"[0-9a-f]{32}"$')
                    self.assertEqual(res.getheader("x-amz-checksum-crc32"), b64crc(body))
                h = self.head(key)
                if stored:
                    self.assertEqual(h.status, 200)
                    self.assertEqual(h.getheader("Content-Length"), str(len(body)))
                    self.assertEqual(h.getheader("x-amz-checksum-crc32"), b64crc(body))
                else:
                    self.assertEqual(h.status, 404)

    def test_a_chunked_body_and_a_refused_one_leave_the_connection_usable(self):
        body = self.parts[1]
        for crc, status in [(b64crc(zlib.crc32(body) ^ 1), 400), (b64crc(body), 200)]:
            chunks = (body[i:i + 50_000] for i in range(0, len(body), 50_000))
            res, data = self.call("PUT", PREFIX + "chunked.bin", chunks, {"x-amz-checksum-crc32": crc},
                                  encode_chunked=True)
            self.assertEqual(res.status, status, data)
        res, data = self.put("refused.bin", body, b64crc(b"other"))
        self.assertEqual(res.status, 400)
        # Same connection: the refused body was read to its end, so this request parses cleanly.
        res, data = self.put("after.bin", b"x", b64crc(b"x"))
        self.assertEqual(res.status, 200, data)
        self.assertEqual(self.head("chunked.bin").getheader("x-amz-checksum-crc32"), b64crc(body))

    def test_expect_continue_gets_an_interim_answer_before_the_body(self):
        body = b"hello sink"
        with socket.create_connection(("127.0.0.1", self.port), timeout=30) as s:
            s.sendall((f"PUT {PREFIX}expect.bin HTTP/1.1\r\nHost: x\r\nContent-Length: {len(body)}\r\n"
                       f"x-amz-checksum-crc32: {b64crc(body)}\r\nExpect: 100-continue\r\n\r\n").encode())
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n\r\n"))
            s.sendall(body)
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 200 OK\r\n"))

    def upload_parts(self, key, upload_id, numbers=(1, 2, 3)):
        etags = []
        for n in numbers:
            part = self.parts[n - 1]
            res, data = self.put(key, part, b64crc(part), f"?partNumber={n}&uploadId={upload_id}")
            self.assertEqual(res.status, 200, data)
            etags.append((n, res.getheader("ETag")))
        return etags

    def test_multipart_completion_folds_the_part_crcs_into_the_whole_files(self):
        whole = b"".join(self.parts)
        res, data = self.call("POST", PREFIX + "mp/created.bin?uploads")
        self.assertEqual(res.status, 200, data)
        created = ET.fromstring(data).findtext("UploadId")
        # The service mints the ids the engine sends its parts with; the sink opens such an id on its first part.
        for key, upload_id in [("mp/created.bin", created), ("mp/minted.bin", "minted-by-the-service-1")]:
            with self.subTest(key=key):
                # A part sent twice is replaced: the first body of part 2 must not count.
                res, _ = self.put(key, b"stale", None, f"?partNumber=2&uploadId={upload_id}")
                self.assertEqual(res.status, 200)
                etags = self.upload_parts(key, upload_id, (2, 1, 3))
                listed = sorted(etags)

                refusals = [
                    ([listed[1], listed[0], listed[2]], {}, 400, "InvalidPartOrder"),
                    ([listed[0], (2, '"0000"'), listed[2]], {}, 400, "InvalidPart"),
                    ([listed[0], listed[1], (4, listed[2][1])], {}, 400, "InvalidPart"),
                    (listed, {"x-amz-checksum-crc32": b64crc(zlib.crc32(whole) ^ 0x80000000)}, 400, "BadDigest"),
                    (listed, {"x-amz-checksum-type": "COMPOSITE"}, 400, "InvalidRequest"),
                    (listed, {"x-amz-mp-object-size": str(len(whole) + 1)}, 400, "InvalidRequest"),
                ]
                for parts, headers, status, code in refusals:
                    res, data = self.complete(key, upload_id, parts, headers)
                    self.assertEqual((res.status, xml_code(data)), (status, code), (parts, headers))
                self.assertEqual(self.head(key).status, 404)  # refused completions leave the upload open

                res, data = self.complete(key, upload_id, listed, {"x-amz-checksum-crc32": b64crc(whole),
                                                                   "x-amz-checksum-type": "FULL_OBJECT",
                                                                   "x-amz-mp-object-size": str(len(whole))})
                self.assertEqual(res.status, 200, data)
                doc = ET.fromstring(data)
                self.assertEqual(doc.findtext("ChecksumCRC32"), b64crc(whole))
                self.assertEqual(doc.findtext("ChecksumType"), "FULL_OBJECT")
                self.assertEqual(doc.findtext("Size"), str(len(whole)))
                self.assertEqual(doc.findtext("Key"), key)
                self.assertRegex(doc.findtext("ETag"), r'^"[0-9a-f]{32}-3"$')

                h = self.head(key)
                self.assertEqual((h.status, h.getheader("Content-Length")), (200, str(len(whole))))
                self.assertEqual(h.getheader("x-amz-checksum-crc32"), b64crc(whole))

                # A finished upload takes no more parts and no second completion.
                res, data = self.put(key, b"late", None, f"?partNumber=4&uploadId={upload_id}")
                self.assertEqual((res.status, xml_code(data)), (404, "NoSuchUpload"))
                res, data = self.complete(key, upload_id, listed)
                self.assertEqual((res.status, xml_code(data)), (404, "NoSuchUpload"))

    def test_part_refusals_and_abort(self):
        key = "mp/aborted.bin"
        cases = [
            ("?partNumber=0&uploadId=u-abort", b64crc(b"p"), 400, "InvalidArgument"),
            ("?partNumber=10001&uploadId=u-abort", b64crc(b"p"), 400, "InvalidArgument"),
            ("?partNumber=x&uploadId=u-abort", b64crc(b"p"), 400, "InvalidArgument"),
            ("?partNumber=1&uploadId=u-abort", b64crc(b"q"), 400, "BadDigest"),
            ("?partNumber=1&uploadId=u-abort", b64crc(b"p"), 200, None),
        ]
        for query, crc, status, code in cases:
            with self.subTest(query=query, crc=crc):
                res, data = self.put(key, b"p", crc, query)
                self.assertEqual(res.status, status, data)
                if code:
                    self.assertEqual(xml_code(data), code)
        # The id belongs to its key.
        res, data = self.put("mp/other.bin", b"p", None, "?partNumber=1&uploadId=u-abort")
        self.assertEqual((res.status, xml_code(data)), (404, "NoSuchUpload"))
        res, _ = self.call("DELETE", PREFIX + key + "?uploadId=u-abort")
        self.assertEqual(res.status, 204)
        res, data = self.put(key, b"p", None, "?partNumber=1&uploadId=u-abort")
        self.assertEqual((res.status, xml_code(data)), (404, "NoSuchUpload"))
        res, data = self.call("DELETE", PREFIX + key + "?uploadId=u-abort")
        self.assertEqual((res.status, xml_code(data)), (404, "NoSuchUpload"))

    def test_list_objects_v2_pages_and_folds_folders(self):
        keys = ["ls/a.txt", "ls/b/1.txt", "ls/b/2.txt", "ls/c.txt", "ls/d/x/y.txt", "lsx.txt"]
        for k in keys:
            res, _ = self.put(k, k.encode(), b64crc(k.encode()))
            self.assertEqual(res.status, 200)

        def pages(path, **params):
            seen, token = [], None
            while True:
                q = {"list-type": "2", **params}
                if token:
                    q["continuation-token"] = token
                query = "&".join(f"{k}={v}" for k, v in q.items())
                res, data = self.call("GET", f"{path}?{query}")
                self.assertEqual(res.status, 200, data)
                doc = ET.fromstring(data)
                seen.append([c.findtext(NS + "Key") for c in doc.findall(NS + "Contents")]
                            + [p.findtext(NS + "Prefix") + "*" for p in doc.findall(NS + "CommonPrefixes")])
                if doc.findtext(NS + "IsTruncated") != "true":
                    return seen
                token = doc.findtext(NS + "NextContinuationToken")

        # Virtual-host style at "/" and path-style at the bucket's path list the same keys.
        for path in ["/", "/storage/velmora-spaces"]:
            self.assertEqual(pages(path, prefix="ls/"),
                             [["ls/a.txt", "ls/b/1.txt", "ls/b/2.txt", "ls/c.txt", "ls/d/x/y.txt"]])
        self.assertEqual(pages("/", prefix="ls/", delimiter="/"),
                         [["ls/a.txt", "ls/c.txt", "ls/b/*", "ls/d/*"]])
        self.assertEqual(pages("/", prefix="ls/", delimiter="/", **{"max-keys": "2"}),
                         [["ls/a.txt", "ls/b/*"], ["ls/c.txt", "ls/d/*"]])
        self.assertEqual(pages("/", prefix="ls", delimiter="/", **{"max-keys": "1"}),
                         [["ls/*"], ["lsx.txt"]])
        res, data = self.call("GET", "/?list-type=2&continuation-token=zz")
        self.assertEqual((res.status, xml_code(data)), (400, "InvalidArgument"))

    def test_content_md5_is_checked_and_becomes_the_etag(self):
        # General-purpose S3 clients send Content-MD5 and compare the ETag with what they sent.
        body = self.parts[1]
        md5 = hashlib.md5(body)
        wrong = hashlib.md5(body + b"x").digest()
        cases = [
            # (key, Content-MD5, status, error code)
            ("md5/right.bin", base64.b64encode(md5.digest()).decode(), 200, None),
            ("md5/wrong.bin", base64.b64encode(wrong).decode(), 400, "BadDigest"),
            ("md5/short.bin", base64.b64encode(md5.digest()[:15]).decode(), 400, "InvalidDigest"),
        ]
        for key, sent, status, code in cases:
            with self.subTest(key=key):
                res, data = self.call("PUT", PREFIX + key, body, {"Content-MD5": sent})
                self.assertEqual(res.status, status, data)
                if code:
                    self.assertEqual(xml_code(data), code)
                    self.assertEqual(self.head(key).status, 404)
                else:
                    self.assertEqual(res.getheader("ETag"), f'"{md5.hexdigest()}"')
                    self.assertEqual(self.head(key).getheader("ETag"), f'"{md5.hexdigest()}"')

        # A multipart object of such parts gets the storage's ETag: the MD5 of the part MD5s and the part count.
        res, data = self.call("POST", PREFIX + "md5/multi.bin?uploads")
        upload_id = ET.fromstring(data).findtext("UploadId")
        listed = []
        for n, part in enumerate(self.parts[:2], start=1):
            res, data = self.call("PUT", f"{PREFIX}md5/multi.bin?partNumber={n}&uploadId={upload_id}", part,
                                  {"Content-MD5": base64.b64encode(hashlib.md5(part).digest()).decode()})
            self.assertEqual(res.status, 200, data)
            listed.append((n, res.getheader("ETag")))
        res, data = self.complete("md5/multi.bin", upload_id, listed)
        self.assertEqual(res.status, 200, data)
        joined = hashlib.md5(b"".join(hashlib.md5(p).digest() for p in self.parts[:2])).hexdigest()
        self.assertEqual(ET.fromstring(data).findtext("ETag"), f'"{joined}-2"')

    def test_first_listing_form_bucket_creation_and_deletion(self):
        keys = ["v1/a.txt", "v1/b/1.txt", "v1/b/2.txt", "v1/c.txt"]
        for k in keys:
            self.assertEqual(self.put(k, k.encode())[0].status, 200)

        def pages(**params):
            seen, marker = [], None
            while True:
                q = dict(params, **({"marker": marker} if marker else {}))
                query = "&".join(f"{k}={v}" for k, v in q.items())
                res, data = self.call("GET", f"/storage/velmora-spaces?{query}")
                self.assertEqual(res.status, 200, data)
                doc = ET.fromstring(data)
                page = [c.findtext(NS + "Key") for c in doc.findall(NS + "Contents")]
                page += [p.findtext(NS + "Prefix") + "*" for p in doc.findall(NS + "CommonPrefixes")]
                seen.append(page)
                if doc.findtext(NS + "IsTruncated") != "true":
                    return seen
                # Without a delimiter the client goes on from the last key it was given.
                marker = doc.findtext(NS + "NextMarker") or page[-1]

        self.assertEqual(pages(prefix="v1/", **{"max-keys": "3"}), [keys[:3], keys[3:]])
        self.assertEqual(pages(prefix="v1/", delimiter="/", **{"max-keys": "2"}),
                         [["v1/a.txt", "v1/b/*"], ["v1/c.txt"]])

        # Creating the one bucket again is no error; a deleted object is gone, and deleting it twice is no error.
        self.assertEqual(self.call("PUT", "/storage/velmora-spaces")[0].status, 200)
        for _ in range(2):
            self.assertEqual(self.call("DELETE", PREFIX + "v1/c.txt")[0].status, 204)
        self.assertEqual(self.head("v1/c.txt").status, 404)

    def test_stats_count_the_bytes(self):
        res, data = self.call("GET", "/__stats")
        before = json.loads(data)
        self.put("stats.bin", self.parts[2])
        res, data = self.call("GET", "/__stats")
        after = json.loads(data)
        self.assertEqual(after["body_bytes"] - before["body_bytes"], len(self.parts[2]))
        self.assertEqual(after["puts"] - before["puts"], 1)
        self.assertEqual(after["requests"] - before["requests"], 2)


if __name__ == "__main__":
    SINK = sys.argv.pop(1)
    unittest.main()
