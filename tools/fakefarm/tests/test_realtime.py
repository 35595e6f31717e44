"""The realtime side of the double: the subscriber token and the hub's refusals, events with ids, Last-Event-ID
replay, the job feed's sequence numbers, ETag and snapshot, and the hub's misbehaviours."""

import http.client
import json
import time
import unittest
import urllib.parse

from test_fakefarm import FarmCase


class RealtimeTest(FarmCase):
    def setUp(self):
        super().setUp()
        self.access, _ = self.farm.sign_in()

    def token(self):
        status, _, body = self.farm.api("POST", "/realtime/mercure-token", {}, token=self.access)
        self.assertEqual(status, 200)
        return body["data"]

    def open_hub(self, token, topics, last_event_id=None):
        """(response, connection) of a hub subscription; the caller reads and closes."""
        query = urllib.parse.urlencode([("topic", topic) for topic in topics])
        connection = http.client.HTTPConnection(self.farm.host, self.farm.port, timeout=10)
        headers = {"Authorization": f"Bearer {token}", "Accept": "text/event-stream"}
        if last_event_id is not None:
            headers["Last-Event-ID"] = last_event_id
        connection.request("GET", "/.well-known/mercure?" + query, headers=headers)
        return connection.getresponse(), connection

    def read_events(self, response, count):
        """The first `count` events of the stream as [(id, name, data)], comments skipped."""
        events, fields = [], {}
        while len(events) < count:
            line = response.readline().decode("utf-8").rstrip("\n")
            if line == "":
                if "data" in fields:
                    events.append((fields.get("id"), fields.get("event"), json.loads(fields["data"])))
                fields = {}
            elif not line.startswith(":"):
                name, _, value = line.partition(": ")
                fields[name] = value
        return events

    def publish(self, data, **extra):
        return self.farm.control("realtime/publish", {"data": data, **extra})["seq"]

    def test_token_names_the_users_topic_and_the_hub_refuses_what_it_does_not_cover(self):
        data = self.token()
        self.assertEqual(data["topic"], "https://velmora.farm/users/42/jobs")
        self.assertTrue(data["hub_url"].endswith("/.well-known/mercure"))
        self.assertGreater(data["exp"], time.time())
        for token, topics in [("garbage", [data["topic"]]), (data["token"], ["https://velmora.farm/users/7/jobs"]),
                              (data["token"], [data["topic"], "other"]), (data["token"], [])]:
            with self.subTest(token=token[:8], topics=topics):
                response, connection = self.open_hub(token, topics)
                self.assertEqual(response.status, 401)
                connection.close()
        self.farm.control("realtime/hub", {"token_ttl": -1})
        expired = self.token()["token"]
        response, connection = self.open_hub(expired, [data["topic"]])
        self.assertEqual(response.status, 401)
        connection.close()

    def test_events_carry_ids_and_a_reconnect_replays_after_last_event_id(self):
        data = self.token()
        response, connection = self.open_hub(data["token"], [data["topic"]])
        self.assertEqual(response.status, 200)
        self.assertEqual(response.getheader("Content-Type"), "text/event-stream")
        self.assertIsNone(response.getheader("Content-Length"))
        first = self.publish({"job_id": 1, "status": "queued"}, name="RENDER_JOB_UPDATE")
        second = self.publish({"job_id": 1, "status": "rendering"})
        events = self.read_events(response, 2)
        connection.close()
        self.assertEqual([e[0] for e in events], [str(first), str(second)])
        self.assertEqual(events[0][1], "RENDER_JOB_UPDATE")
        self.assertIsNone(events[1][1])
        self.assertEqual(events[1][2], {"job_id": 1, "status": "rendering", "user_id": 42, "seq": second})

        response, connection = self.open_hub(data["token"], [data["topic"]], str(first))
        self.assertEqual(response.getheader("Last-Event-ID"), str(first))
        self.assertEqual(self.read_events(response, 1)[0][0], str(second))
        connection.close()

    def test_feed_sequence_etag_and_snapshot(self):
        a = self.publish({"job_id": 5, "status": "rendering"}, to="feed")
        b = self.publish({"job_id": 6, "status": "JobCompleted"}, to="feed")
        self.publish({"job_id": 7, "status": "rendering"}, to="hub")
        c = self.publish({"job_id": 5, "status": "rendering", "seq": a}, to="feed")  # a repeat keeps its seq
        self.assertEqual((a, b, c), (1, 2, 1))

        status, _, body = self.farm.api("GET", "/jobs/active", token=self.access)
        self.assertEqual(status, 200)
        self.assertEqual([job["job_id"] for job in body["data"]["jobs"]], [5, 7])
        self.assertEqual(body["data"]["last_seq"], 4)

        status, headers, body = self.farm.api("GET", "/jobs/updates?since_seq=1", token=self.access)
        self.assertEqual(status, 200)
        self.assertEqual([e["job_id"] for e in body["data"]["events"]], [6, 5])
        self.assertEqual(body["data"]["last_seq"], 4)
        tag = headers["ETag"]
        connection = http.client.HTTPConnection(self.farm.host, self.farm.port, timeout=10)
        connection.request("GET", "/api/v2/jobs/updates?since_seq=1",
                           headers={"Authorization": f"Bearer {self.access}", "If-None-Match": tag})
        response = connection.getresponse()
        response.read()
        connection.close()
        self.assertEqual(response.status, 304)
        self.assertEqual(self.farm.control("realtime/streams")["not_modified"], 1)
        self.assertEqual(self.farm.api("GET", "/jobs/updates?since_seq=1")[0], 401)

    def test_hub_answers_drops_and_raw_bytes(self):
        data = self.token()
        for answer, status, kind in [("close", 200, "text/event-stream"), ("html", 200, "text/html"),
                                     ("status", 503, "application/json")]:
            with self.subTest(answer=answer):
                self.farm.control("realtime/hub", {"answer": answer, "status": 503})
                response, connection = self.open_hub(data["token"], [data["topic"]])
                self.assertEqual(response.status, status)
                self.assertEqual(response.getheader("Content-Type"), kind)
                if answer == "close":
                    self.assertEqual(response.read(), b"")
                connection.close()

        self.farm.control("realtime/hub", {"answer": "stream", "heartbeat": 0.05})
        response, connection = self.open_hub(data["token"], [data["topic"]])
        self.assertEqual(response.readline(), b":\n")
        self.assertEqual(len(self.farm.control("realtime/streams")["streams"]), 1)
        self.farm.control("realtime/drop", {"after_bytes": 4})
        self.publish({"job_id": 9, "status": "rendering"})
        rest = response.read()
        self.assertTrue(rest.endswith(b"id: "), rest)
        connection.close()

        self.farm.control("realtime/raw", {"chunks": [{"data": "data: {\"a\""}, {"data": ": 1}\n\n", "delay": 0.05}]})
        response, connection = self.open_hub(data["token"], [data["topic"]])
        self.assertEqual(response.read(), b'data: {"a": 1}\n\n')
        connection.close()


if __name__ == "__main__":
    unittest.main()
