#!/usr/bin/env python3
"""Independent encoder of the two configuration records of the service link.

Written from the field lists of the two records alone (order and encodings), with no code of
the program. It builds record A (service to user interface) and record B (user interface to service) for a fixed
configuration in which every field has a value derived from its place in record A, and compares
them byte for byte with what the program's encoder produces for the same configuration
(rpc-record-tool). It also hands its own record A to the program's decoder and expects the same
bytes back.

Usage: rpc_records_oracle.py PATH-TO-rpc-record-tool
"""
import struct
import subprocess
import sys


def u8(v):
    return struct.pack(">B", v)


def u16(v):
    return struct.pack(">H", v)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def count(n):
    out = bytearray()
    while True:
        g = n & 0x7F
        n >>= 7
        if n:
            out.append(g | 0x80)
        else:
            out.append(g)
            return bytes(out)


def blob(b):
    if isinstance(b, str):
        b = b.encode("utf-8")
    return count(len(b)) + b


def wide(s):
    units = s.encode("utf-16-le")
    return count(len(units) // 2) + units


def version(v):
    return b"".join(u32(x) for x in v)


def public_key(n, e):
    return u8(0) + blob(n) + blob(e)


def peer_record(text, label_type, label_format, blocked, values):
    return blob(text) + u8(label_type) + blob(label_format) + u8(blocked) + b"".join(u32(v) for v in values)


# Record A: (name, encoding), in table order. Names are only labels for the report and for record B.
RECORD_A = [
    ("server key", "pubkey"), ("SrvConnMask", "u32"), ("SrvConnLast", "u32"), ("SrvAddr", "blob"),
    ("SrvPort", "u16"), ("SrvSslAddr", "blob"), ("SrvSslPort", "u16"), ("selected server host", "blob"),
    ("SrvProxyAuto", "u8"), ("proxy host in use", "blob"), ("proxy port in use", "u16"),
    ("SrvProxyAddr", "blob"), ("SrvProxyPort", "u16"), ("SrvProxyUser", "blob"),
    ("SrvProxyPass", "blob"), ("SrvProxySavePass", "u8"), ("fingerprint", "blob"),
    ("service mode", "u8"), ("Identity", "u32"), ("own public key", "pubkey"),
    ("own private key", "privkey"), ("Nickname", "blob"), ("login byte string", "blob"),
    ("Bits", "u32"), ("Status", "blob"), ("BindTo", "u32"), ("AutoLogin", "u8"),
    ("RetryDiscovery", "u8"), ("server keep-alive", "u32"), ("peer keep-alive", "u32"),
    ("ghost keep-alive", "u32"), ("peer time-out", "u32"), ("zombie time", "u32"),
    ("keyless 45000", "u32"), ("DriverFlags", "u32"), ("FixUdpPort", "u8"), ("UdpPort", "u16"),
    ("FixTcpPort", "u8"), ("TcpPort", "u16"), ("OnlineNet", "blobset"), ("per-peer map", "peermap"),
    ("default per-peer record", "peerrec"), ("DummyTap", "u8"), ("TapQueueSize", "u32"),
    ("default network capacity", "u32"), ("RateTx", "u32"), ("RateRx", "u32"),
    ("BlockMSPorts", "u8"), ("keyless 0x20000", "u32"), ("AllowService", "u8"),
    ("alias map 1", "u32map"), ("alias map 2", "u32map"), ("Obfuscate", "u8"),
    ("NickUpdate", "u32"), ("LogTraffic", "u8"), ("LogCrypto", "u8"), ("LogCryptoFile", "wide"),
    ("HttpProxy", "u8"), ("HttpProxyPort", "u16"), ("HttpProxyAuth", "u8"),
    ("HttpProxyUser", "blob"), ("HttpProxyPass", "blob"), ("Upnp", "u8"), ("UpnpLog", "u8"),
    ("UpnpLogFile", "wide"), ("program folder", "wide"), ("profile folder", "wide"),
    ("keyless u8 68", "u8"), ("keyless u8 69", "u8"), ("GuidePage", "u32"), ("GuideLast", "u32"),
    ("ConfirmExit", "u8"), ("ShowOfflines", "u8"), ("GuideShow", "u8"), ("ConfirmEvict", "u8"),
    ("TrayOnly", "u8"), ("AutoUpdate", "u8"), ("UpdatingTo", "version"),
    ("update check version", "version"), ("VerAvail", "version"), ("VerShown", "version"),
    ("update check byte string", "blob"), ("downloaded setup path", "wide"),
    ("installation folder", "wide"), ("WindowState 1", "u32"), ("WindowState 2", "u32"),
    ("WindowState 3", "u32"), ("WindowState 4", "u32"), ("WindowState 5", "u32"),
    ("ImEnable", "u8"), ("ImSound", "u8"), ("ImBlink", "u8"), ("sound file path", "wide"),
    ("DblClick", "u32"), ("-srvany flag", "u8"), ("TrayIconHack", "u8"), ("Presence", "u8"),
    ("StatusPeer", "u8"), ("AutoAway", "u8"), ("AutoAwaySec", "u32"), ("CustomStatus", "blob"),
    ("auto-away override flag", "u8"), ("status kept during override", "blob"),
    ("server message string 1", "blob"), ("server message string 2", "blob"),
    ("server message u32 1", "u32"), ("server message u32 2", "u32"), ("CustomMenuItem", "wide"),
    ("CustomMenuCommand", "wide"), ("TunReset", "u8"), ("LogChats", "u8"), ("NoTyping", "u8"),
    ("-no-splash flag", "u8"), ("GuiAnyone", "u8"), ("GuiUser", "wideset"), ("GuiPermFile", "wide"),
    ("TreeMsgMask", "u32"),
]

# Record B: the fields of A that the user interface may change, in B's own order.
RECORD_B = [
    "server key", "SrvConnMask", "SrvConnLast", "SrvAddr", "SrvPort", "SrvSslAddr", "SrvSslPort",
    "SrvProxyAuto", "SrvProxyAddr", "SrvProxyPort", "SrvProxyUser", "SrvProxyPass",
    "SrvProxySavePass", "Bits", "Status", "DriverFlags", "FixUdpPort", "UdpPort", "FixTcpPort",
    "TcpPort", "per-peer map", "default per-peer record", "BlockMSPorts", "Upnp", "keyless u8 69",
    "GuidePage", "GuideLast", "ConfirmExit", "ShowOfflines", "GuideShow", "ConfirmEvict",
    "TrayOnly", "AutoUpdate", "update check version", "VerAvail", "VerShown",
    "installation folder", "WindowState 1", "WindowState 2", "WindowState 3", "WindowState 4",
    "WindowState 5", "ImEnable", "ImSound", "ImBlink", "sound file path", "DblClick", "Presence",
    "StatusPeer", "AutoAway", "AutoAwaySec", "CustomStatus", "auto-away override flag",
    "status kept during override", "CustomMenuItem", "CustomMenuCommand", "TunReset", "LogChats",
    "NoTyping", "-no-splash flag", "GuiAnyone", "GuiUser", "GuiPermFile", "TreeMsgMask",
]


def modulus(i):
    return bytes([0xC0 | (i & 0x3F)] * 16)


# The fixed configuration: each value follows from the field's place in record A (1-based), so a
# field written in the wrong place or with the wrong width shows as a difference.
def value(i, kind):
    if kind == "u8":
        return u8(i % 2)
    if kind == "u16":
        return u16(0x1000 + i)
    if kind == "u32":
        return u32(0x01020000 + i)
    if kind == "blob":
        return blob("f%d" % i)
    if kind == "wide":
        return wide("w%d\u00e9\u20ac\U0001F600" % i)
    if kind == "version":
        return version((i, i + 1, i + 2, i + 3))
    if kind == "pubkey":
        return public_key(modulus(i), b"\x01\x00\x01")
    if kind == "privkey":
        # Never the real key: kind 1, the modulus (of field 20's key), and d, p, q, dmp1, dmq1 and
        # iqmp empty; all seven numbers, always.
        return u8(1) + blob(modulus(20)) + blob(b"") * 6
    if kind == "privkey-short":
        # As older services wrote it: n and d only.
        return u8(1) + blob(modulus(20)) + blob(b"")
    if kind == "blobset":
        return count(2) + blob("net-a") + blob("net-b")
    if kind == "peermap":
        return (count(2) + u32(0x05010203) + peer_record("t1", 2, "$NICK", 1, (10, 20, 400, 300)) +
                u32(0x0A000001) + peer_record("", 3, "x", 0, (0, 0, 0, 0)))
    if kind == "peerrec":
        return peer_record("", 1, "$ADDR", 0, (0, 0, 0, 0))
    if kind == "u32map":
        k, v = (0x0A000002, 0x05010203) if i % 2 else (0x05010203, 0x0A000002)
        return count(1) + u32(k) + u32(v)
    if kind == "wideset":
        # Ordered by UTF-16 code units.
        return count(2) + wide("Bob") + wide("alice")
    raise ValueError(kind)


def record_a(short_private_key=False):
    out = u8(16)
    for i, (_, kind) in enumerate(RECORD_A, 1):
        if kind == "privkey" and short_private_key:
            kind = "privkey-short"
        out += value(i, kind)
    return u32(len(out)) + out


def record_b():
    index = {name: (i, kind) for i, (name, kind) in enumerate(RECORD_A, 1)}
    out = u8(16)
    for name in RECORD_B:
        i, kind = index[name]
        out += value(i, kind)
    return u32(len(out)) + out


def first_difference(ours, theirs, table):
    """The name of the first field whose bytes differ, found by walking our own fields."""
    pos = 5
    index = {name: (i, kind) for i, (name, kind) in enumerate(RECORD_A, 1)}
    for name in table:
        i, kind = index[name]
        v = value(i, kind)
        if ours[pos:pos + len(v)] != theirs[pos:pos + len(v)]:
            return "field %r at byte %d: expected %s, got %s" % (
                name, pos, v.hex(), theirs[pos:pos + len(v)].hex())
        pos += len(v)
    return "length: expected %d bytes, got %d" % (len(ours), len(theirs))


def run(tool, *args, stdin=None):
    r = subprocess.run([tool, *args], input=stdin, capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        sys.exit("%s %s failed: %s" % (tool, " ".join(args), r.stderr))
    return bytes.fromhex(r.stdout.strip())


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    tool = sys.argv[1]
    a, b = record_a(), record_b()
    failures = 0
    if len(RECORD_A) != 117 or len(RECORD_B) != 64:
        sys.exit("the field lists have %d and %d fields" % (len(RECORD_A), len(RECORD_B)))
    for what, ours, args in (("record A", a, ("a",)), ("record B", b, ("b",))):
        theirs = run(tool, *args)
        if theirs != ours:
            failures += 1
            names = [n for n, _ in RECORD_A] if what == "record A" else RECORD_B
            print("%s differs: %s" % (what, first_difference(ours, theirs, names)))
        else:
            print("%s: %d bytes equal" % (what, len(ours)))
    # Both forms of the private key read; what is read is written back in the full form.
    for what, given in (("record A", a), ("record A with a two-number private key", record_a(True))):
        theirs = run(tool, "decode-a", stdin=given.hex())
        if theirs != a:
            failures += 1
            print("%s read back differs: %s" % (what, first_difference(a, theirs, [n for n, _ in RECORD_A])))
        else:
            print("%s read back equal" % what)
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
