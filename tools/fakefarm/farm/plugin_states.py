"""The service's plug-in state reports: POST /desktop/plugin-states takes one snapshot of the client's plug-in states
under a bearer token. Tests read every request that reached the route, with its headers and body as received, to
see what the client sent and where its token went.
"""

import threading

from .httpd import CONTROL_PREFIX, data_response, json_response
from .s3 import API_PREFIX, authenticated_user


class PluginStates:
    def __init__(self, farm):
        self._farm = farm
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._requests = []

    def register(self, router):
        router.add("POST", API_PREFIX + "/desktop/plugin-states", self.report)
        return router

    def register_control(self, router):
        router.add("GET", CONTROL_PREFIX + "plugin-states", self.requests)
        return router

    def report(self, request):
        # Recorded before the token check, so a refused request shows what it carried too.
        with self._lock:
            self._requests.append({
                "headers": dict(request.headers.items()),
                "body": request.body.decode("utf-8", "replace"),
            })
        authenticated_user(self._farm, request)
        return data_response(None)

    def requests(self, request):
        with self._lock:
            return json_response(200, list(self._requests))
