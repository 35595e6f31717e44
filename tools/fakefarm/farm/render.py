"""The render views and the job board: the paged recent and history lists, one job, its board, and the three
board actions with the bodies the service accepts (exactly the members named, nothing else).

The rows are whatever a test hands to /__control/render-jobs, answered verbatim so that clients meet the
service's loose rows (numbers as text, missing members, ids that are no integers).

`RenderCreate` is the farm's side of job creation: the five create routes deduplicate by "Idempotency-Key"
(one job per key, whatever number of resends), and the resolve route tells a client what became of a key it
is unsure about. Faults are injected per key or per route *after* the commit, which is where a real client
cannot tell whether its job exists.
"""

import json
import threading
import time

from .httpd import CONTROL_PREFIX, DROP, ApiError, data_response, json_response
from .s3 import API_PREFIX, authenticated_user

PAGE_ROWS = 20

# The per-job views a test can give a job; one that was not given answers the service's "no such resource".
_RESOURCES = ("qc-report", "plaintext-log", "analysis-result", "failure-reason")

_BOARD_BODIES = {
    "flag": [{"ref", "kind"}],
    "say": [{"chip_value"}, {"text"}],
    "answer": [{"thread_id", "answer_key"}],
}


class RenderBoard:
    def __init__(self, farm):
        self._farm = farm
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._lists = {"recent": [], "history": []}
            self._boards = {}
            self._resources = {}
            self._dialogues = []
            self._output_lookups = {}  # job id -> number of GET /jobs/{id}/outputs answered

    def register(self, router):
        # Before "/render/{id}", which would otherwise take these paths' last segment as a job id.
        router.add("GET", API_PREFIX + "/render/qc-reports", self.qc_reports)
        router.add("GET", API_PREFIX + "/render/recent", lambda r: self.page(r, "recent"))
        router.add("GET", API_PREFIX + "/render/history", lambda r: self.page(r, "history"))
        router.add("GET", API_PREFIX + "/render/{id}", self.job)
        router.add("GET", API_PREFIX + "/render/{id}/board", self.board)
        for name in _RESOURCES:
            router.add("GET", API_PREFIX + "/render/{id}/" + name, lambda r, name=name: self.resource(r, name))
        router.add("GET", API_PREFIX + "/chat/dialogues", self.dialogues)
        router.add("GET", API_PREFIX + "/jobs/{id}/outputs", self.outputs)
        for action in _BOARD_BODIES:
            router.add("POST", API_PREFIX + "/render/{id}/board/" + action,
                       lambda r, action=action: self.act(r, action))
        return router

    def register_control(self, router):
        router.add("POST", CONTROL_PREFIX + "render-jobs", self.set_jobs)
        router.add("POST", CONTROL_PREFIX + "render/resources", self.set_resources)
        router.add("GET", CONTROL_PREFIX + "render/output-lookups", self.output_lookups)
        return router

    def output_lookups(self, request):
        """{"<id>": count} of the output folder lookups answered per job."""
        with self._lock:
            return json_response(200, {str(k): v for k, v in self._output_lookups.items()})

    def set_resources(self, request):
        """{jobs?: {"<id>": {"<resource>": value}}, dialogues?: value}; a job's resources replace its earlier ones."""
        body = request.json()
        if not isinstance(body, dict) or not isinstance(body.get("jobs", {}), dict):
            raise ApiError(400, 'body must be {"jobs": {"<id>": {resource: value}}, "dialogues": value}')
        jobs = {}
        for key, resources in body.get("jobs", {}).items():
            if not key.isdigit() or not isinstance(resources, dict) or not set(resources) <= set(_RESOURCES):
                raise ApiError(400, f"job {key}: resources are an object of {sorted(_RESOURCES)}")
            jobs[int(key)] = dict(resources)
        with self._lock:
            self._resources.update(jobs)
            if "dialogues" in body:
                self._dialogues = body["dialogues"]
        return json_response(200, {"ok": True})

    def set_jobs(self, request):
        body = request.json()
        if not isinstance(body, dict) or not all(isinstance(body.get(n, []), list) for n in ("recent", "history")):
            raise ApiError(400, 'body must be {"recent": [rows], "history": [rows]}')
        with self._lock:
            self._lists = {"recent": list(body.get("recent", [])), "history": list(body.get("history", []))}
        return json_response(200, {"ok": True})

    def page(self, request, which):
        authenticated_user(self._farm, request)
        try:
            page = int(request.query_value("page") or "1")
        except ValueError:
            raise ApiError(422, "page must be a whole number", errors=[{"field": "page", "code": "invalid"}]) from None
        with self._lock:
            rows = list(self._lists[which])
        last_page = max(1, -(-len(rows) // PAGE_ROWS))
        start = (max(page, 1) - 1) * PAGE_ROWS
        return data_response(
            {"paginate": {"data": rows[start:start + PAGE_ROWS], "current_page": page, "last_page": last_page}}
        )

    def _find(self, request):
        authenticated_user(self._farm, request)
        try:
            job_id = int(request.params["id"])
        except ValueError:
            job_id = None
        with self._lock:
            for row in self._lists["recent"] + self._lists["history"]:
                if isinstance(row, dict) and type(row.get("id")) is int and row["id"] == job_id:
                    return job_id, row
            if job_id in self._resources:
                return job_id, {"id": job_id}
        raise ApiError(404, "render job not found", error_code="render.job-not-found")

    def job(self, request):
        _, row = self._find(request)
        return data_response(row)

    def outputs(self, request):
        """The job's output folder name as its row carries it ("renderoutput_folder_name"; null when absent)."""
        job_id, row = self._find(request)
        with self._lock:
            self._output_lookups[job_id] = self._output_lookups.get(job_id, 0) + 1
        return data_response({"renderoutput_folder_name": row.get("renderoutput_folder_name")})

    def board(self, request):
        job_id, _ = self._find(request)
        with self._lock:
            return data_response({"items": list(self._boards.get(job_id, []))})

    def act(self, request, action):
        job_id, _ = self._find(request)
        body = request.json()
        if not isinstance(body, dict) or set(body) not in _BOARD_BODIES[action] or not all(
            isinstance(v, str) for v in body.values()
        ):
            raise ApiError(422, f"the {action} body has other members than the service accepts",
                           errors=[{"field": "body", "code": "invalid"}])
        item = {"action": action, **body}
        with self._lock:
            self._boards.setdefault(job_id, []).append(item)
            count = len(self._boards[job_id])
        return data_response({"item": item, "count": count})

    def resource(self, request, name):
        job_id, _ = self._find(request)
        with self._lock:
            resources = self._resources.get(job_id, {})
            if name in resources:
                return data_response(resources[name])
        raise ApiError(404, f"job {job_id} has no {name}", error_code="common.requested-resource-not-found")

    def qc_reports(self, request):
        """{"<id>": report} for the asked ids that have a "qc-report"; other ids are left out."""
        authenticated_user(self._farm, request)
        ids = [part for part in (request.query_value("ids") or "").split(",") if part]
        if not all(part.isdigit() for part in ids):
            raise ApiError(422, "ids must be job ids joined by commas", errors=[{"field": "ids", "code": "invalid"}])
        with self._lock:
            reports = {
                str(int(part)): self._resources[int(part)]["qc-report"]
                for part in ids
                if "qc-report" in self._resources.get(int(part), {})
            }
        return data_response(reports)

    def dialogues(self, request):
        """The dialogues given to the control call, and the query as it arrived (state first, then page)."""
        authenticated_user(self._farm, request)
        with self._lock:
            dialogues = self._dialogues
        return data_response({"dialogues": dialogues, "query": request.raw_query})


ROUTES = {
    "3dsmax": "/render/create/simple/3dsmax",
    "maya": "/render/create/simple/maya",
    "c4d": "/render/create/simple/c4d",
    "houdini": "/render/create/plugin/houdini",
    "blend": "/render/create/plugin/blend",
}
_FAULT_MODES = ("drop", "hold", "status", "no-id", "hold-commit")
# A resend that arrives while the key's first create is still held before its commit waits this long for it.
_ARRIVAL_WAIT_SECS = 120


class _Fault:
    def __init__(self, mode, seconds, status, count):
        self.mode = mode
        self.seconds = seconds
        self.status = status
        self.count = count


class RenderCreate:
    """Job creation under idempotency keys. A key is in one of three states: arriving (a create has come in and
    is held before its commit), made (it committed a job) or void (a resolve found it unseen; it never makes a
    job afterwards)."""

    def __init__(self, farm):
        self._farm = farm
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._jobs = []  # in commit order
            self._by_key = {}
            self._arriving = {}  # key -> threading.Event set at its commit
            self._void = set()
            self._faults = {}  # key or route -> [_Fault]
            self._resolve_envelope = True
            self._resolve_answers = {}  # key -> [answer body]
            self._next_id = 5001

    def register(self, router):
        for dcc, route in ROUTES.items():
            router.add("POST", API_PREFIX + route, lambda r, route=route: self.create(r, route))
        router.add("POST", API_PREFIX + "/render/submissions/{key}/resolve", self.resolve)
        return router

    def register_control(self, router):
        router.add("GET", CONTROL_PREFIX + "render/jobs", self.jobs)
        router.add("GET", CONTROL_PREFIX + "render/arriving", self.arriving)
        router.add("POST", CONTROL_PREFIX + "render/create-fault", self.set_fault)
        router.add("POST", CONTROL_PREFIX + "render/resolve", self.set_resolve)
        return router

    # Control

    def jobs(self, request):
        with self._lock:
            return json_response(200, [dict(job) for job in self._jobs])

    def arriving(self, request):
        """The keys whose first create has arrived and is held before its commit."""
        with self._lock:
            return json_response(200, sorted(self._arriving))

    def set_fault(self, request):
        body = request.json()
        if not isinstance(body, dict):
            raise ApiError(400, "control body must be a JSON object")
        target = body.get("key") or body.get("route")
        if not isinstance(target, str) or not target:
            raise ApiError(400, 'needs a "key" or a "route"')
        if body.get("route") and body["route"] not in ROUTES.values():
            raise ApiError(400, f'"route" must be one of {sorted(ROUTES.values())}')
        mode = body.get("mode")
        if mode not in _FAULT_MODES:
            raise ApiError(400, f'"mode" must be one of {list(_FAULT_MODES)}')
        seconds = body.get("seconds", 0)
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)) or seconds < 0:
            raise ApiError(400, '"seconds" must be a number of seconds')
        status = body.get("status", 503)
        if isinstance(status, bool) or not isinstance(status, int) or not 100 <= status <= 599:
            raise ApiError(400, '"status" must be an HTTP status')
        count = body.get("count", 1)
        if isinstance(count, bool) or not isinstance(count, int) or count < 1:
            raise ApiError(400, '"count" must be a whole number of at least 1')
        message = body.get("message")
        fault = _Fault(mode, seconds, status, count)
        fault.message = message if isinstance(message, str) else f"injected HTTP {status}"
        fault.error_code = body.get("error_code")
        with self._lock:
            self._faults.setdefault(target, []).append(fault)
        return json_response(200, {"ok": True})

    def set_resolve(self, request):
        """{envelope?: bool, key?, answer?: body, count?}: answers with or without "data"; or the next `count`
        resolves of `key` answer `answer` (inside the envelope) instead of the key's real state."""
        body = request.json()
        if not isinstance(body, dict):
            raise ApiError(400, "control body must be a JSON object")
        with self._lock:
            if "envelope" in body:
                self._resolve_envelope = bool(body["envelope"])
            if "key" in body:
                count = body.get("count", 1)
                self._resolve_answers[body["key"]] = [body.get("answer")] * count
        return json_response(200, {"ok": True})

    # Service

    def _take_fault(self, key, route, *, before_commit):
        with self._lock:
            for target in (key, route):
                faults = self._faults.get(target, [])
                for fault in faults:
                    if (fault.mode == "hold-commit") == before_commit:
                        fault.count -= 1
                        if fault.count == 0:
                            faults.remove(fault)
                        return fault
        return None

    def create(self, request, route):
        user = authenticated_user(self._farm, request)
        key = request.headers.get("Idempotency-Key")
        if not key:
            raise ApiError(422, "Idempotency-Key is required", errors=[{"field": "Idempotency-Key", "code": "required"}])
        body = request.body.decode("utf-8", "replace")
        try:
            parsed = json.loads(body)
        except ValueError:
            parsed = None
        if not isinstance(parsed, dict):
            raise ApiError(422, "the body must be a JSON object", errors=[{"field": "body", "code": "invalid"}])

        job = self._arrive(key, route, user, body)
        if job is None:
            raise ApiError(503, "the first create of this key is still committing")
        if job == "void":
            raise ApiError(409, "this idempotency key was closed by a resolve", error_code="render.idempotency-key-void")
        with self._lock:
            if job["body"] != body:
                job["mismatched"] += 1
                raise ApiError(422, "Idempotency-Key reused with another body",
                               error_code="render.idempotency-key-mismatch")
            job["creates"] += 1

        fault = self._take_fault(key, route, before_commit=False)
        if fault is not None:
            if fault.mode == "drop":
                return DROP
            if fault.mode == "hold":
                time.sleep(fault.seconds)
            elif fault.mode == "status":
                members = {"error_code": fault.error_code} if isinstance(fault.error_code, str) else {}
                raise ApiError(fault.status, fault.message, **members)
            elif fault.mode == "no-id":
                return data_response({"job_status": "queued"})
        return data_response({"id": job["id"], "job_status": "queued"})

    def _arrive(self, key, route, user, body):
        """The key's job (committing it when this is the key's first create), "void", or None when a create of
        the key held before its commit did not commit in time."""
        with self._lock:
            if key in self._void:
                return "void"
            if key in self._by_key:
                return self._by_key[key]
            event = self._arriving.get(key)
            first = event is None
            if first:
                event = self._arriving[key] = threading.Event()
        if not first:
            event.wait(_ARRIVAL_WAIT_SECS)
            with self._lock:
                return self._by_key.get(key)
        hold = self._take_fault(key, route, before_commit=True)
        if hold is not None:
            time.sleep(hold.seconds)
        with self._lock:
            job = {"id": self._next_id, "key": key, "route": route, "user_id": user.id, "body": body,
                   "creates": 0, "mismatched": 0}
            self._next_id += 1
            self._jobs.append(job)
            self._by_key[key] = job
            del self._arriving[key]
        event.set()
        return job

    def resolve(self, request):
        authenticated_user(self._farm, request)
        key = request.params["key"]
        with self._lock:
            forced = self._resolve_answers.get(key)
            if forced:
                answer = forced.pop(0)
            elif key in self._by_key:
                answer = {"state": "created", "job_id": self._by_key[key]["id"]}
            elif key in self._arriving:
                answer = {"state": "pending"}
            else:
                self._void.add(key)
                answer = {"state": "void"}
            envelope = self._resolve_envelope
        return data_response(answer) if envelope else json_response(200, answer)
