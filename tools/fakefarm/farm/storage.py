"""The S3-compatible store behind the presigned URLs: objects and multipart uploads, their bodies in files under the
double's data folder (bodies of hundreds of MiB are never held in memory), and the storage's clock.

The service routes ask it for presigned URLs, for the parts of a multipart upload, to complete or abort one and for
keys that never arrived; the bucket host (bucket.py) streams bodies in and out; the ListObjectsV2 listing (s3.py)
reads its keys. Objects seeded by the control API or made as folder markers have a size but no body file.
"""

import dataclasses
import hashlib
import itertools
import os
import shutil
import threading
import time
import urllib.parse

from .checksums import crc32_fold, crc32_from_wire, crc32_wire
from .presign import Presigner

BUCKET = "velmora-spaces"
PRESIGN_EXPIRES_SECS = 900
STORAGE_PREFIX = "/storage"
OBJECT_PATH_PREFIX = f"{STORAGE_PREFIX}/{BUCKET}/"
MAX_PART_NUMBER = 10000


def _modified_now():
    return time.strftime("%Y-%m-%dT%H:%M:%S.000Z", time.gmtime())


@dataclasses.dataclass
class StoredObject:
    size: int
    etag: str  # quoted, as the storage answers it
    modified: str
    crc32: int = None  # None for objects without a body (seeded listings, folder markers)
    content_type: str = "application/octet-stream"
    # The body as consecutive files: one for a PUT, the parts' own files for a completed multipart upload.
    segments: list = None


@dataclasses.dataclass
class _Part:
    size: int
    etag: str
    crc32: int
    path: str


@dataclasses.dataclass
class _Upload:
    key: str
    content_type: str
    parts: dict = dataclasses.field(default_factory=dict)


class CompletionError(Exception):
    """A refused CompleteMultipartUpload, with the storage's error code."""

    def __init__(self, code, message):
        super().__init__(message)
        self.code = code
        self.message = message


def _unlink(paths):
    for path in paths:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass


class ObjectStorage:
    def __init__(self, root):
        self.root = root
        self.base_url = None
        self._presigner = Presigner()
        self._names = itertools.count()
        self._lock = threading.Lock()
        self.reset()

    def bind(self, base_url):
        self.base_url = base_url

    def reset(self):
        with self._lock:
            shutil.rmtree(self.root, ignore_errors=True)
            os.makedirs(self.root / "bodies", exist_ok=True)
            self._objects = {}
            self._uploads = {}
            self._clock_offset = 0
            self._presign_origin = None
            self._sign_checksum = True

    # Clock and presigning

    def now(self):
        with self._lock:
            return time.time() + self._clock_offset

    def set_clock_offset(self, seconds):
        with self._lock:
            self._clock_offset = seconds

    def set_presign(self, origin=..., sign_checksum=...):
        """Where presigned URLs point (None: this double) and whether PUT URLs sign x-amz-checksum-crc32."""
        with self._lock:
            if origin is not ...:
                self._presign_origin = origin
            if sign_checksum is not ...:
                self._sign_checksum = sign_checksum

    @property
    def external(self):
        """True while presigned URLs point at another server: the bytes then never reach this store."""
        with self._lock:
            return self._presign_origin is not None

    def presign(self, method, key, crc32=None, headers=None, **query):
        """A path-style URL of the key for one method. A PUT's CRC (wire form) is signed as the value of
        x-amz-checksum-crc32, so the storage takes only a body declared with that checksum. Query values that
        are None are left out."""
        headers = dict(headers or {})
        with self._lock:
            origin = self._presign_origin or self.base_url
            if crc32 is not None and self._sign_checksum:
                headers["x-amz-checksum-crc32"] = crc32
        path = OBJECT_PATH_PREFIX + urllib.parse.quote(key, safe="/")
        # The service signs with its own clock; the storage checks the expiry with its (skewable) one.
        return self._presigner.sign(method, origin, path, time.time(), PRESIGN_EXPIRES_SECS, query, headers)

    def verify(self, request, pairs, force_expired=False):
        """Raises presign.Refusal unless the request is presigned by this double and still valid."""
        self._presigner.verify(request, pairs, self.now(), force_expired)

    # Bodies

    def new_body_path(self):
        return str(self.root / "bodies" / f"{next(self._names)}.body")

    # Objects

    def put_placeholder(self, key, size=0):
        """An object with a size but no body (control seeding, folder markers)."""
        etag = '"' + hashlib.md5(f"{key}:{size}".encode()).hexdigest() + '"'
        self._install(key, StoredObject(size, etag, _modified_now()))

    def store_object(self, key, path, size, md5_hex, crc32, content_type):
        self._install(key, StoredObject(size, f'"{md5_hex}"', _modified_now(), crc32, content_type, [(path, size)]))

    def _install(self, key, stored):
        with self._lock:
            old = self._objects.get(key)
            self._objects[key] = stored
        if old is not None and old.segments:
            _unlink(path for path, _ in old.segments)

    def delete(self, key):
        with self._lock:
            old = self._objects.pop(key, None)
        if old is None:
            return 0
        if old.segments:
            _unlink(path for path, _ in old.segments)
        return 1

    def keys(self):
        with self._lock:
            return sorted(self._objects)

    def listing(self):
        """{key: (size, etag, modified)} of every object."""
        with self._lock:
            return {key: (o.size, o.etag, o.modified) for key, o in self._objects.items()}

    def head(self, key):
        with self._lock:
            return self._objects.get(key)

    def open_body(self, key):
        """(object, [open files of its body]) or (None, []). The files are opened at once, so a replacement
        that unlinks them meanwhile does not cut a read short."""
        with self._lock:
            stored = self._objects.get(key)
            if stored is None:
                return None, []
            return stored, [(open(path, "rb"), size) for path, size in stored.segments or []]

    def info(self, key):
        stored = self.head(key)
        if stored is None:
            return None
        return {"key": key, "size": stored.size, "etag": stored.etag, "content_type": stored.content_type,
                "crc32": None if stored.crc32 is None else crc32_wire(stored.crc32)}

    def missing_keys(self, keys):
        """The keys among these that the store does not hold (none while presigned URLs point elsewhere)."""
        if self.external:
            return []
        with self._lock:
            return [key for key in keys if key not in self._objects]

    # Multipart uploads

    def open_upload(self, upload_id, key, content_type):
        with self._lock:
            self._uploads[upload_id] = _Upload(key, content_type)

    def has_upload(self, upload_id, key):
        with self._lock:
            upload = self._uploads.get(upload_id)
            return upload is not None and upload.key == key

    def store_part(self, upload_id, key, number, path, size, md5_hex, crc32):
        """Keeps (or replaces) one part; False when the upload was completed or aborted meanwhile."""
        with self._lock:
            upload = self._uploads.get(upload_id)
            if upload is None or upload.key != key:
                old = None
                stored = False
            else:
                old = upload.parts.get(number)
                upload.parts[number] = _Part(size, f'"{md5_hex}"', crc32, path)
                stored = True
        _unlink([path] if not stored else [old.path] if old is not None else [])
        return stored

    def listed_parts(self, upload_id):
        """[{"part_number", "etag", "size", "crc32"}] in part order ([] for an unknown upload)."""
        with self._lock:
            upload = self._uploads.get(upload_id)
            parts = sorted(upload.parts.items()) if upload is not None else []
        return [{"part_number": n, "etag": p.etag, "size": p.size, "crc32": crc32_wire(p.crc32)} for n, p in parts]

    def complete_upload(self, upload_id, parts, crc32_text, checksum_type, object_size):
        """Makes the object from the listed parts [(number, etag)]; raises CompletionError when the list does
        not name stored parts in ascending order, the sizes do not add up to object_size, or the fold of the
        part CRCs is not the declared full-object CRC. A refused completion leaves the upload open."""
        declared = None
        if crc32_text is not None:
            declared = crc32_from_wire(crc32_text)
            if declared is None:
                raise CompletionError("InvalidRequest", "Value for x-amz-checksum-crc32 is invalid.")
            if checksum_type != "FULL_OBJECT":
                raise CompletionError("InvalidRequest", "only the FULL_OBJECT checksum type is supported")
        with self._lock:
            upload = self._uploads.get(upload_id)
            if upload is None:
                raise CompletionError("NoSuchUpload", "The specified upload does not exist.")
            if not parts:
                raise CompletionError("MalformedXML", "a completion names at least one part")
            chosen = []
            for index, (number, etag) in enumerate(parts):
                if index and number <= parts[index - 1][0]:
                    raise CompletionError("InvalidPartOrder", "The list of parts was not in ascending order.")
                part = upload.parts.get(number)
                if part is None or part.etag.strip('"') != str(etag).strip('"'):
                    raise CompletionError("InvalidPart", f"part {number} was not uploaded or its ETag differs")
                chosen.append((number, part))
            size = sum(part.size for _, part in chosen)
            if object_size is not None and object_size != size:
                raise CompletionError("InvalidRequest", f"the parts hold {size} bytes, not {object_size}")
            crc = crc32_fold((part.crc32, part.size) for _, part in chosen)
            if declared is not None and declared != crc:
                raise CompletionError("BadDigest", f"The full-object CRC32 of the parts is {crc32_wire(crc)}, "
                                                   f"not {crc32_text}.")
            del self._uploads[upload_id]
            digest = hashlib.md5(b"".join(bytes.fromhex(part.etag.strip('"')) for _, part in chosen)).hexdigest()
            stored = StoredObject(size, f'"{digest}-{len(chosen)}"', _modified_now(), crc, upload.content_type,
                                  [(part.path, part.size) for _, part in chosen])
            old = self._objects.get(upload.key)
            self._objects[upload.key] = stored
            kept = {part.path for _, part in chosen}
            dropped = [p.path for p in upload.parts.values() if p.path not in kept]
        if old is not None and old.segments:
            dropped += [path for path, _ in old.segments]
        _unlink(dropped)
        return {"key": upload.key, "etag": stored.etag, "size": size, "crc32": crc32_wire(crc),
                "checksumType": "FULL_OBJECT"}

    def forget_upload(self, upload_id):
        with self._lock:
            upload = self._uploads.pop(upload_id, None)
        if upload is not None:
            _unlink(part.path for part in upload.parts.values())
