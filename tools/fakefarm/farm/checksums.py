"""CRC-32 as the storage uses it: the running checksum of a body, the fold of the CRCs of consecutive pieces into
the CRC of the whole (how a multipart upload's full-object checksum is proven from its parts without reading
them again), and the Base64 wire form of the x-amz-checksum-crc32 header."""

import base64
import binascii
import zlib

_POLY = 0xEDB88320


def _gf2_times(matrix, vector):
    total, row = 0, 0
    while vector:
        if vector & 1:
            total ^= matrix[row]
        vector >>= 1
        row += 1
    return total


def _gf2_square(matrix):
    return [_gf2_times(matrix, matrix[n]) for n in range(32)]


def crc32_combine(crc1, crc2, len2):
    """The CRC-32 of A+B from crc(A), crc(B) and len(B), by zlib's GF(2) matrix method."""
    if len2 <= 0:
        return crc1
    odd = [_POLY] + [1 << (n - 1) for n in range(1, 32)]  # one zero bit
    even = _gf2_square(odd)  # two zero bits
    odd = _gf2_square(even)  # four zero bits
    while True:
        even = _gf2_square(odd)
        if len2 & 1:
            crc1 = _gf2_times(even, crc1)
        len2 >>= 1
        if not len2:
            break
        odd = _gf2_square(even)
        if len2 & 1:
            crc1 = _gf2_times(odd, crc1)
        len2 >>= 1
        if not len2:
            break
    return crc1 ^ crc2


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
