"""Object storage as the service's signing calls see it.

This is the seam for the S3-compatible store: the routes only ask it for presigned URLs, for the
parts that already landed in a multipart upload and for keys that never arrived. Until the store
itself serves the URLs (Signature Version 4 checks, multipart, ranged GET, ListObjectsV2), nothing
lands here: no parts are listed and no key is reported missing.
"""

import time
import urllib.parse

BUCKET = "velmora-spaces"
PRESIGN_EXPIRES_SECS = 900
STORAGE_PREFIX = "/storage"


class ObjectStorage:
    def __init__(self, root):
        # Where object bytes will live on disk once the store serves them.
        self.root = root
        self.base_url = None

    def bind(self, base_url):
        self.base_url = base_url

    def reset(self):
        pass

    def presign(self, method, key, **query):
        """A path-style URL of the key on this double for one method (query values that are None
        are left out). The method is what the store's signature will bind the URL to."""
        params = {
            "X-Amz-Date": time.strftime("%Y%m%dT%H%M%SZ", time.gmtime()),
            "X-Amz-Expires": str(PRESIGN_EXPIRES_SECS),
        }
        params.update({name: str(value) for name, value in query.items() if value is not None})
        path = f"{STORAGE_PREFIX}/{BUCKET}/{urllib.parse.quote(key, safe='/')}"
        return f"{self.base_url}{path}?{urllib.parse.urlencode(params)}"

    def listed_parts(self, upload_id):
        """The parts the store holds for a multipart upload:
        [{"part_number", "etag", "size", "crc32"}] in part order."""
        return []

    def missing_keys(self, keys):
        """The keys among these that the store does not hold."""
        return []

    def forget_upload(self, upload_id):
        pass
