"""The service's REST API under /api/v2: sign-in and tokens, profile and credits, the public
plug-in registry and software lists, and the upload calls.

Successful answers wrap their payload in {"data": ...}; failed ones are {"message": ...} with an
"error_code" text or an "errors" list where the service sends one. The two registry calls answer
their bodies bare, as the service does.
"""

from .httpd import ApiError, data_response, json_response
from .state import PAGE_KEY_LIMIT, TokenState

API_PREFIX = "/api/v2"
MAX_PART_NUMBER = 10000

_ACCESS_REFUSALS = {
    TokenState.UNKNOWN: "invalid access token",
    TokenState.EXPIRED: "access token expired",
    TokenState.REVOKED: "session revoked",
}

# The client tells a reused refresh token from a dead one by "reuse" in the message.
_REFRESH_REFUSALS = {
    TokenState.UNKNOWN: "invalid refresh token",
    TokenState.EXPIRED: "refresh token expired",
    TokenState.REVOKED: "refresh token revoked",
    TokenState.REUSED: "refresh token reuse detected — every session of this sign-in was revoked",
}


def _invalid(field, message):
    return ApiError(422, message, errors=[{"field": field, "code": "invalid"}])


def _object(request):
    body = request.json()
    if not isinstance(body, dict):
        raise _invalid("body", "request body must be a JSON object")
    return body


def _text(body, name, optional=False):
    value = body.get(name)
    if value is None and optional:
        return None
    if not isinstance(value, str) or not value:
        raise _invalid(name, f"{name} must be a non-empty text")
    return value


def _uint(body, name, low=0, high=2**64 - 1):
    value = body.get(name)
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise _invalid(name, f"{name} must be a whole number from {low} to {high}")
    return value


def _list(body, name, optional=False):
    value = body.get(name)
    if value is None and optional:
        return []
    if not isinstance(value, list):
        raise _invalid(name, f"{name} must be a list")
    return value


def _omitted_entries(values):
    entries = []
    for value in values:
        if not isinstance(value, dict) or not isinstance(value.get("key"), str) or not isinstance(
            value.get("reason"), str
        ):
            raise _invalid("omitted", "each omitted entry needs a key and a reason")
        tier = value.get("tier")
        if tier is not None and not isinstance(tier, str):
            raise _invalid("omitted", "an omitted entry's tier must be a text or null")
        entries.append({"key": value["key"], "reason": value["reason"], "tier": tier})
    return entries


def _inside_space(user, key):
    if not key.startswith(user.space_root):
        raise ApiError(403, f"forbidden-prefix: {key} is outside the space {user.space_root}")


class FarmApi:
    def __init__(self, farm):
        self._farm = farm

    def register(self, router):
        routes = [
            ("POST", "/auth/credentials", self.sign_in),
            ("POST", "/auth/refresh", self.refresh),
            ("POST", "/auth/logout", self.sign_out),
            ("GET", "/auth/profile", self.profile),
            ("GET", "/user/credits", self.credits),
            ("GET", "/plugin/latest-version/{dcc}", self.plugin_latest),
            ("GET", "/common/software/{dcc}", self.common_software),
            ("POST", "/uploads/mpu/create", self.mpu_create),
            ("POST", "/uploads/mpu/sign-batch", self.mpu_sign_batch),
            ("GET", "/uploads/mpu/list-parts", self.mpu_list_parts),
            ("POST", "/uploads/mpu/list-parts", self.mpu_list_parts),
            ("POST", "/uploads/mpu/abort", self.mpu_abort),
            ("POST", "/uploads/sign-batch", self.sign_upload_puts),
            ("POST", "/render/plugin/sign-sidecars", self.sign_sidecar_puts),
            ("POST", "/uploads/lease/release", self.lease_release),
            ("POST", "/uploads/complete/page", self.complete_page),
            ("POST", "/uploads/complete/commit", self.complete_commit),
        ]
        for method, path, handler in routes:
            router.add(method, API_PREFIX + path, handler)
        return router

    def _authenticate(self, request):
        """(user, session family) of the bearer token, or a 401."""
        token = request.bearer_token()
        if token is None:
            raise ApiError(401, "missing bearer token")
        state, user, family = self._farm.authenticate(token)
        if state != TokenState.OK or user is None:
            raise ApiError(401, _ACCESS_REFUSALS.get(state, "invalid access token"))
        return user, family

    # Sign-in and tokens

    def sign_in(self, request):
        body = _object(request)
        username, password = body.get("username"), body.get("password")
        if not isinstance(username, str) or not isinstance(password, str):
            raise ApiError(
                422,
                "username and password are required",
                errors=[{"field": "username", "code": "required"}, {"field": "password", "code": "required"}],
            )
        user = self._farm.find_user(username)
        if user is None or not self._farm.password_matches(user, password):
            raise ApiError(401, "invalid username or password", error_code="auth.failed")
        if user.login and user.login.get("status", 200) != 200:
            return self._scripted_sign_in(user.login)
        access, refresh = self._farm.open_session(user)
        return data_response({"access_token": access, "refresh_token": refresh})

    @staticmethod
    def _scripted_sign_in(login):
        answer = {"message": login.get("message", "")}
        if login.get("error_code") is not None:
            answer["error_code"] = login["error_code"]
        headers = {}
        if login.get("retry_after") is not None:
            headers["Retry-After"] = str(login["retry_after"])
        return json_response(login["status"], answer, headers)

    def refresh(self, request):
        body = _object(request)
        token = _text(body, "refresh_token")
        state, access, refresh = self._farm.rotate(token)
        if state != TokenState.OK:
            raise ApiError(401, _REFRESH_REFUSALS[state])
        return data_response({"access_token": access, "refresh_token": refresh})

    def sign_out(self, request):
        _, family = self._authenticate(request)
        self._farm.revoke_family(family)
        return data_response(None)

    # Profile, credits, registry

    def profile(self, request):
        user, _ = self._authenticate(request)
        return data_response(user.profile())

    def credits(self, request):
        user, _ = self._authenticate(request)
        return data_response({"credits": user.credits if user.credits is not None else 0})

    def plugin_latest(self, request):
        body = self._farm.plugin_latest(request.params["dcc"])
        if body is None:
            raise ApiError(404, f"unknown DCC {request.params['dcc']}")
        return self._bare(body)

    def common_software(self, request):
        body = self._farm.common_software(request.params["dcc"])
        if body is None:
            raise ApiError(404, f"unknown DCC {request.params['dcc']}")
        return self._bare(body)

    def _bare(self, body):
        # Seeds may point archive URLs at the double itself with "{base}".
        response = json_response(200, body)
        response.body = response.body.replace(b"{base}", self._farm.base_url.encode())
        return response

    # Uploads

    def mpu_create(self, request):
        user, _ = self._authenticate(request)
        body = _object(request)
        key = _text(body, "key")
        _inside_space(user, key)
        content_type = _text(body, "contentType")
        part_size = _uint(body, "partSize", low=1)
        file_size = _uint(body, "fileSize")
        project_prefix = _text(body, "projectPrefix", optional=True)
        existing_token = _text(body, "existingToken", optional=True)
        lease_token = None
        if project_prefix is not None:
            _inside_space(user, project_prefix if project_prefix.endswith("/") else project_prefix + "/")
            lease_token = self._farm.take_lease(project_prefix, existing_token)
        upload = self._farm.create_upload(user, key, content_type, part_size, file_size)
        return data_response({"upload_id": upload.upload_id, "key": key, "lease_token": lease_token})

    def _upload_of(self, user, upload_id, key):
        upload = self._farm.find_upload(user, upload_id, key)
        if upload is None:
            raise ApiError(404, "NoSuchUpload: uploadId not found")
        return upload

    def mpu_sign_batch(self, request):
        user, _ = self._authenticate(request)
        body = _object(request)
        upload = self._upload_of(user, _text(body, "uploadId"), _text(body, "key"))
        signed = []
        for part in _list(body, "parts"):
            if not isinstance(part, dict):
                raise _invalid("parts", "each part must be an object")
            number = _uint(part, "partNumber", low=1, high=MAX_PART_NUMBER)
            _text(part, "crc32")
            url = self._farm.storage.presign("PUT", upload.key, uploadId=upload.upload_id, partNumber=number)
            signed.append({"part_number": number, "url": url})
        return data_response({"parts": signed})

    def mpu_list_parts(self, request):
        user, _ = self._authenticate(request)
        if request.method == "GET":
            source = {"uploadId": request.query_value("uploadId"), "key": request.query_value("key")}
        else:
            source = _object(request)
        upload = self._upload_of(user, _text(source, "uploadId"), _text(source, "key"))
        return data_response({"parts": self._farm.storage.listed_parts(upload.upload_id)})

    def mpu_abort(self, request):
        user, _ = self._authenticate(request)
        body = _object(request)
        upload = self._upload_of(user, _text(body, "uploadId"), _text(body, "key"))
        self._farm.abort_upload(upload)
        return data_response({"aborted": True})

    def sign_upload_puts(self, request):
        user, _ = self._authenticate(request)
        return self._sign_puts(request, user)

    def sign_sidecar_puts(self, request):
        self._authenticate(request)
        return self._sign_puts(request, None)

    def _sign_puts(self, request, space_owner):
        body = _object(request)
        existing_token = _text(body, "existingToken", optional=True)
        urls = []
        for entry in _list(body, "files"):
            if not isinstance(entry, dict):
                raise _invalid("files", "each file must be an object")
            key = _text(entry, "key")
            _text(entry, "crc32")
            if space_owner is not None:
                _inside_space(space_owner, key)
                self._lease_allows(key, existing_token)
            urls.append({"key": key, "url": self._farm.storage.presign("PUT", key)})
        return data_response({"urls": urls})

    def _lease_allows(self, key, existing_token):
        """A file of a leased project is signed only for the holder of the lease."""
        held = self._farm.lease_covering(key)
        if held is not None and held[1] != existing_token:
            raise ApiError(409, f"project-locked: {held[0]} is being uploaded under another lease")

    def lease_release(self, request):
        self._authenticate(request)
        body = _object(request)
        released = self._farm.release_lease(_text(body, "projectPrefix"), _text(body, "leaseToken"))
        return data_response({"released": released})

    def complete_page(self, request):
        user, _ = self._authenticate(request)
        body = _object(request)
        project_prefix = _text(body, "projectPrefix")
        session_id = _text(body, "sessionId")
        page_index = _uint(body, "pageIndex", high=2**32 - 1)
        keys = _list(body, "presentKeys")
        if not all(isinstance(key, str) for key in keys):
            raise _invalid("presentKeys", "presentKeys must be a list of texts")
        if len(keys) > PAGE_KEY_LIMIT:
            raise _invalid("presentKeys", f"a page holds at most {PAGE_KEY_LIMIT} keys")
        omitted = _omitted_entries(_list(body, "omitted"))
        token = self._farm.put_completion_page(user, project_prefix, session_id, page_index, keys, omitted)
        return data_response({"pageToken": token})

    def complete_commit(self, request):
        user, _ = self._authenticate(request)
        body = _object(request)
        project_prefix = _text(body, "projectPrefix")
        session_id = _text(body, "sessionId")
        tokens = _list(body, "pageTokens")
        _text(body, "leaseToken", optional=True)
        pages = self._farm.completion_pages(user, project_prefix, session_id)
        if not pages or tokens != [page.token for page in pages]:
            raise _invalid("pageTokens", "page tokens do not match the pages received")
        missing = self._farm.storage.missing_keys([key for page in pages for key in page.present_keys])
        omitted = [entry for page in pages for entry in page.omitted]
        self._farm.finish_completion(user, project_prefix, session_id)
        return data_response(
            {
                "synced": not missing,
                "decision": "complete" if not missing else "incomplete",
                "criticalMissing": missing,
                "omitted": omitted,
            }
        )
