"""The service's REST API under /api/v2: sign-in and tokens, profile and credits, the public
plug-in registry and software lists, and the upload calls.

Successful answers wrap their payload in {"data": ...}; failed ones are {"message": ...} with an
"error_code" text or an "errors" list where the service sends one. The two registry calls answer
their bodies bare, as the service does.
"""

from .httpd import ApiError, data_response, json_response
from .state import PAGE_KEY_LIMIT, LeaseLocked, TokenState, lease_prefix
from .storage import MAX_PART_NUMBER, CompletionError

API_PREFIX = "/api/v2"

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
    if not key.startswith(user.space_root) or ".." in key.split("/"):
        raise ApiError(403, f"forbidden-prefix: {key} is outside the space {user.space_root}",
                       error_code="forbidden-prefix")


def _project_inside_space(user, project_prefix):
    _inside_space(user, lease_prefix(project_prefix))


def _locked(error):
    return ApiError(409, f"project-locked: {error.prefix} is being uploaded by another client",
                    error_code="project-locked")


def _completed_parts(values):
    """[(PartNumber, ETag)] of a completion's "parts", as the storage's CompleteMultipartUpload names them."""
    parts = []
    for value in values:
        if not isinstance(value, dict) or not isinstance(value.get("ETag"), str):
            raise _invalid("parts", "each part needs a PartNumber and an ETag")
        parts.append((_uint(value, "PartNumber", low=1, high=MAX_PART_NUMBER), value["ETag"]))
    return parts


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
            ("POST", "/uploads/mpu/complete", self.mpu_complete),
            ("POST", "/uploads/sign-batch", self.sign_upload_puts),
            ("POST", "/render/plugin/sign-sidecars", self.sign_sidecar_puts),
            ("POST", "/uploads/lease/heartbeat", self.lease_heartbeat),
            ("POST", "/uploads/lease/release", self.lease_release),
            ("POST", "/uploads/complete", self.complete_legacy),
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
        # Seeds may point archive URLs at the double itself with "{base}", or at its TLS listener with "{tls}".
        response = json_response(200, body)
        response.body = response.body.replace(b"{base}", self._farm.base_url.encode())
        if self._farm.tls_base_url:
            response.body = response.body.replace(b"{tls}", self._farm.tls_base_url.encode())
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
            _project_inside_space(user, project_prefix)
            try:
                lease_token = self._farm.take_lease(project_prefix, existing_token)
            except LeaseLocked as error:
                raise _locked(error) from None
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
            # The part's checksum is signed into its URL: the storage takes only a body declared with it.
            url = self._farm.storage.presign("PUT", upload.key, crc32=_text(part, "crc32"),
                                             uploadId=upload.upload_id, partNumber=number)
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

    def mpu_complete(self, request):
        user, _ = self._authenticate(request)
        body = _object(request)
        upload = self._upload_of(user, _text(body, "uploadId"), _text(body, "key"))
        parts = _completed_parts(_list(body, "parts"))
        crc32_text = _text(body, "crc32", optional=True)
        checksum_type = _text(body, "checksumType", optional=True)
        object_size = None if body.get("objectSize") is None else _uint(body, "objectSize")
        if self._farm.storage.external:
            # The parts went to another server: the upload is closed with nothing here to check or assemble.
            self._farm.abort_upload(upload)
            return data_response({"key": upload.key})
        try:
            result = self._farm.complete_upload(upload, parts, crc32_text, checksum_type, object_size)
        except CompletionError as error:
            status = 404 if error.code == "NoSuchUpload" else 400
            raise ApiError(status, f"{error.code}: {error.message}", error_code=error.code) from None
        return data_response(result)

    def sign_upload_puts(self, request):
        user, _ = self._authenticate(request)
        return self._sign_puts(request, user)

    def sign_sidecar_puts(self, request):
        self._authenticate(request)
        return self._sign_puts(request, None)

    def _sign_puts(self, request, space_owner):
        body = _object(request)
        token = _text(body, "existingToken", optional=True)
        urls = []
        for entry in _list(body, "files"):
            if not isinstance(entry, dict):
                raise _invalid("files", "each file must be an object")
            key = _text(entry, "key")
            crc32 = _text(entry, "crc32")
            if space_owner is not None:
                _inside_space(space_owner, key)
                try:
                    self._farm.check_lease_of_key(key, token)
                except LeaseLocked as error:
                    raise _locked(error) from None
            urls.append({"key": key, "url": self._farm.storage.presign("PUT", key, crc32=crc32)})
        return data_response({"urls": urls})

    def _lease_request(self, request):
        user, _ = self._authenticate(request)
        body = _object(request)
        project_prefix = _text(body, "projectPrefix")
        _project_inside_space(user, project_prefix)
        return project_prefix, _text(body, "leaseToken")

    def lease_heartbeat(self, request):
        project_prefix, token = self._lease_request(request)
        try:
            self._farm.renew_lease(project_prefix, token)
        except LeaseLocked as error:
            raise _locked(error) from None
        return data_response({"renewed": True})

    def lease_release(self, request):
        project_prefix, token = self._lease_request(request)
        return data_response({"released": self._farm.release_lease(project_prefix, token)})

    def _finish_project(self, project_prefix, token, missing):
        """A project completed with the caller's lease frees the lease: the upload is over."""
        if token is not None and not missing:
            self._farm.release_lease(project_prefix, token)

    def complete_legacy(self, request):
        user, _ = self._authenticate(request)
        body = _object(request)
        project_prefix = _text(body, "projectPrefix")
        _project_inside_space(user, project_prefix)
        keys = _list(body, "expectedKeys")
        if not all(isinstance(key, str) for key in keys):
            raise _invalid("expectedKeys", "expectedKeys must be a list of texts")
        token = _text(body, "leaseToken", optional=True)
        try:
            self._farm.check_lease(project_prefix, token)
        except LeaseLocked as error:
            raise _locked(error) from None
        missing = self._farm.storage.missing_keys(keys)
        if missing:
            return json_response(409, {"message": f"{len(missing)} expected keys are not stored",
                                       "data": {"synced": False, "missing": missing}})
        self._finish_project(project_prefix, token, missing)
        return data_response({"synced": True})

    def complete_page(self, request):
        user, _ = self._authenticate(request)
        body = _object(request)
        project_prefix = _text(body, "projectPrefix")
        _project_inside_space(user, project_prefix)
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
        lease_token = _text(body, "leaseToken", optional=True)
        _project_inside_space(user, project_prefix)
        try:
            self._farm.check_lease(project_prefix, lease_token)
        except LeaseLocked as error:
            raise _locked(error) from None
        pages = self._farm.completion_pages(user, project_prefix, session_id)
        if not pages or tokens != [page.token for page in pages]:
            raise _invalid("pageTokens", "page tokens do not match the pages received")
        missing = self._farm.storage.missing_keys([key for page in pages for key in page.present_keys])
        omitted = [entry for page in pages for entry in page.omitted]
        self._farm.finish_completion(user, project_prefix, session_id, pages, lease_token)
        self._finish_project(project_prefix, lease_token, missing)
        return data_response(
            {
                "synced": not missing,
                "decision": "complete" if not missing else "incomplete",
                "criticalMissing": missing,
                "omitted": omitted,
            }
        )
