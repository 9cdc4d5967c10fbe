"""Vek, the maker's tagged binary record format, for the fakes.

A field is a head byte (tag << 4 | type; tags from 15 take a second byte
after 0xF0 | type) and its value, big-endian:
    0 int8  1 int16  2 int32  3 int64  4 float  5 double
    6 string (1-byte length)  7 string (4-byte length)
    8 map (count, then key tag 0 / value tag 1)  9 list (count, elements tag 0)
    10 struct begin ... 11 struct end   12 zero   13 bytes (head int8, count)
A record on the wire is its fields only; nested records are wrapped in 10/11.

decode() gives {tag: value}: integers as int, strings as bytes, lists as
lists, structs as dicts. encode() takes a list of (tag, value) where value is
an int (narrowest width), str or bytes, a Struct (a nested list of (tag,
value) pairs) or a list of such values (a Vek list).
"""

import struct


class VekError(ValueError):
    pass


class Struct(list):
    """A nested record: a list of (tag, value) pairs."""


def _head(data, pos):
    if pos >= len(data):
        raise VekError("buffer overflow at %d" % pos)
    b = data[pos]
    kind, tag = b & 15, b >> 4
    pos += 1
    if tag == 15:
        if pos >= len(data):
            raise VekError("buffer overflow at %d" % pos)
        tag = data[pos]
        pos += 1
    return kind, tag, pos


def _take(data, pos, n):
    if pos + n > len(data):
        raise VekError("buffer overflow at %d" % pos)
    return data[pos:pos + n], pos + n


def _value(data, pos, kind, depth):
    if depth > 100:
        raise VekError("too deep")
    if kind == 12:
        return 0, pos
    if kind in (0, 1, 2, 3):
        n = (1, 2, 4, 8)[kind]
        raw, pos = _take(data, pos, n)
        return int.from_bytes(raw, "big", signed=True), pos
    if kind == 4:
        raw, pos = _take(data, pos, 4)
        return struct.unpack(">f", raw)[0], pos
    if kind == 5:
        raw, pos = _take(data, pos, 8)
        return struct.unpack(">d", raw)[0], pos
    if kind in (6, 7):
        raw, pos = _take(data, pos, 1 if kind == 6 else 4)
        return _take(data, pos, int.from_bytes(raw, "big"))
    if kind in (8, 9):
        ck, _, pos = _head(data, pos)
        count, pos = _value(data, pos, ck, depth + 1)
        if count < 0:
            raise VekError("negative count")
        out = [] if kind == 9 else {}
        for _ in range(count):
            k1, _, pos = _head(data, pos)
            v1, pos = _value(data, pos, k1, depth + 1)
            if kind == 9:
                out.append(v1)
            else:
                k2, _, pos = _head(data, pos)
                v2, pos = _value(data, pos, k2, depth + 1)
                out[v1 if not isinstance(v1, dict) else repr(v1)] = v2
        return out, pos
    if kind == 10:
        fields = {}
        while True:
            k, tag, pos = _head(data, pos)
            if k == 11:
                return fields, pos
            fields[tag], pos = _value(data, pos, k, depth + 1)
    if kind == 13:
        _, _, pos = _head(data, pos)
        ck, _, pos = _head(data, pos)
        count, pos = _value(data, pos, ck, depth + 1)
        return _take(data, pos, count)
    raise VekError("unknown type %d" % kind)


def decode(data):
    """The fields of a top-level record as {tag: value}."""
    fields, pos = {}, 0
    while pos < len(data):
        kind, tag, pos = _head(data, pos)
        if kind == 11:
            raise VekError("struct end outside a struct")
        fields[tag], pos = _value(data, pos, kind, 0)
    return fields


def _put_head(out, kind, tag):
    if tag < 15:
        out.append((tag << 4) | kind)
    else:
        out += bytes([0xF0 | kind, tag])


def _put(out, tag, value):
    if isinstance(value, bool):
        value = int(value)
    if isinstance(value, int):
        if value == 0:
            _put_head(out, 12, tag)
            return
        for kind, n in ((0, 1), (1, 2), (2, 4), (3, 8)):
            lo, hi = -(1 << (8 * n - 1)), (1 << (8 * n - 1)) - 1
            if lo <= value <= hi:
                _put_head(out, kind, tag)
                out += value.to_bytes(n, "big", signed=True)
                return
        raise VekError("integer too large")
    if isinstance(value, str):
        value = value.encode("utf-8")
    if isinstance(value, (bytes, bytearray)):
        if len(value) < 256:
            _put_head(out, 6, tag)
            out.append(len(value))
        else:
            _put_head(out, 7, tag)
            out += len(value).to_bytes(4, "big")
        out += value
        return
    if isinstance(value, Struct):
        _put_head(out, 10, tag)
        for t, v in value:
            _put(out, t, v)
        _put_head(out, 11, 0)
        return
    if isinstance(value, list):
        _put_head(out, 9, tag)
        _put(out, 0, len(value))
        for element in value:
            _put(out, 0, element)
        return
    raise VekError("cannot encode %r" % (value,))


def encode(fields):
    """A top-level record from (tag, value) pairs, in the given order."""
    out = bytearray()
    for tag, value in fields:
        _put(out, tag, value)
    return bytes(out)
