"""Query-string Signature Version 4: the presigned URLs the service hands out, and their check when one comes back
to the storage. The double signs with a key of its own (minted per process), so a URL is only good here, for the
method, key, query and header values it was signed with, until it expires."""

import datetime
import hashlib
import hmac
import re
import secrets
import urllib.parse

ALGORITHM = "AWS4-HMAC-SHA256"
REGION = "us-east-1"
ACCESS_KEY_ID = "AKIAFAKEFARMPRESIGN1"
UNSIGNED_PAYLOAD = "UNSIGNED-PAYLOAD"
MAX_EXPIRES_SECS = 7 * 24 * 3600
_REQUIRED = ("X-Amz-Algorithm", "X-Amz-Credential", "X-Amz-Date", "X-Amz-Expires", "X-Amz-SignedHeaders",
             "X-Amz-Signature")


_UNRESERVED = re.compile(r"[A-Za-z0-9_.~-]*")


def aws_quote(text):
    # Most names, values and path segments need no escape at all: the regular expression is far cheaper than quote.
    if _UNRESERVED.fullmatch(text):
        return text
    return urllib.parse.quote(text, safe="-_.~")


def parse_query(raw):
    """[(name, value)] decoded as the storage decodes them: "%XX" only, a "+" stays a plus sign; None when
    the query is not valid percent-encoded UTF-8."""
    pairs = []
    for part in raw.split("&") if raw else []:
        name, _, value = part.partition("=")
        try:
            pairs.append((urllib.parse.unquote(name, errors="strict"), urllib.parse.unquote(value, errors="strict")))
        except UnicodeDecodeError:
            return None
    return pairs


def canonical_uri(path):
    return "/".join(aws_quote(urllib.parse.unquote(segment)) for segment in path.split("/"))


def canonical_query(pairs):
    return "&".join(f"{n}={v}" for n, v in sorted((aws_quote(n), aws_quote(v)) for n, v in pairs))


def amz_date(unix_secs):
    return datetime.datetime.fromtimestamp(unix_secs, datetime.timezone.utc).strftime("%Y%m%dT%H%M%SZ")


def iso_time(unix_secs):
    return datetime.datetime.fromtimestamp(unix_secs, datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


class Refusal(Exception):
    """Why the storage refuses a presigned request: an S3 error code, its status and extra XML members."""

    def __init__(self, status, code, message, **extra):
        super().__init__(message)
        self.status = status
        self.code = code
        self.message = message
        self.extra = extra


class Presigner:
    def __init__(self):
        self._secret = secrets.token_urlsafe(30)
        # The signing key depends on the day only: derived once per day, not per URL (the benchmarks ask for
        # thousands of URLs a second).
        self._keys = {}

    def _signing_key(self, date_stamp):
        key = self._keys.get(date_stamp)
        if key is None:
            key = ("AWS4" + self._secret).encode()
            for part in (date_stamp, REGION, "s3", "aws4_request"):
                key = hmac.new(key, part.encode(), hashlib.sha256).digest()
            self._keys = {date_stamp: key}
        return key

    def _signature(self, date_stamp, timestamp, canonical_request):
        scope = f"{date_stamp}/{REGION}/s3/aws4_request"
        string_to_sign = "\n".join(
            [ALGORITHM, timestamp, scope, hashlib.sha256(canonical_request.encode()).hexdigest()]
        )
        key = self._signing_key(date_stamp)
        return hmac.new(key, string_to_sign.encode(), hashlib.sha256).hexdigest(), string_to_sign

    def sign(self, method, origin, path, now, expires, query=None, headers=None):
        """The URL `origin` + `path` presigned for `method`, with the extra `query` pairs and the `headers`
        (lower-case name -> value) bound into the signature beside host."""
        headers = {name.lower(): value for name, value in (headers or {}).items()}
        headers["host"] = urllib.parse.urlsplit(origin).netloc
        names = sorted(headers)
        timestamp = amz_date(now)
        pairs = [(name, str(value)) for name, value in (query or {}).items() if value is not None]
        pairs += [
            ("X-Amz-Algorithm", ALGORITHM),
            ("X-Amz-Credential", f"{ACCESS_KEY_ID}/{timestamp[:8]}/{REGION}/s3/aws4_request"),
            ("X-Amz-Date", timestamp),
            ("X-Amz-Expires", str(expires)),
            ("X-Amz-SignedHeaders", ";".join(names)),
        ]
        canonical_headers = "".join(f"{name}:{' '.join(str(headers[name]).split())}\n" for name in names)
        query_text = canonical_query(pairs)
        canonical_request = "\n".join(
            [method, canonical_uri(path), query_text, canonical_headers, ";".join(names), UNSIGNED_PAYLOAD]
        )
        signature, _ = self._signature(timestamp[:8], timestamp, canonical_request)
        return f"{origin}{path}?{query_text}&X-Amz-Signature={signature}"

    def verify(self, request, pairs, now, force_expired=False):
        """Raises a `Refusal` unless the request carries a signature of this presigner that is still valid and
        signs every x-amz-* header the request carries."""
        params = dict(pairs)
        if any(name not in params for name in _REQUIRED):
            raise Refusal(403, "AccessDenied", "Query-string authentication version 4 requires the X-Amz-Algorithm, "
                          "X-Amz-Credential, X-Amz-Signature, X-Amz-Date, X-Amz-SignedHeaders, and X-Amz-Expires "
                          "parameters.")
        if params["X-Amz-Algorithm"] != ALGORITHM:
            raise Refusal(400, "AuthorizationQueryParametersError", "X-Amz-Algorithm only supports \"AWS4-HMAC-SHA256\"")
        credential = params["X-Amz-Credential"].split("/")
        if len(credential) != 5 or credential[3:] != ["s3", "aws4_request"]:
            raise Refusal(400, "AuthorizationQueryParametersError", "X-Amz-Credential is malformed")
        access_key, date_stamp, region = credential[:3]
        if access_key != ACCESS_KEY_ID:
            raise Refusal(403, "InvalidAccessKeyId", "The AWS Access Key Id you provided does not exist in our records.")
        if region != REGION:
            raise Refusal(400, "AuthorizationQueryParametersError", f"the region '{region}' is wrong; expecting '{REGION}'")
        timestamp = params["X-Amz-Date"]
        try:
            signed_at = datetime.datetime.strptime(timestamp, "%Y%m%dT%H%M%SZ").replace(tzinfo=datetime.timezone.utc)
            expires = int(params["X-Amz-Expires"])
        except ValueError:
            raise Refusal(400, "AuthorizationQueryParametersError", "X-Amz-Date or X-Amz-Expires is malformed") from None
        if not 1 <= expires <= MAX_EXPIRES_SECS or date_stamp != timestamp[:8]:
            raise Refusal(400, "AuthorizationQueryParametersError", "X-Amz-Expires or the credential date is invalid")
        ends = signed_at.timestamp() + expires
        if force_expired or now > ends:
            raise Refusal(403, "AccessDenied", "Request has expired", **{
                "X-Amz-Expires": expires, "Expires": iso_time(ends), "ServerTime": iso_time(now)})

        names = params["X-Amz-SignedHeaders"].lower().split(";")
        if "host" not in names:
            raise Refusal(400, "AuthorizationQueryParametersError", "host must be a signed header")
        unsigned = sorted({name.lower() for name in request.headers.keys()
                           if name.lower().startswith("x-amz-") and name.lower() not in names})
        if unsigned:
            raise Refusal(403, "AccessDenied", "There were headers present in the request which were not signed",
                          HeadersNotSigned=", ".join(unsigned))
        canonical_headers = "".join(
            f"{name}:{' '.join((request.headers.get(name) or '').split())}\n" for name in names
        )
        canonical_request = "\n".join([
            request.method,
            canonical_uri(request.path),
            canonical_query([(n, v) for n, v in pairs if n != "X-Amz-Signature"]),
            canonical_headers,
            ";".join(names),
            UNSIGNED_PAYLOAD,
        ])
        expected, string_to_sign = self._signature(date_stamp, timestamp, canonical_request)
        if not hmac.compare_digest(expected, params["X-Amz-Signature"]):
            raise Refusal(403, "SignatureDoesNotMatch",
                          "The request signature we calculated does not match the signature you provided.",
                          CanonicalRequest=canonical_request, StringToSign=string_to_sign)
