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
import random
import re
import shutil
import threading
import time
import urllib.parse

from . import checksums
from .checksums import crc32_fold, crc32_from_wire, crc32_wire
from .presign import Presigner

BUCKET = "velmora-spaces"
PRESIGN_EXPIRES_SECS = 900
STORAGE_PREFIX = "/storage"
OBJECT_PATH_PREFIX = f"{STORAGE_PREFIX}/{BUCKET}/"
MAX_PART_NUMBER = 10000
# Seeded bodies repeat one block of pseudo-random bytes. Its length divides no power of two, so a range written at
# the wrong multiple of a chunk size never lands on equal bytes.
SEED_BLOCK = (1 << 20) + 7
_READ = 1 << 20
_CHECKSUM_NAME = re.compile(r"(crc32|crc64nvme)(?:-([1-9][0-9]{0,4}))?|none")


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
    # What HEAD and GET announce under checksum mode, as (kind, wire value, type); None: the CRC-32 above as a
    # FULL_OBJECT checksum when there is one.
    checksum: tuple = None
    # The checksum asked for when the object was put by the control API ("crc32", "crc64nvme-3", "none"...), kept
    # so that a replacement body is served with the same kind.
    checksum_name: str = None
    # The body file belongs to the test (an object put from a local path): never deleted here.
    borrowed: bool = False

    def checksum_headers(self):
        if self.checksum is not None:
            kind, value, checksum_type = self.checksum
            return {f"x-amz-checksum-{kind}": value, "x-amz-checksum-type": checksum_type}
        if self.crc32 is not None:
            return {"x-amz-checksum-crc32": crc32_wire(self.crc32), "x-amz-checksum-type": "FULL_OBJECT"}
        return {}

    def owned_files(self):
        return [] if self.borrowed or not self.segments else [path for path, _ in self.segments]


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
            self._sign_checksum_mode = True

    # Clock and presigning

    def now(self):
        with self._lock:
            return time.time() + self._clock_offset

    def set_clock_offset(self, seconds):
        with self._lock:
            self._clock_offset = seconds

    def set_presign(self, origin=..., sign_checksum=..., sign_checksum_mode=...):
        """Where presigned URLs point (None: this double), whether PUT URLs sign x-amz-checksum-crc32 and whether
        download URLs sign x-amz-checksum-mode."""
        with self._lock:
            if origin is not ...:
                self._presign_origin = origin
            if sign_checksum is not ...:
                self._sign_checksum = sign_checksum
            if sign_checksum_mode is not ...:
                self._sign_checksum_mode = sign_checksum_mode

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

    def presign_download(self, method, key):
        """A GET or HEAD URL as the download signing hands it out: it signs x-amz-checksum-mode "ENABLED" beside
        host unless that was switched off, and then a request that sends the header is refused as unsigned."""
        with self._lock:
            headers = {"x-amz-checksum-mode": "ENABLED"} if self._sign_checksum_mode else {}
        return self.presign(method, key, headers=headers)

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
        if old is not None:
            _unlink(old.owned_files())

    def delete(self, key):
        with self._lock:
            old = self._objects.pop(key, None)
        if old is None:
            return 0
        _unlink(old.owned_files())
        return 1

    @staticmethod
    def parse_checksum_name(name):
        """(kind or None, number of parts or None) of "crc32", "crc64nvme", "none" or "<kind>-<parts>"; raises
        ValueError for anything else."""
        match = _CHECKSUM_NAME.fullmatch(name) if isinstance(name, str) else None
        if match is None:
            raise ValueError('"checksum" must be crc32, crc64nvme, none or crc32-N / crc64nvme-N (N from 1 to 10000)')
        if name == "none":
            return None, None
        parts = int(match.group(2)) if match.group(2) else None
        if parts is not None and parts > MAX_PART_NUMBER:
            raise ValueError(f"a composite checksum has at most {MAX_PART_NUMBER} parts")
        return match.group(1), parts

    def put_body(self, key, *, data=None, path=None, seed=None, size=None, checksum="crc32",
                 content_type="application/octet-stream", etag=None):
        """Stores an object from bytes, from a file the test owns (served in place, never copied or deleted) or
        from `size` seeded pseudo-random bytes, served with the checksum `checksum` names. Raises ValueError for
        a bad checksum name and OSError for an unreadable file."""
        kind, parts = self.parse_checksum_name(checksum)
        borrowed = path is not None
        value = None
        if data is not None:
            size = len(data)
            path = self.new_body_path()
            with open(path, "wb") as out:
                out.write(data)
            identity = hashlib.md5(data).hexdigest()
        elif path is not None:
            path = os.path.abspath(path)
            with open(path, "rb") as handle:
                size = os.fstat(handle.fileno()).st_size
            identity = None
        else:
            path = self.new_body_path()
            value = self._write_seeded(path, seed, size, kind if parts is None else None)
            identity = None
        if identity is None:
            identity = hashlib.md5(f"{key}\0{path}\0{size}\0{next(self._names)}".encode()).hexdigest()
        if kind is not None and value is None:
            value = self._checksum_of_file(path, size, kind, parts)
        checksum_value = None
        if kind is not None:
            if parts is None:
                checksum_value = (kind, checksums.wire(kind, value), "FULL_OBJECT")
            else:
                checksum_value = (kind, value, "COMPOSITE")
        if etag is None:
            etag = f'"{identity}"'
        elif not etag.startswith('"'):
            etag = f'"{etag}"'
        crc32 = value if kind == "crc32" and parts is None else None
        self._install(key, StoredObject(size, etag, _modified_now(), crc32, content_type, [(path, size)],
                                        checksum_value, checksum, borrowed))
        return self.info(key)

    def replace_body(self, key):
        """Gives the object new bytes of the same size (seeded afresh), a new ETag and the same kind of
        checksum: the object as another client's upload left it."""
        stored = self.head(key)
        if stored is None:
            return
        name = stored.checksum_name or ("crc32" if stored.crc32 is not None else "none")
        self.put_body(key, seed=random.getrandbits(32), size=stored.size, checksum=name,
                      content_type=stored.content_type)

    @staticmethod
    def _write_seeded(path, seed, size, kind):
        """Writes the seeded bytes; answers their full-object checksum of `kind` (None for none), got from the
        block's checksum rather than by reading the bytes again."""
        block = random.Random(seed).randbytes(min(SEED_BLOCK, size))
        with open(path, "wb") as out:
            view, left = memoryview(block), size
            while left:
                out.write(view[:min(left, len(block))])
                left -= min(left, len(block))
        if kind is None or not block:
            return None if kind is None else 0
        update = checksums.KINDS[kind][0]
        whole, tail = divmod(size, len(block))
        value = checksums.repeated(kind, update(0, block), len(block), whole)
        return checksums.KINDS[kind][1](value, update(0, block[:tail]), tail)

    @staticmethod
    def _checksum_of_file(path, size, kind, parts):
        """The full-object checksum of the file's first `size` bytes, or with `parts` the composite form of that
        many near-equal parts, as a multipart upload of them would carry."""
        update = checksums.KINDS[kind][0]
        count = parts or 1
        values = []
        with open(path, "rb") as handle:
            for index in range(count):
                value, left = 0, size * (index + 1) // count - size * index // count
                while left:
                    chunk = handle.read(min(_READ, left))
                    if not chunk:
                        raise OSError(f"{path} is shorter than {size} bytes")
                    value = update(value, chunk)
                    left -= len(chunk)
                values.append(value)
        return checksums.composite(kind, values) if parts else values[0]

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
        headers = stored.checksum_headers()
        served = next(((name[len("x-amz-checksum-"):], value) for name, value in headers.items()
                       if name != "x-amz-checksum-type"), (None, None))
        return {"key": key, "size": stored.size, "etag": stored.etag, "content_type": stored.content_type,
                "crc32": None if stored.crc32 is None else crc32_wire(stored.crc32),
                "checksum_kind": served[0], "checksum": served[1],
                "checksum_type": headers.get("x-amz-checksum-type")}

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
        if old is not None:
            dropped += old.owned_files()
        _unlink(dropped)
        return {"key": upload.key, "etag": stored.etag, "size": size, "crc32": crc32_wire(crc),
                "checksumType": "FULL_OBJECT"}

    def forget_upload(self, upload_id):
        with self._lock:
            upload = self._uploads.pop(upload_id, None)
        if upload is not None:
            _unlink(part.path for part in upload.parts.values())
