"""The storage's checksums: CRC-32 (ISO-HDLC, zlib's) and CRC-64/NVME, their running forms over a body, the
combination of the checksums of consecutive pieces into the checksum of the whole (how a multipart upload's
full-object CRC is proven from its parts without reading them again, and how a seeded body of repeated blocks gets
its checksum without being read), the composite form of part checksums, and the Base64 wire form of the
x-amz-checksum-* headers.

CRC-64/NVME comes from Debian's python3-crcmod: the standard library has no CRC-64, and a pure-Python one would
take minutes over the GiB objects the download tests serve. The package's C extension is built for Debian's own
python3; whatever python3 runs the double (a newer one may come first in PATH), the package is taken from Debian's
folder when it is not importable otherwise.
"""

import base64
import binascii
import sys
import zlib

try:
    import crcmod
except ImportError:
    sys.path.append("/usr/lib/python3/dist-packages")
    import crcmod

_CRC64_POLY = 0x1AD93D23594C93659  # x^64 written out, as crcmod wants it
# crcmod's initial value is the register's start xor the final xor: all ones twice over.
_crc64nvme = crcmod.mkCrcFun(_CRC64_POLY, initCrc=0, rev=True, xorOut=0xFFFFFFFFFFFFFFFF)


class _Reflected:
    """GF(2) arithmetic modulo a reflected CRC polynomial (zlib's multmodp / x2nmodp), enough to combine checksums
    whose initial value and final xor are both all ones, as both of ours are."""

    def __init__(self, reflected_poly, width):
        self._poly = reflected_poly
        self._top = 1 << (width - 1)  # x^0 in reflected order
        # x^(2^k) mod P; 64 entries cover any length of bits that fits in 64 bits.
        self._x2n = [self._top >> 1]
        for _ in range(63):
            self._x2n.append(self._mul(self._x2n[-1], self._x2n[-1]))

    def _mul(self, a, b):
        m, product = self._top, 0
        while m:
            if a & m:
                product ^= b
            m >>= 1
            b = (b >> 1) ^ self._poly if b & 1 else b >> 1
        return product

    def _x_pow_8n(self, length):
        power, k = self._top, 3
        while length:
            if length & 1:
                power = self._mul(self._x2n[k], power)
            length >>= 1
            k += 1
        return power

    def combine(self, crc1, crc2, len2):
        """The checksum of A+B from crc(A), crc(B) and len(B)."""
        if len2 <= 0:
            return crc1
        return self._mul(self._x_pow_8n(len2), crc1) ^ crc2


_CRC32 = _Reflected(0xEDB88320, 32)
_CRC64 = _Reflected(0x9A6C9329AC4BC9B5, 64)


def crc32_combine(crc1, crc2, len2):
    """The CRC-32 of A+B from crc(A), crc(B) and len(B)."""
    return _CRC32.combine(crc1, crc2, len2)


def crc32_fold(pieces):
    """The whole-object CRC-32 of ordered (crc, length) pieces."""
    total = 0
    for crc, length in pieces:
        total = crc32_combine(total, crc, length)
    return total


def crc32_update(crc, data):
    return zlib.crc32(data, crc)


def crc32_wire(crc):
    return base64.b64encode(crc.to_bytes(4, "big")).decode("ascii")


def crc32_from_wire(text):
    """The CRC of a header or request value, or None when it is not the Base64 form of four bytes."""
    if not isinstance(text, str) or len(text) != 8:
        return None
    try:
        raw = base64.b64decode(text.encode("ascii"), validate=True)
    except (binascii.Error, UnicodeEncodeError, ValueError):
        return None
    return int.from_bytes(raw, "big") if len(raw) == 4 else None


def crc64nvme_update(crc, data):
    return _crc64nvme(data, crc)


def crc64nvme_wire(crc):
    return base64.b64encode(crc.to_bytes(8, "big")).decode("ascii")


# Per checksum kind: (running update, combine, bytes of the value). The header is "x-amz-checksum-<kind>".
KINDS = {
    "crc32": (crc32_update, crc32_combine, 4),
    "crc64nvme": (crc64nvme_update, _CRC64.combine, 8),
}


def wire(kind, value):
    return base64.b64encode(value.to_bytes(KINDS[kind][2], "big")).decode("ascii")


def repeated(kind, crc, length, count):
    """The checksum of `count` copies of a block of `length` bytes whose checksum is `crc`."""
    combine = KINDS[kind][1]
    total = 0
    while count:
        if count & 1:
            total = combine(total, crc, length)
        crc = combine(crc, crc, length)
        length *= 2
        count >>= 1
    return total


def composite(kind, part_values):
    """The storage's COMPOSITE form for a multipart object: the checksum of the parts' checksum bytes laid end to
    end, "-" and the number of parts."""
    update, _, size = KINDS[kind]
    value = update(0, b"".join(part.to_bytes(size, "big") for part in part_values))
    return f"{wire(kind, value)}-{len(part_values)}"
