"""The update manifest and its artefact, whole and spoiled."""

import http.client
import os
import tempfile
import unittest

from test_fakefarm import FarmCase


class UpdatesTest(FarmCase):
    def setUp(self):
        super().setUp()
        handle, self.path = tempfile.mkstemp()
        self.data = bytes(range(256)) * 40 + b"end"
        os.write(handle, self.data)
        os.close(handle)

    def tearDown(self):
        os.unlink(self.path)

    def offer(self, serve="whole"):
        self.farm.control("updates", {"version": "0.2.0", "notes": "n", "pub_date": "d", "file": self.path,
                                      "signature": "c2ln", "serve": serve})

    def test_manifest_is_204_until_set_then_names_the_artefact(self):
        status, _, body = self.farm.api("GET", "/updates/linux/x86_64?current_version=0.1.50")
        self.assertEqual((status, body), (204, None))
        self.offer()
        status, _, body = self.farm.api("GET", "/updates/linux/x86_64?current_version=0.1.50")
        self.assertEqual(status, 200)
        self.assertEqual(body["version"], "0.2.0")
        self.assertEqual(body["signature"], "c2ln")
        self.assertEqual(body["url"], f"{self.farm.base}/updates/artefact")
        requests = self.farm.control("updates/requests")
        self.assertEqual(requests[-1], {"path": "/api/v2/updates/linux/x86_64", "current_version": "0.1.50",
                                        "authorization": False})
        self.farm.control("updates", {"version": None})
        self.assertEqual(self.farm.api("GET", "/updates/linux/x86_64")[0], 204)

    def test_artefact_whole_flipped_short_and_cut(self):
        half = len(self.data) // 2
        for serve, check in (
            ("whole", lambda b: b == self.data),
            ("flip-byte", lambda b: len(b) == len(self.data) and b != self.data and b[:half] == self.data[:half]),
            ("short", lambda b: b == self.data[:half]),
        ):
            with self.subTest(serve):
                self.offer(serve)
                status, _, body = self.farm.call_raw("GET", "/updates/artefact")
                self.assertEqual(status, 200)
                self.assertTrue(check(body))
        self.offer("cut")
        connection = http.client.HTTPConnection(self.farm.host, self.farm.port, timeout=10)
        connection.request("GET", "/updates/artefact")
        response = connection.getresponse()
        self.assertEqual(response.getheader("Content-Length"), str(len(self.data)))
        with self.assertRaises(http.client.IncompleteRead):
            response.read()
        connection.close()


if __name__ == "__main__":
    unittest.main()
