"""State of the double: the service's accounts, sessions and uploads (Farm), and the test harness's
view of the traffic (Traffic). Both are shared by all request threads, each behind its own lock.
"""

import base64
import collections
import copy
import dataclasses
import hmac
import json
import secrets
import threading
import time

ACCESS_TTL_SECS = 15 * 60
REFRESH_TTL_SECS = 30 * 24 * 3600
PAGE_KEY_LIMIT = 20000
# A project lease that is neither renewed nor given back is freed after this long.
LEASE_TTL_SECS = 300


def _b64url(raw):
    return base64.urlsafe_b64encode(raw).rstrip(b"=").decode("ascii")


def make_access_token(sub, exp):
    """An unsigned JWT: the client reads its claims but never checks a signature, and the double
    only trusts tokens it has issued itself (looked up, never decoded)."""
    header = _b64url(json.dumps({"alg": "none", "typ": "JWT"}).encode())
    payload = _b64url(
        json.dumps({"sub": sub, "exp": exp, "iat": int(time.time()), "jti": secrets.token_hex(8)}).encode()
    )
    return f"{header}.{payload}."


@dataclasses.dataclass
class User:
    id: int
    email: str
    password: str
    space_prefix: str
    username: str = None
    credits: float = None
    features: object = None
    # An answer the sign-in gives instead of tokens once the password matches (MFA, lockout...).
    login: dict = None
    # Any other members of the seed entry (uwf_id, full_name, working_folder_name...), answered by the profile.
    extra: dict = None

    @classmethod
    def from_seed(cls, entry):
        if not isinstance(entry, dict):
            raise ValueError("each seed user must be an object")
        for name, kind in (("id", int), ("email", str), ("password", str), ("space_prefix", str)):
            if not isinstance(entry.get(name), kind) or isinstance(entry.get(name), bool):
                raise ValueError(f"seed user needs {name!r} of type {kind.__name__}")
        login = entry.get("login")
        if login is not None and (not isinstance(login, dict) or not isinstance(login.get("status", 200), int)):
            raise ValueError('a seed user\'s "login" must be an object with a whole "status"')
        known = {f.name for f in dataclasses.fields(cls)} - {"extra"}
        user = cls(**{k: copy.deepcopy(v) for k, v in entry.items() if k in known})
        user.extra = {k: copy.deepcopy(v) for k, v in entry.items() if k not in known and k != "extra"}
        return user

    def profile(self):
        answer = {
            "id": self.id,
            "email": self.email,
            "username": self.username,
            "space_prefix": self.space_prefix,
            "credits": self.credits,
            "features": self.features,
        }
        for name, value in (self.extra or {}).items():
            answer.setdefault(name, value)
        return answer

    @property
    def space_root(self):
        return self.space_prefix if self.space_prefix.endswith("/") else self.space_prefix + "/"


@dataclasses.dataclass
class _Family:
    """One sign-in and every token pair rotated out of it."""

    user_id: int
    revoked: bool = False


@dataclasses.dataclass
class _AccessToken:
    user_id: int
    family: str
    exp: float


@dataclasses.dataclass
class _RefreshToken:
    family: str
    exp: float
    rotated: bool = False


class TokenState:
    OK = "ok"
    UNKNOWN = "unknown"
    EXPIRED = "expired"
    REVOKED = "revoked"
    REUSED = "reused"


@dataclasses.dataclass
class Upload:
    upload_id: str
    user_id: int
    key: str
    content_type: str
    part_size: int
    file_size: int


@dataclasses.dataclass
class _Lease:
    token: str
    expires: float


class LeaseLocked(Exception):
    """Another upload holds the project's lease."""

    def __init__(self, prefix):
        super().__init__(prefix)
        self.prefix = prefix


def lease_prefix(prefix):
    return prefix if prefix.endswith("/") else prefix + "/"


@dataclasses.dataclass
class _CompletionPage:
    token: str
    present_keys: list
    omitted: list


class Farm:
    def __init__(self, seed, storage):
        self._seed = seed
        self.storage = storage
        self.base_url = None
        self.tls_base_url = None
        self._lock = threading.Lock()
        self.reset()

    def bind(self, base_url, tls_base_url=None):
        self.base_url = base_url
        # The TLS listener's address, which "{tls}" in the registry's answers stands for.
        self.tls_base_url = tls_base_url
        self.storage.bind(base_url)

    def reset(self):
        users = [User.from_seed(entry) for entry in self._seed.get("users", [])]
        with self._lock:
            self._users = {user.id: user for user in users}
            self._families = {}
            self._access = {}
            self._refresh = {}
            self._uploads = {}
            self._leases = {}
            self._lease_clock_offset = 0
            self._completions = {}
            self._commits = []
            self._plugins = copy.deepcopy(self._seed.get("plugins", {}))
            self._software = copy.deepcopy(self._seed.get("software", {}))
        self.storage.reset()

    # Accounts

    def find_user(self, login):
        """Users sign in with their email (any letter case) or their exact user name."""
        with self._lock:
            for user in self._users.values():
                if user.email.lower() == login.lower() or (user.username is not None and user.username == login):
                    return user
        return None

    @staticmethod
    def password_matches(user, password):
        return hmac.compare_digest(user.password.encode(), password.encode())

    def user(self, user_id):
        with self._lock:
            return self._users.get(user_id)

    # Sessions

    def open_session(self, user):
        family = secrets.token_hex(8)
        with self._lock:
            self._families[family] = _Family(user.id)
            return self._issue_pair(user.id, family)

    def _issue_pair(self, user_id, family):
        now = time.time()
        access = make_access_token(str(user_id), int(now + ACCESS_TTL_SECS))
        refresh = "rt_" + secrets.token_urlsafe(32)
        self._access[access] = _AccessToken(user_id, family, now + ACCESS_TTL_SECS)
        self._refresh[refresh] = _RefreshToken(family, now + REFRESH_TTL_SECS)
        return access, refresh

    def authenticate(self, access):
        """(TokenState, user, family)."""
        with self._lock:
            entry = self._access.get(access)
            if entry is None:
                return TokenState.UNKNOWN, None, None
            if self._families[entry.family].revoked:
                return TokenState.REVOKED, None, None
            if entry.exp <= time.time():
                return TokenState.EXPIRED, None, None
            return TokenState.OK, self._users.get(entry.user_id), entry.family

    def rotate(self, refresh):
        """(TokenState, new access, new refresh). Presenting a token that was already rotated
        means two holders share it: the whole family is revoked, the honest holder included."""
        with self._lock:
            entry = self._refresh.get(refresh)
            if entry is None:
                return TokenState.UNKNOWN, None, None
            family = self._families[entry.family]
            if family.revoked:
                return TokenState.REVOKED, None, None
            if entry.rotated:
                family.revoked = True
                return TokenState.REUSED, None, None
            if entry.exp <= time.time():
                return TokenState.EXPIRED, None, None
            entry.rotated = True
            access, new_refresh = self._issue_pair(family.user_id, entry.family)
            return TokenState.OK, access, new_refresh

    def revoke_family(self, family):
        with self._lock:
            self._families[family].revoked = True

    def sign_ins(self):
        """Every sign-in in the order it was opened: its user, whether it was revoked (by sign-out or a reused
        refresh token) and every refresh token issued in it, so tests can tell which refresh tokens still work."""
        with self._lock:
            tokens = collections.defaultdict(list)
            for token, entry in self._refresh.items():
                tokens[entry.family].append(token)
            return [
                {"user_id": family.user_id, "revoked": family.revoked, "refresh_tokens": tokens[name]}
                for name, family in self._families.items()
            ]

    def expire_tokens(self, refresh_too):
        now = time.time()
        with self._lock:
            for entry in self._access.values():
                entry.exp = min(entry.exp, now)
            if refresh_too:
                for entry in self._refresh.values():
                    entry.exp = min(entry.exp, now)

    # Registry

    def plugin_latest(self, dcc):
        with self._lock:
            return copy.deepcopy(self._plugins.get(dcc))

    def set_plugins(self, answers):
        """Replaces the registry body of each named DCC; null removes the DCC (its route answers 404)."""
        with self._lock:
            for dcc, body in answers.items():
                if body is None:
                    self._plugins.pop(dcc, None)
                else:
                    self._plugins[dcc] = copy.deepcopy(body)

    def common_software(self, dcc):
        with self._lock:
            return copy.deepcopy(self._software.get(dcc))

    def set_software(self, answers):
        """Replaces the software list of each named farm key; null removes the key (its route answers 404)."""
        with self._lock:
            for dcc, body in answers.items():
                if body is None:
                    self._software.pop(dcc, None)
                else:
                    self._software[dcc] = copy.deepcopy(body)

    # Uploads

    def create_upload(self, user, key, content_type, part_size, file_size):
        upload = Upload(secrets.token_hex(16), user.id, key, content_type, part_size, file_size)
        with self._lock:
            self._uploads[upload.upload_id] = upload
        self.storage.open_upload(upload.upload_id, key, content_type)
        return upload

    def find_upload(self, user, upload_id, key):
        with self._lock:
            upload = self._uploads.get(upload_id)
        if upload is None or upload.user_id != user.id or upload.key != key:
            return None
        return upload

    def abort_upload(self, upload):
        with self._lock:
            self._uploads.pop(upload.upload_id, None)
        self.storage.forget_upload(upload.upload_id)

    def complete_upload(self, upload, parts, crc32_text, checksum_type, object_size):
        """The storage's completion (storage.CompletionError when it refuses); the upload is gone after it."""
        result = self.storage.complete_upload(upload.upload_id, parts, crc32_text, checksum_type, object_size)
        with self._lock:
            self._uploads.pop(upload.upload_id, None)
        return result

    # Project leases: one token per project prefix (with a trailing "/"), alive for LEASE_TTL_SECS after it was
    # taken or last renewed. A lease that timed out is free for anyone, as if it had been given back.

    def _lease_now(self):
        return time.time() + self._lease_clock_offset

    def _live_lease(self, prefix):
        lease = self._leases.get(prefix)
        if lease is not None and lease.expires <= self._lease_now():
            del self._leases[prefix]
            lease = None
        return lease

    def take_lease(self, project_prefix, existing_token):
        """The project's token, renewed. A live lease goes only to the holder of its token (LeaseLocked
        otherwise); a free project is leased to the caller's token when it brings one, else to a new one."""
        prefix = lease_prefix(project_prefix)
        with self._lock:
            lease = self._live_lease(prefix)
            if lease is not None and lease.token != existing_token:
                raise LeaseLocked(prefix)
            token = existing_token or "lease_" + secrets.token_hex(12)
            self._leases[prefix] = _Lease(token, self._lease_now() + LEASE_TTL_SECS)
            return token

    def renew_lease(self, project_prefix, token):
        """The heartbeat: the holder's lease lives another LEASE_TTL_SECS; a lease that already timed out is
        taken again when nobody else took it meanwhile."""
        self.take_lease(project_prefix, token)

    def check_lease(self, project_prefix, token):
        """LeaseLocked when `token` is given and the project's live lease is another one."""
        prefix = lease_prefix(project_prefix)
        with self._lock:
            lease = self._live_lease(prefix)
        if token is not None and lease is not None and lease.token != token:
            raise LeaseLocked(prefix)

    def check_lease_of_key(self, key, token):
        """check_lease for every live lease whose project holds the key."""
        with self._lock:
            prefixes = [prefix for prefix in list(self._leases) if key.startswith(prefix) and self._live_lease(prefix)]
        for prefix in prefixes:
            self.check_lease(prefix, token)

    def release_lease(self, project_prefix, token):
        prefix = lease_prefix(project_prefix)
        with self._lock:
            lease = self._live_lease(prefix)
            if lease is None or lease.token != token:
                return False
            del self._leases[prefix]
            return True

    def leases(self):
        """{prefix: {"token", "expires_in"}} of the live leases."""
        with self._lock:
            now = self._lease_now()
            return {prefix: {"token": lease.token, "expires_in": lease.expires - now}
                    for prefix in list(self._leases) if (lease := self._live_lease(prefix)) is not None}

    def set_lease_clock_offset(self, seconds):
        with self._lock:
            self._lease_clock_offset = seconds

    def put_completion_page(self, user, project_prefix, session_id, page_index, present_keys, omitted):
        page = _CompletionPage("pg_" + secrets.token_hex(12), present_keys, omitted)
        with self._lock:
            pages = self._completions.setdefault((user.id, project_prefix, session_id), {})
            pages[page_index] = page
        return page.token

    def completion_pages(self, user, project_prefix, session_id):
        """The session's pages in index order, or None when a page is missing in between."""
        with self._lock:
            pages = dict(self._completions.get((user.id, project_prefix, session_id), {}))
        ordered = [pages.get(i) for i in range(len(pages))]
        return None if None in ordered else ordered

    def finish_completion(self, user, project_prefix, session_id, pages, lease_token):
        with self._lock:
            self._completions.pop((user.id, project_prefix, session_id), None)
            self._commits.append({
                "projectPrefix": project_prefix,
                "leaseToken": lease_token,
                "presentKeys": [key for page in pages for key in page.present_keys],
                "omitted": [entry for page in pages for entry in page.omitted],
            })

    def commits(self):
        """Every paged completion committed since the reset, oldest first."""
        with self._lock:
            return copy.deepcopy(self._commits)


@dataclasses.dataclass
class Fault:
    status: int
    remaining: int
    retry_after: object = None
    body: object = None
    # Extra answer headers (a redirect's Location, say) and a body sent verbatim instead of JSON.
    headers: dict = None
    raw: str = None
    content_type: str = None
    # The head and half the body are sent, then the connection closes.
    cut_body: bool = False


# A held answer is let go after this long even when the test never releases it, so a failed test cannot leave a
# request thread of the double waiting for good.
HOLD_LIMIT_SECS = 60


@dataclasses.dataclass
class _Delay:
    seconds: float
    remaining: int = None  # None: every answer until cleared


class Traffic:
    """What the tests see and steer of the traffic: call counts, faults, delays, held answers, the Date skew.
    Endpoints are keyed "METHOD /path", the path as received and without its query."""

    def __init__(self):
        self._lock = threading.Lock()
        # Held answers wait on this; a release or a reset wakes them.
        self._released = threading.Condition(self._lock)
        self._releases = collections.Counter()
        self._resets = 0
        self._holds = {}
        self._held = collections.Counter()
        self.reset()

    def reset(self):
        with self._lock:
            self._calls = collections.Counter()
            self._faults = {}
            self._delays = {}
            self._date_offset = 0
            self._holds = {}
            self._resets += 1
            self._released.notify_all()

    def record_call(self, endpoint):
        with self._lock:
            self._calls[endpoint] += 1

    def calls(self):
        with self._lock:
            return dict(self._calls)

    def set_fault(self, endpoint, fault):
        with self._lock:
            if fault.remaining > 0:
                self._faults[endpoint] = fault
            else:
                self._faults.pop(endpoint, None)

    def take_fault(self, endpoint):
        with self._lock:
            fault = self._faults.get(endpoint)
            if fault is None:
                return None
            fault.remaining -= 1
            if fault.remaining <= 0:
                del self._faults[endpoint]
            return fault

    def set_delay(self, endpoint, seconds, count):
        with self._lock:
            if seconds > 0 and count != 0:
                self._delays[endpoint] = _Delay(seconds, count)
            else:
                self._delays.pop(endpoint, None)

    def take_delay(self, endpoint):
        with self._lock:
            delay = self._delays.get(endpoint)
            if delay is None:
                return 0
            if delay.remaining is not None:
                delay.remaining -= 1
                if delay.remaining <= 0:
                    del self._delays[endpoint]
            return delay.seconds

    def set_hold(self, endpoint, count):
        with self._lock:
            if count > 0:
                self._holds[endpoint] = count
            else:
                self._holds.pop(endpoint, None)

    def release(self, endpoint):
        """Lets every held answer of the endpoint go and holds no further ones."""
        with self._lock:
            self._holds.pop(endpoint, None)
            self._releases[endpoint] += 1
            self._released.notify_all()

    def wait_if_held(self, endpoint):
        """Blocks the request while a hold of its endpoint takes it, until released (or HOLD_LIMIT_SECS)."""
        with self._lock:
            remaining = self._holds.get(endpoint, 0)
            if remaining <= 0:
                return
            if remaining == 1:
                del self._holds[endpoint]
            else:
                self._holds[endpoint] = remaining - 1
            self._held[endpoint] += 1
            started = (self._releases[endpoint], self._resets)
            try:
                self._released.wait_for(
                    lambda: (self._releases[endpoint], self._resets) != started, timeout=HOLD_LIMIT_SECS
                )
            finally:
                self._held[endpoint] -= 1
                if self._held[endpoint] <= 0:
                    del self._held[endpoint]

    def held(self):
        """{endpoint: number of answers waiting now}."""
        with self._lock:
            return dict(self._held)

    def date_offset(self):
        with self._lock:
            return self._date_offset

    def set_date_offset(self, seconds):
        with self._lock:
            self._date_offset = seconds
