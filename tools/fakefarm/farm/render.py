"""The render views and the job board: the paged recent and history lists, one job, its board, and the three
board actions with the bodies the service accepts (exactly the members named, nothing else).

The rows are whatever a test hands to /__control/render-jobs, answered verbatim so that clients meet the
service's loose rows (numbers as text, missing members, ids that are no integers).
"""

import threading

from .httpd import CONTROL_PREFIX, ApiError, data_response, json_response
from .s3 import API_PREFIX, authenticated_user

PAGE_ROWS = 20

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

    def register(self, router):
        router.add("GET", API_PREFIX + "/render/recent", lambda r: self.page(r, "recent"))
        router.add("GET", API_PREFIX + "/render/history", lambda r: self.page(r, "history"))
        router.add("GET", API_PREFIX + "/render/{id}", self.job)
        router.add("GET", API_PREFIX + "/render/{id}/board", self.board)
        for action in _BOARD_BODIES:
            router.add("POST", API_PREFIX + "/render/{id}/board/" + action,
                       lambda r, action=action: self.act(r, action))
        return router

    def register_control(self, router):
        router.add("POST", CONTROL_PREFIX + "render-jobs", self.set_jobs)
        return router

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
        raise ApiError(404, "render job not found", error_code="render.job-not-found")

    def job(self, request):
        _, row = self._find(request)
        return data_response(row)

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
