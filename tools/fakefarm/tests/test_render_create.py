"""Job creation as the double answers it: one job per idempotency key however often it is sent, resends with
other bytes refused and counted, keys voided by a resolve, and faults after the commit."""

import http.client
import json
import threading
import unittest

from test_fakefarm import EMAIL, PASSWORD, FarmCase

MAYA = "/render/create/simple/maya"


class RenderCreateTest(FarmCase):
    def setUp(self):
        super().setUp()
        status, _, answer = self.farm.api("POST", "/auth/credentials", {"username": EMAIL, "password": PASSWORD})
        self.assertEqual(status, 200)
        self.token = answer["data"]["access_token"]

    def create(self, key, body, route=MAYA):
        connection = http.client.HTTPConnection(self.farm.host, self.farm.port, timeout=10)
        try:
            headers = {"Content-Type": "application/json", "Authorization": f"Bearer {self.token}"}
            if key is not None:
                headers["Idempotency-Key"] = key
            connection.request("POST", "/api/v2" + route, body.encode(), headers)
            response = connection.getresponse()
            data = response.read()
            return response.status, json.loads(data) if data else None
        except (ConnectionError, http.client.HTTPException):
            return None, None
        finally:
            connection.close()

    def resolve(self, key):
        status, _, answer = self.farm.api("POST", f"/render/submissions/{key}/resolve", {}, self.token)
        self.assertEqual(status, 200)
        return answer

    def test_one_job_per_key_and_mismatches_counted(self):
        first = self.create("k1", '{"a":1}')
        again = self.create("k1", '{"a":1}')
        other = self.create("k1", '{"a": 1}')
        self.assertEqual(first[0], 200)
        self.assertEqual(again[1]["data"]["id"], first[1]["data"]["id"])
        self.assertEqual(other[0], 422)
        self.assertEqual(self.create(None, "{}")[0], 422)
        self.assertEqual(self.create("k2", "[1]")[0], 422)
        [job] = self.farm.control("render/jobs")
        self.assertEqual((job["key"], job["route"], job["user_id"], job["body"]), ("k1", MAYA, 42, '{"a":1}'))
        self.assertEqual((job["creates"], job["mismatched"]), (2, 1))

    def test_resolve_states(self):
        self.create("made", "{}")
        self.assertEqual(self.resolve("made")["data"], {"state": "created", "job_id": 5001})
        self.assertEqual(self.resolve("unseen")["data"], {"state": "void"})
        status, answer = self.create("unseen", "{}")
        self.assertEqual((status, answer["error_code"]), (409, "render.idempotency-key-void"))
        self.farm.control("render/resolve", {"envelope": False})
        self.assertEqual(self.resolve("made"), {"state": "created", "job_id": 5001})

    def test_pending_while_held_before_commit(self):
        self.farm.control("render/create-fault", {"key": "slow", "mode": "hold-commit", "seconds": 1})
        held = threading.Thread(target=self.create, args=("slow", "{}"))
        held.start()
        while self.farm.control("render/arriving") != ["slow"]:
            pass
        self.assertEqual(self.resolve("slow")["data"], {"state": "pending"})
        # A resend during the hold waits for the commit and answers the same job.
        status, answer = self.create("slow", "{}")
        held.join()
        self.assertEqual((status, answer["data"]["id"]), (200, 5001))
        self.assertEqual(len(self.farm.control("render/jobs")), 1)

    def test_faults_after_the_commit(self):
        for mode, extra in (("drop", {}), ("status", {"status": 503}), ("no-id", {})):
            self.farm.control("render/create-fault", {"route": MAYA, "mode": mode, **extra})
        self.assertEqual(self.create("f", "{}"), (None, None))
        self.assertEqual(self.create("f", "{}")[0], 503)
        self.assertEqual(self.create("f", "{}"), (200, {"data": {"job_status": "queued"}}))
        self.assertEqual(self.create("f", "{}")[1]["data"]["id"], 5001)
        [job] = self.farm.control("render/jobs")
        self.assertEqual(job["creates"], 4)

    def test_resources_and_dialogues(self):
        self.farm.control("render/resources", {"jobs": {"12": {"qc-report": {"ok": 1}}}, "dialogues": [1]})
        status, _, answer = self.farm.api("GET", "/render/12/qc-report", token=self.token)
        self.assertEqual((status, answer), (200, {"data": {"ok": 1}}))
        status, _, answer = self.farm.api("GET", "/render/12/plaintext-log", token=self.token)
        self.assertEqual((status, answer["error_code"]), (404, "common.requested-resource-not-found"))
        status, _, answer = self.farm.api("GET", "/render/qc-reports?ids=12,13", token=self.token)
        self.assertEqual(answer, {"data": {"12": {"ok": 1}}})
        status, _, answer = self.farm.api("GET", "/chat/dialogues?state=&page=0", token=self.token)
        self.assertEqual(answer["data"], {"dialogues": [1], "query": "state=&page=0"})


if __name__ == "__main__":
    unittest.main()
