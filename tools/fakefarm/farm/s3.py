"""S3-compatible listing of the user's storage space, and the service routes around it.

`S3Listing` answers ListObjectsV2 on the bucket's virtual host ("velmora-spaces.s3.us-east-1.amazonaws.com"),
which tests reach through the client's connect_to redirection. Every request is checked the way the storage
checks it: Signature Version 4 (computed here from the raw request, independently of any client), the temporary
credentials and their session token, and the request time against the storage's clock, which a test may skew.
The objects it lists are those of the shared store (storage.py), uploaded ones included.

`SpacesApi` holds the service routes that hand out those credentials and act on the space:
GET /aws/sts/session, DELETE /aws/objects and POST /aws/folders.
"""

import base64
import datetime
import hashlib
import hmac
import secrets
import threading
import time
import urllib.parse
from xml.sax.saxutils import escape

from .httpd import CONTROL_PREFIX, ApiError, Response, data_response, json_response
from .presign import aws_quote as _aws_quote
from .presign import parse_query
from .state import TokenState

BUCKET = "velmora-spaces"
REGION = "us-east-1"
HOST = f"{BUCKET}.s3.{REGION}.amazonaws.com"
EMPTY_SHA256 = hashlib.sha256(b"").hexdigest()
MAX_SKEW_SECS = 15 * 60
CREDENTIAL_TTL_SECS = 3600
API_PREFIX = "/api/v2"

# The shapes the service may answer the session in; tests pick one with /__control/sts-shape.
STS_SHAPES = ("nested", "nested-snake", "flat", "flat-camel", "array")


def error_response(status, code, message, **extra):
    members = "".join(f"<{name}>{escape(str(value))}</{name}>" for name, value in extra.items())
    body = f'<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>{code}</Code><Message>{escape(message)}</Message>{members}</Error>'
    return Response(status, body.encode("utf-8"), "application/xml")


def _amz_time(unix_secs):
    return datetime.datetime.fromtimestamp(unix_secs, datetime.timezone.utc)


class _Credentials:
    def __init__(self, user, secret, token, expires):
        self.user = user
        self.secret = secret
        self.token = token
        self.expires = expires


class S3Listing:
    def __init__(self, storage):
        self._storage = storage
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        """Credentials, the request log and the session shape; the objects and the clock are the store's."""
        with self._lock:
            self._credentials = {}
            self._requests = []
            self._sts_shape = "nested"

    # Objects

    def put(self, key, size=0):
        self._storage.put_placeholder(key, size)

    def delete(self, key):
        return self._storage.delete(key)

    def keys(self):
        return self._storage.keys()

    # Credentials

    def mint(self, user):
        access_key = "ASIA" + secrets.token_hex(8).upper()
        entry = _Credentials(user, secrets.token_urlsafe(30), "FQoG" + secrets.token_urlsafe(48), time.time() + CREDENTIAL_TTL_SECS)
        with self._lock:
            self._credentials[access_key] = entry
        expiration = _amz_time(entry.expires).strftime("%Y-%m-%dT%H:%M:%SZ")
        return access_key, entry.secret, entry.token, expiration

    def expire_credentials(self):
        with self._lock:
            for entry in self._credentials.values():
                entry.expires = min(entry.expires, time.time())

    # Test controls

    def set_clock_offset(self, seconds):
        self._storage.set_clock_offset(seconds)

    def set_sts_shape(self, shape):
        with self._lock:
            self._sts_shape = shape

    def sts_shape(self):
        with self._lock:
            return self._sts_shape

    def requests(self):
        with self._lock:
            return list(self._requests)

    def now(self):
        return self._storage.now()

    # Requests

    @staticmethod
    def claims(request):
        host = request.headers.get("Host", "").split(":")[0].lower()
        return host == HOST

    def handle(self, request):
        response = self._answer(request)
        self.record(request, response.status)
        return response

    def record(self, request, status):
        """One line of the storage request log (status 0: the connection was closed without an answer)."""
        with self._lock:
            self._requests.append(
                {
                    "target": request.path + ("?" + request.raw_query if request.raw_query else ""),
                    "headers": {name.lower(): value for name, value in request.headers.items()},
                    "status": status,
                }
            )

    def _answer(self, request):
        if request.method != "GET" or request.path != "/":
            return error_response(405, "MethodNotAllowed", "only ListObjectsV2 (GET /) is served on the bucket host")
        query = parse_query(request.raw_query)
        if query is None:
            return error_response(400, "InvalidArgument", "malformed query string")
        refusal = self._verify(request, query)
        if refusal is not None:
            return refusal
        params = dict(query)
        if params.get("list-type") != "2":
            return error_response(400, "InvalidArgument", "only list-type=2 is served")
        return self._list(params)

    def _verify(self, request, query):
        auth = request.headers.get("Authorization", "")
        scheme, _, rest = auth.partition(" ")
        if scheme != "AWS4-HMAC-SHA256":
            return error_response(403, "AccessDenied", "Signature Version 4 authorization required")
        fields = {}
        for item in rest.split(","):
            name, _, value = item.strip().partition("=")
            fields[name] = value
        credential = fields.get("Credential", "").split("/")
        signed_headers = fields.get("SignedHeaders", "")
        signature = fields.get("Signature", "")
        if len(credential) != 5 or credential[3:] != ["s3", "aws4_request"] or not signature:
            return error_response(400, "AuthorizationHeaderMalformed", "the authorization header is malformed")
        access_key, date_stamp, region = credential[:3]
        if region != REGION:
            return error_response(400, "AuthorizationHeaderMalformed", f"the region '{region}' is wrong; expecting '{REGION}'")
        names = signed_headers.split(";")
        for required in ("host", "x-amz-content-sha256", "x-amz-date", "x-amz-security-token"):
            if required not in names:
                return error_response(403, "AccessDenied", f"{required} must be signed")
        if names != sorted(names):
            return error_response(403, "SignatureDoesNotMatch", "signed headers are not in order")

        amz_date = request.headers.get("x-amz-date", "")
        try:
            request_time = datetime.datetime.strptime(amz_date, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            return error_response(403, "AccessDenied", "x-amz-date is missing or malformed")
        server_now = self.now()
        if abs(request_time.timestamp() - server_now) > MAX_SKEW_SECS:
            return error_response(
                403,
                "RequestTimeTooSkewed",
                "The difference between the request time and the current time is too large.",
                RequestTime=amz_date,
                ServerTime=_amz_time(server_now).strftime("%Y-%m-%dT%H:%M:%SZ"),
                MaxAllowedSkewMilliseconds=MAX_SKEW_SECS * 1000,
            )
        if date_stamp != amz_date[:8]:
            return error_response(403, "SignatureDoesNotMatch", "credential date does not match x-amz-date")

        with self._lock:
            entry = self._credentials.get(access_key)
        if entry is None:
            return error_response(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.")
        token = request.headers.get("x-amz-security-token", "")
        if not hmac.compare_digest(token.encode(), entry.token.encode()):
            return error_response(403, "InvalidToken", "The provided token is malformed or otherwise invalid.")
        if entry.expires <= time.time():
            return error_response(400, "ExpiredToken", "The provided token has expired.")
        payload_hash = request.headers.get("x-amz-content-sha256", "")
        if payload_hash not in (EMPTY_SHA256, "UNSIGNED-PAYLOAD"):
            return error_response(400, "XAmzContentSHA256Mismatch", "the content hash does not match the empty body")

        canonical_query = "&".join(
            f"{n}={v}" for n, v in sorted((_aws_quote(n), _aws_quote(v)) for n, v in query)
        )
        canonical_uri = "/".join(_aws_quote(urllib.parse.unquote(s)) for s in request.path.split("/"))
        canonical_headers = "".join(
            f"{name}:{' '.join((request.headers.get(name) or '').split())}\n" for name in names
        )
        canonical_request = "\n".join(
            ["GET", canonical_uri, canonical_query, canonical_headers, signed_headers, payload_hash]
        )
        scope = f"{date_stamp}/{region}/s3/aws4_request"
        string_to_sign = "\n".join(
            ["AWS4-HMAC-SHA256", amz_date, scope, hashlib.sha256(canonical_request.encode()).hexdigest()]
        )
        key = ("AWS4" + entry.secret).encode()
        for part in (date_stamp, region, "s3", "aws4_request"):
            key = hmac.new(key, part.encode(), hashlib.sha256).digest()
        expected = hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest()
        if not hmac.compare_digest(expected, signature):
            return error_response(
                403,
                "SignatureDoesNotMatch",
                "The request signature we calculated does not match the signature you provided.",
                CanonicalRequest=canonical_request,
                StringToSign=string_to_sign,
            )
        # A key may only ever read the space of the user it was minted for.
        prefix = dict(query).get("prefix", "")
        if not prefix.startswith(entry.user.space_root):
            return error_response(403, "AccessDenied", "Access Denied")
        return None

    def _list(self, params):
        prefix = params.get("prefix", "")
        delimiter = params.get("delimiter", "")
        try:
            max_keys = int(params.get("max-keys", "1000"))
        except ValueError:
            return error_response(400, "InvalidArgument", "max-keys must be a whole number")
        max_keys = max(0, min(max_keys, 1000))
        token = params.get("continuation-token")
        after = None
        if token is not None:
            try:
                after = base64.urlsafe_b64decode(token.encode("ascii")).decode("utf-8")
            except (ValueError, UnicodeError):
                return error_response(400, "InvalidArgument", "The continuation token provided is incorrect")

        objects = self._storage.listing()
        # Keys in UTF-8 byte order, as the storage sorts them.
        entries = []  # (sort key, "key" or "prefix", text)
        seen_prefixes = set()
        for key in sorted(objects, key=lambda k: k.encode("utf-8")):
            if not key.startswith(prefix):
                continue
            rest = key[len(prefix):]
            if delimiter and delimiter in rest:
                common = prefix + rest[: rest.index(delimiter) + len(delimiter)]
                if common not in seen_prefixes:
                    seen_prefixes.add(common)
                    entries.append((common, "prefix", common))
                continue
            entries.append((key, "key", key))
        if after is not None:
            # The token names the last entry of the previous page; a folder there stood for all its keys.
            entries = [e for e in entries if e[0].encode("utf-8") > after.encode("utf-8")]
        page, more = entries[:max_keys], len(entries) > max_keys

        parts = [
            '<?xml version="1.0" encoding="UTF-8"?>',
            '<ListBucketResult xmlns="http://s3.amazonaws.com/doc/2006-03-01/">',
            f"<Name>{BUCKET}</Name>",
            f"<Prefix>{escape(prefix)}</Prefix>",
        ]
        if delimiter:
            parts.append(f"<Delimiter>{escape(delimiter)}</Delimiter>")
        parts.append(f"<MaxKeys>{max_keys}</MaxKeys><KeyCount>{len(page)}</KeyCount>")
        parts.append(f"<IsTruncated>{'true' if more else 'false'}</IsTruncated>")
        if token is not None:
            parts.append(f"<ContinuationToken>{escape(token)}</ContinuationToken>")
        if more:
            last = page[-1][0]
            parts.append(
                f"<NextContinuationToken>{base64.urlsafe_b64encode(last.encode()).decode()}</NextContinuationToken>"
            )
        for _, kind, text in page:
            if kind == "key":
                size, etag, modified = objects[text]
                parts.append(
                    f"<Contents><Key>{escape(text)}</Key><LastModified>{modified}</LastModified>"
                    f"<ETag>{escape(etag)}</ETag><Size>{size}</Size><StorageClass>STANDARD</StorageClass></Contents>"
                )
            else:
                parts.append(f"<CommonPrefixes><Prefix>{escape(text)}</Prefix></CommonPrefixes>")
        parts.append("</ListBucketResult>")
        return Response(200, "".join(parts).encode("utf-8"), "application/xml")


def authenticated_user(farm, request):
    """The user of the bearer token, or a 401 (the same refusals as the other service routes)."""
    token = request.bearer_token()
    if token is None:
        raise ApiError(401, "missing bearer token")
    state, user, _ = farm.authenticate(token)
    if state != TokenState.OK or user is None:
        raise ApiError(401, "invalid access token" if state == TokenState.UNKNOWN else f"access token {state}")
    return user


class SpacesApi:
    def __init__(self, farm, listing):
        self._farm = farm
        self._listing = listing

    def register(self, router):
        router.add("GET", API_PREFIX + "/aws/sts/session", self.sts_session)
        router.add("DELETE", API_PREFIX + "/aws/objects", self.delete_object)
        router.add("POST", API_PREFIX + "/aws/folders", self.create_folder)
        return router

    def sts_session(self, request):
        user = authenticated_user(self._farm, request)
        access_key, secret, token, expiration = self._listing.mint(user)
        shape = self._listing.sts_shape()
        place = {"region": REGION, "bucket": BUCKET, "prefix": user.space_root}
        if shape == "nested":
            body = {
                **place,
                "credentials": {"accessKeyId": access_key, "secretAccessKey": secret, "sessionToken": token},
                "expiration": expiration,
                "useAccelerateEndpoint": False,
            }
        elif shape == "nested-snake":
            body = {
                **place,
                "credentials": {
                    "access_key_id": access_key,
                    "secret_access_key": secret,
                    "session_token": token,
                    "expiration": expiration,
                },
            }
        elif shape == "flat":
            body = {**place, "access_key_id": access_key, "secret_access_key": secret, "session_token": token}
        elif shape == "flat-camel":
            body = {**place, "accessKeyId": access_key, "secretAccessKey": secret, "sessionToken": token,
                    "expiration": expiration, "accelerate": True}
        else:  # array: the record's nine values in order
            body = [[access_key, secret, token, expiration], None, None, None, REGION, BUCKET, user.space_root]
            # The array form comes without the envelope.
            return json_response(200, body)
        return data_response(body)

    def delete_object(self, request):
        user = authenticated_user(self._farm, request)
        body = request.json()
        key = body.get("key") if isinstance(body, dict) else None
        if not isinstance(key, str) or not key:
            raise ApiError(422, "key must be a non-empty text", errors=[{"field": "key", "code": "invalid"}])
        if not key.startswith(user.space_root) or ".." in key.split("/"):
            raise ApiError(403, f"forbidden-prefix: {key} is outside the space {user.space_root}")
        return data_response({"deleted": self._listing.delete(key)})

    def create_folder(self, request):
        user = authenticated_user(self._farm, request)
        body = request.json()
        if not isinstance(body, dict) or set(body) - {"folderName", "parentPath"}:
            raise ApiError(422, "body must be {folderName, parentPath?}", errors=[{"field": "body", "code": "invalid"}])
        name, parent = body.get("folderName"), body.get("parentPath")
        segments = ([] if parent is None else str(parent).split("/")) + [name]
        if not isinstance(name, str) or (parent is not None and not isinstance(parent, str)) or any(
            s in ("", ".", "..") or "\\" in s for s in segments
        ):
            raise ApiError(422, "folderName and parentPath must be plain folder names",
                           errors=[{"field": "folderName", "code": "invalid"}])
        key = user.space_root + "/".join(segments) + "/"
        self._listing.put(key, 0)
        return data_response({"key": key})


class S3Control:
    """Test controls of the storage: objects, the storage clock, the session's answer shape, the request log."""

    def __init__(self, listing):
        self._listing = listing

    def register(self, router):
        router.add("POST", CONTROL_PREFIX + "s3/objects", self.put_objects)
        router.add("GET", CONTROL_PREFIX + "s3/objects", self.list_objects)
        router.add("POST", CONTROL_PREFIX + "s3/clock", self.clock)
        router.add("POST", CONTROL_PREFIX + "s3/expire-credentials", self.expire)
        router.add("GET", CONTROL_PREFIX + "s3/requests", self.requests)
        router.add("POST", CONTROL_PREFIX + "sts-shape", self.shape)
        return router

    def put_objects(self, request):
        body = request.json()
        objects = body.get("objects") if isinstance(body, dict) else None
        if not isinstance(objects, list) or not all(
            isinstance(o, dict) and isinstance(o.get("key"), str) and isinstance(o.get("size", 0), int) for o in objects
        ):
            raise ApiError(400, '"objects" must be a list of {key, size?}')
        for entry in objects:
            self._listing.put(entry["key"], entry.get("size", 0))
        return json_response(200, {"ok": True})

    def list_objects(self, request):
        return json_response(200, self._listing.keys())

    def clock(self, request):
        body = request.json()
        seconds = body.get("seconds") if isinstance(body, dict) else None
        if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
            raise ApiError(400, '"seconds" must be a number')
        self._listing.set_clock_offset(seconds)
        return json_response(200, {"ok": True})

    def expire(self, request):
        self._listing.expire_credentials()
        return json_response(200, {"ok": True})

    def requests(self, request):
        return json_response(200, self._listing.requests())

    def shape(self, request):
        body = request.json()
        shape = body.get("shape") if isinstance(body, dict) else None
        if shape not in STS_SHAPES:
            raise ApiError(400, f'"shape" must be one of {", ".join(STS_SHAPES)}')
        self._listing.set_sts_shape(shape)
        return json_response(200, {"ok": True})
