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
        known = {f.name for f in dataclasses.fields(cls)}
        return cls(**{k: copy.deepcopy(v) for k, v in entry.items() if k in known})

    def profile(self):
        return {
            "id": self.id,
            "email": self.email,
            "username": self.username,
            "space_prefix": self.space_prefix,
            "credits": self.credits,
            "features": self.features,
        }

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
class _CompletionPage:
    token: str
    present_keys: list
    omitted: list


class Farm:
    def __init__(self, seed, storage):
        self._seed = seed
        self.storage = storage
        self.base_url = None
        self._lock = threading.Lock()
        self.reset()

    def bind(self, base_url):
        self.base_url = base_url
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
            self._completions = {}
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

    def common_software(self, dcc):
        with self._lock:
            return copy.deepcopy(self._software.get(dcc))

    # Uploads

    def create_upload(self, user, key, content_type, part_size, file_size):
        upload = Upload(secrets.token_hex(16), user.id, key, content_type, part_size, file_size)
        with self._lock:
            self._uploads[upload.upload_id] = upload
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

    def take_lease(self, project_prefix, existing_token):
        """The token the caller already holds for the project is kept; otherwise a new one is handed out."""
        with self._lock:
            current = self._leases.get(project_prefix)
            if current is not None and existing_token == current:
                return current
            token = "lease_" + secrets.token_hex(12)
            self._leases[project_prefix] = token
            return token

    def lease_covering(self, key):
        """(project prefix, token) of the live lease whose project holds the key, or None."""
        with self._lock:
            for prefix, token in self._leases.items():
                if key.startswith(prefix if prefix.endswith("/") else prefix + "/"):
                    return prefix, token
        return None

    def release_lease(self, project_prefix, token):
        with self._lock:
            if self._leases.get(project_prefix) != token:
                return False
            del self._leases[project_prefix]
            return True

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

    def finish_completion(self, user, project_prefix, session_id):
        with self._lock:
            self._completions.pop((user.id, project_prefix, session_id), None)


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


@dataclasses.dataclass
class _Delay:
    seconds: float
    remaining: int = None  # None: every answer until cleared


class Traffic:
    """What the tests see and steer of the traffic: call counts, faults, delays, the Date skew.
    Endpoints are keyed "METHOD /path", the path as received and without its query."""

    def __init__(self):
        self._lock = threading.Lock()
        self.reset()

    def reset(self):
        with self._lock:
            self._calls = collections.Counter()
            self._faults = {}
            self._delays = {}
            self._date_offset = 0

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

    def date_offset(self):
        with self._lock:
            return self._date_offset

    def set_date_offset(self, seconds):
        with self._lock:
            self._date_offset = seconds
