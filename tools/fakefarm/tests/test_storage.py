"""The double's storage: its STS answers, ListObjectsV2 behind a Signature Version 4 check (requests signed by
curl's --aws-sigv4, a signer independent of the double and of the client), folders, deletes, and the render
views and job board."""

import subprocess
import unittest
import urllib.parse
import xml.etree.ElementTree as ET

from test_fakefarm import FarmCase

HOST = "velmora-spaces.s3.us-east-1.amazonaws.com"
EMPTY_SHA256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"
NS = "{http://s3.amazonaws.com/doc/2006-03-01/}"


def _quote(text):
    return urllib.parse.quote(text, safe="-_.~")


class StorageTest(FarmCase):
    def setUp(self):
        super().setUp()
        self.access, _ = self.farm.sign_in()

    def session(self):
        status, _, body = self.farm.api("GET", "/aws/sts/session", token=self.access)
        self.assertEqual(status, 200)
        creds = body["data"]["credentials"]
        return creds["accessKeyId"], creds["secretAccessKey"], creds["sessionToken"]

    def list(self, params, creds=None, token=None):
        """(status, XML root) of a ListObjectsV2 signed by curl. curl 7.88 signs the query in the order given,
        so the pairs go out sorted, as the canonical form wants them."""
        key_id, secret, session_token = creds or self.session()
        query = "&".join(f"{_quote(n)}={_quote(v)}" for n, v in sorted(params.items()))
        result = subprocess.run(
            ["curl", "-s", "--noproxy", "*", "--connect-to", f"{HOST}:80:127.0.0.1:{self.farm.port}",
             "--aws-sigv4", "aws:amz:us-east-1:s3", "--user", f"{key_id}:{secret}",
             "-H", f"x-amz-security-token: {token or session_token}", "-H", f"x-amz-content-sha256: {EMPTY_SHA256}",
             "-w", "\n%{http_code}", f"http://{HOST}/?{query}"],
            capture_output=True, check=True, text=True,
        )
        body, _, status = result.stdout.rpartition("\n")
        return int(status), ET.fromstring(body)

    def test_session_shapes(self):
        for shape, members in [
            ("nested", {"region", "bucket", "prefix", "credentials", "expiration", "useAccelerateEndpoint"}),
            ("nested-snake", {"region", "bucket", "prefix", "credentials"}),
            ("flat", {"region", "bucket", "prefix", "access_key_id", "secret_access_key", "session_token"}),
            ("flat-camel", {"region", "bucket", "prefix", "accessKeyId", "secretAccessKey", "sessionToken",
                            "expiration", "accelerate"}),
        ]:
            with self.subTest(shape=shape):
                self.farm.control("sts-shape", {"shape": shape})
                status, _, body = self.farm.api("GET", "/aws/sts/session", token=self.access)
                self.assertEqual(status, 200)
                self.assertEqual(set(body["data"]), members)
                self.assertEqual(body["data"]["prefix"], "users/42/")
        self.farm.control("sts-shape", {"shape": "array"})
        _, _, body = self.farm.api("GET", "/aws/sts/session", token=self.access)
        self.assertEqual(body[4:], ["us-east-1", "velmora-spaces", "users/42/"])
        self.assertEqual(self.farm.api("GET", "/aws/sts/session")[0], 401)

    def test_listing_pages_folders_and_odd_names(self):
        keys = ["users/42/a b/x+y.exr", "users/42/a b/z~*.exr", "users/42/\u00fcn\u00ef/f", "users/42/top",
                "users/42/deep/er/k", "users/7/other"]
        self.farm.control("s3/objects", {"objects": [{"key": k, "size": i} for i, k in enumerate(keys)]})
        seen, prefixes, token = [], [], None
        while True:
            params = {"list-type": "2", "prefix": "users/42/", "delimiter": "/", "max-keys": "2"}
            if token:
                params["continuation-token"] = token
            status, root = self.list(params)
            self.assertEqual(status, 200, ET.tostring(root))
            seen += [c.find(NS + "Key").text for c in root.iter(NS + "Contents")]
            prefixes += [p.find(NS + "Prefix").text for p in root.iter(NS + "CommonPrefixes")]
            next_token = root.find(NS + "NextContinuationToken")
            if next_token is None:
                break
            token = next_token.text
        self.assertEqual(seen, ["users/42/top"])
        self.assertEqual(prefixes, ["users/42/a b/", "users/42/deep/", "users/42/\u00fcn\u00ef/"])
        status, root = self.list({"list-type": "2", "prefix": "users/42/a b/"})
        self.assertEqual([c.find(NS + "Key").text for c in root.iter(NS + "Contents")],
                         ["users/42/a b/x+y.exr", "users/42/a b/z~*.exr"])

    def test_listing_refusals(self):
        key_id, secret, token = self.session()
        params = {"list-type": "2", "prefix": "users/42/"}
        for creds, session_token, code in [
            ((key_id, secret + "x", token), None, "SignatureDoesNotMatch"),
            ((key_id, secret, token), token + "x", "InvalidToken"),
            (("ASIAUNKNOWN", secret, token), None, "InvalidAccessKeyId"),
        ]:
            with self.subTest(code=code):
                status, root = self.list(params, creds, session_token)
                self.assertEqual((status, root.find("Code").text), (403, code))
        status, root = self.list({"list-type": "2", "prefix": "users/7/"}, (key_id, secret, token))
        self.assertEqual((status, root.find("Code").text), (403, "AccessDenied"))

        self.farm.control("s3/clock", {"seconds": 3600})
        status, root = self.list(params, (key_id, secret, token))
        self.assertEqual((status, root.find("Code").text), (403, "RequestTimeTooSkewed"))
        self.assertRegex(root.find("ServerTime").text, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ$")
        self.farm.control("s3/clock", {"seconds": 0})

        self.farm.control("s3/expire-credentials", {})
        status, root = self.list(params, (key_id, secret, token))
        self.assertEqual((status, root.find("Code").text), (400, "ExpiredToken"))
        self.assertEqual([r["status"] for r in self.farm.control("s3/requests")], [403, 403, 403, 403, 403, 400])

    def test_folders_and_deletes(self):
        status, _, body = self.farm.api("POST", "/aws/folders", {"folderName": "new", "parentPath": "renders/shots"},
                                        token=self.access)
        self.assertEqual((status, body["data"]["key"]), (200, "users/42/renders/shots/new/"))
        self.farm.api("POST", "/aws/folders", {"folderName": "solo"}, token=self.access)
        self.assertEqual(self.farm.control("s3/objects"), ["users/42/renders/shots/new/", "users/42/solo/"])
        for body in [{"folderName": "a\\b"}, {"folderName": ".."}, {"folderName": "x", "parentPath": "a/./b"},
                     {"folderName": "x", "other": 1}, {"folderName": ""}]:
            with self.subTest(body=body):
                self.assertEqual(self.farm.api("POST", "/aws/folders", body, token=self.access)[0], 422)

        self.assertEqual(self.farm.api("DELETE", "/aws/objects", {"key": "users/42/solo/"}, token=self.access)[2],
                         {"data": {"deleted": 1}})
        self.assertEqual(self.farm.api("DELETE", "/aws/objects", {"key": "users/42/solo/"}, token=self.access)[2],
                         {"data": {"deleted": 0}})
        for key in ["users/7/x", "users/42/../7/x"]:
            status, _, body = self.farm.api("DELETE", "/aws/objects", {"key": key}, token=self.access)
            self.assertEqual(status, 403)
            self.assertIn("forbidden-prefix", body["message"])

    def test_render_pages_and_board(self):
        rows = [{"id": i, "scene_name": f"s{i}"} for i in range(1, 26)]
        self.farm.control("render-jobs", {"history": rows})
        _, _, page2 = self.farm.api("GET", "/render/history?page=2", token=self.access)
        self.assertEqual([r["id"] for r in page2["data"]["paginate"]["data"]], list(range(21, 26)))
        self.assertEqual(self.farm.api("GET", "/render/3", token=self.access)[2]["data"]["scene_name"], "s3")

        for action, body, status in [
            ("flag", {"ref": "r", "kind": "k"}, 200),
            ("flag", {"ref": "r"}, 422),
            ("say", {"chip_value": "c"}, 200),
            ("say", {"chip_value": "c", "text": "t"}, 422),
            ("answer", {"thread_id": "t", "answer_key": "a", "x": "y"}, 422),
        ]:
            with self.subTest(action=action, body=body):
                self.assertEqual(self.farm.api("POST", f"/render/3/board/{action}", body, token=self.access)[0], status)
        _, _, board = self.farm.api("GET", "/render/3/board", token=self.access)
        self.assertEqual(len(board["data"]["items"]), 2)
        status, _, body = self.farm.api("POST", "/render/99/board/flag", {"ref": "r", "kind": "k"}, token=self.access)
        self.assertEqual((status, body["error_code"]), (404, "render.job-not-found"))

    def test_job_output_folder_lookup(self):
        self.farm.control("render-jobs", {"recent": [{"id": 77, "renderoutput_folder_name": "Renders"}],
                                          "history": [{"id": 78}]})
        for job, status, answer in [(77, 200, {"renderoutput_folder_name": "Renders"}),
                                    (78, 200, {"renderoutput_folder_name": None}), (79, 404, None)]:
            with self.subTest(job=job):
                got_status, _, body = self.farm.api("GET", f"/jobs/{job}/outputs", token=self.access)
                self.assertEqual(got_status, status)
                if answer is not None:
                    self.assertEqual(body["data"], answer)
        self.farm.api("GET", "/jobs/77/outputs", token=self.access)
        self.assertEqual(self.farm.control("render/output-lookups"), {"77": 2, "78": 1})


if __name__ == "__main__":
    unittest.main()
