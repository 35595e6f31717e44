"""The sidecar signing: each sidecar's CRC-32 is checked and signed into its URL's query, so the storage takes exactly
that body with no checksum header; tests read the sign requests and can have one key's URL left out."""

import base64
import urllib.parse
import zlib

import test_uploads
from test_uploads import xml_code

SIGN = "/render/plugin/sign-sidecars"


def crc_wire(data, order="big"):
    return base64.b64encode(zlib.crc32(data).to_bytes(4, order)).decode()


class SidecarSigningTest(test_uploads.UploadFarmTest):
    def sign(self, files, status=200):
        got, _, answer = self.farm.api("POST", SIGN, {"files": files}, self.access)
        self.assertEqual(got, status, answer)
        return {entry["key"]: entry["url"] for entry in answer["data"]["urls"]} if status == 200 else answer

    def test_the_url_takes_only_the_body_whose_crc_it_was_signed_with(self):
        self.assertEqual(crc_wire(b"{}"), "o6a/Qw==")
        body = b'{"render_priority": 20}'
        # (CRC text signed, body sent, storage status)
        cases = [
            (crc_wire(b"{}"), b"{}", 200),
            (crc_wire(body), body, 200),
            (crc_wire(body, "little"), body, 400),  # the bytes the wrong way round
            (crc_wire(b"{}"), body, 400),
        ]
        for n, (crc, sent, expected) in enumerate(cases):
            key = f"sid{n}_artist_shot_scene_info.json"
            url = self.sign([{"key": key, "crc32": crc}])[key]
            status, _, answer = self.storage("PUT", url, sent)  # no checksum header at all
            self.assertEqual(status, expected, (n, answer))
            if expected == 400:
                self.assertEqual(xml_code(answer), "BadDigest")
            else:
                self.assertEqual(self.fetch(key), sent)

    def test_a_changed_crc_in_the_url_breaks_its_signature(self):
        url = self.sign([{"key": "a_scene_info.json", "crc32": crc_wire(b"{}")}])["a_scene_info.json"]
        forged = url.replace(urllib_quote(crc_wire(b"{}")), urllib_quote(crc_wire(b"[]")))
        self.assertNotEqual(forged, url)
        status, _, answer = self.storage("PUT", forged, b"[]")
        self.assertEqual((status, xml_code(answer)), (403, "SignatureDoesNotMatch"))

    def test_malformed_crc_texts_are_refused_and_requests_are_recorded(self):
        for crc in ["a3a6bf43", "o6a/Qw", "o6a/Qw==o6a/Qw==", 1234, None]:
            self.sign([{"key": "k_analyze.json", "crc32": crc}], status=422)
        files = [{"key": "x_scene_info.json", "crc32": "o6a/Qw=="}, {"key": "x_analyze.json", "crc32": "o6a/Qw=="}]
        self.sign(files)
        self.assertEqual(self.farm.control("sidecars/sign-requests"), [files])

    def test_a_dropped_ending_gets_no_url_and_a_resigned_one_another_crc_until_reset(self):
        self.farm.control("sidecars/resign", {"ending": "_scene_info.json", "crc32": crc_wire(b"[]")})
        url = self.sign([{"key": "y_scene_info.json", "crc32": crc_wire(b"{}")}])["y_scene_info.json"]
        status, _, answer = self.storage("PUT", url, b"{}")
        self.assertEqual((status, xml_code(answer)), (400, "BadDigest"))
        self.farm.control("sidecars/drop-url", {"ending": "_analyze.json"})
        files = [{"key": f"x{suffix}", "crc32": "o6a/Qw=="} for suffix in ("_scene_info.json", "_analyze.json")]
        self.assertEqual(set(self.sign(files)), {"x_scene_info.json"})
        self.farm.control("reset", {})
        self.access, _ = self.farm.sign_in()
        urls = self.sign(files)
        self.assertEqual(set(urls), {"x_scene_info.json", "x_analyze.json"})
        self.assertEqual(self.storage("PUT", urls["x_scene_info.json"], b"{}")[0], 200)
        self.assertEqual(len(self.farm.control("sidecars/sign-requests")), 1)


def urllib_quote(text):
    return urllib.parse.quote(text, safe="-_.~")
