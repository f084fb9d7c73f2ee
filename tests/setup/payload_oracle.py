#!/usr/bin/env python3
"""An independent reader and writer of the setup's payload archive, written from its layout:

    image | members (L bytes) | u32 LE L | "---vbund-eof-marker---" | tail (< 8170 bytes)

The marker is the first match in the last 8192 bytes of the file. A member is u8 name length n
(1..255), n bytes of UTF-8 name, u32 LE stored size S, u32 LE size U, u8 method (0 stored, 1 raw
deflate without header, window bits -15), then S bytes.

    payload_oracle.py write OUT [--image F] [--tail F] NAME=METHOD:PATH ...   (METHOD 0 or 1)
    payload_oracle.py list FILE          one line per member: name method S U sha256-of-contents
    payload_oracle.py extract FILE DIR   every member into DIR/<name>
Errors go to stderr with exit code 1.
"""
import hashlib
import os
import struct
import sys
import zlib

MARKER = b"---vbund-eof-marker---"
WINDOW = 8192


class ArchiveError(Exception):
    pass


def locate(data):
    if len(data) < WINDOW:
        raise ArchiveError("file of %d bytes is too short" % len(data))
    window = data[-WINDOW:]
    for off in range(0, WINDOW - len(MARKER) + 1):
        if window[off:off + len(MARKER)] == MARKER:
            break
    else:
        raise ArchiveError("no marker in the last 8192 bytes")
    a = len(data) - WINDOW + off
    if a < 4:
        raise ArchiveError("no length field")
    (length,) = struct.unpack_from("<I", data, a - 4)
    if length > a - 4:
        raise ArchiveError("length %d points before the file" % length)
    return a - 4 - length, length


def records(data, start, length):
    pos, end = start, start + length
    while pos != end:
        n = data[pos]
        if n == 0:
            raise ArchiveError("name length 0")
        if pos + 10 + n > end:
            raise ArchiveError("record runs past the archive")
        name = data[pos + 1:pos + 1 + n].decode("utf-8")
        stored, size, method = struct.unpack_from("<IIB", data, pos + 1 + n)
        body = pos + 10 + n
        if body + stored > end:
            raise ArchiveError("member %s claims more than the archive holds" % name)
        yield name, method, stored, size, data[body:body + stored]
        pos = body + stored


def contents(name, method, stored, size, raw):
    if method == 0:
        if size != stored:
            raise ArchiveError("stored member %s: U %d != S %d" % (name, size, stored))
        return raw
    if method != 1:
        raise ArchiveError("member %s: unknown method %d" % (name, method))
    d = zlib.decompressobj(-15)
    out = d.decompress(raw, size + 1)
    if len(out) != size:
        raise ArchiveError("member %s inflates to %d bytes, not %d" % (name, len(out), size))
    if not d.eof:
        raise ArchiveError("member %s: deflate stream does not end" % name)
    if d.unused_data:
        raise ArchiveError("member %s: data after the deflate stream" % name)
    return out


def write(out, image, tail, members):
    body = b""
    for spec in members:
        name, rest = spec.split("=", 1)
        method, path = rest.split(":", 1)
        method = int(method)
        with open(path, "rb") as f:
            raw = f.read()
        if method == 1:
            c = zlib.compressobj(9, zlib.DEFLATED, -15)
            data = c.compress(raw) + c.flush()
        else:
            data = raw
        n = name.encode("utf-8")
        body += bytes([len(n)]) + n + struct.pack("<IIB", len(data), len(raw), method) + data
    head = open(image, "rb").read() if image else b""
    end = struct.pack("<I", len(body)) + MARKER + (open(tail, "rb").read() if tail else b"")
    pad = max(0, WINDOW - len(head) - len(body) - len(end))
    with open(out, "wb") as f:
        f.write(head + b"\0" * pad + body + end)


def main(argv):
    if len(argv) < 3:
        print(__doc__, file=sys.stderr)
        return 2
    cmd, path = argv[1], argv[2]
    try:
        if cmd == "write":
            image = tail = None
            rest = argv[3:]
            members = []
            i = 0
            while i < len(rest):
                if rest[i] in ("--image", "--tail"):
                    if rest[i] == "--image":
                        image = rest[i + 1]
                    else:
                        tail = rest[i + 1]
                    i += 2
                else:
                    members.append(rest[i])
                    i += 1
            write(path, image, tail, members)
            return 0
        data = open(path, "rb").read()
        start, length = locate(data)
        if cmd == "list":
            for name, method, stored, size, raw in records(data, start, length):
                got = contents(name, method, stored, size, raw)
                print(name, method, stored, size, hashlib.sha256(got).hexdigest())
            return 0
        if cmd == "extract":
            for name, method, stored, size, raw in records(data, start, length):
                if name in ("", ".", "..") or "/" in name or "\0" in name:
                    raise ArchiveError("member name %r is not a plain file name" % name)
                with open(os.path.join(argv[3], name), "wb") as f:
                    f.write(contents(name, method, stored, size, raw))
            return 0
    except (ArchiveError, UnicodeDecodeError, zlib.error, OSError) as e:
        print("payload_oracle: %s" % e, file=sys.stderr)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
