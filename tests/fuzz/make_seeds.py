#!/usr/bin/env python3
"""Writes the seed corpora of tests/fuzz/corpus/ from the wire formats.

Run from anywhere: python3 tests/fuzz/make_seeds.py. Seeds named regression-* are inputs that
once found a fault; this script leaves them alone.
"""
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")


def rec(op, payload=b""):
    if isinstance(payload, str):
        payload = payload.encode()
    assert len(payload) < 0xFFFF
    return bytes([op]) + struct.pack(">H", len(payload)) + payload


def last(op, payload):
    """A record holding the rest of the input, however long."""
    if isinstance(payload, str):
        payload = payload.encode()
    return bytes([op]) + b"\xff\xff" + payload


def write(target, name, data):
    folder = os.path.join(CORPUS, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def ok(cseq, lines=""):
    return "QRTSP/2.0 200 OK\r\nCseq: %d\r\n%s\r\n" % (cseq, lines)


OPTIONS = ok(1, "SSRC:305419896\r\nVersion:receiver v20210311\r\nIsBase:false\r\ndlnarunning:false\r\n"
                "Public:ACTIVE,MODERATOR_CONTROL,ANNOUNCE,DESCRIBE,SETUP,PLAY,BYE,TEARDOWN,FILE_ANNOUNCE,"
                "FILE_SETUP,FILE_PLAY\r\nDevice:Living Room\r\n")
ANNOUNCE = ok(2, "ShowCount:2\r\n")
SETUP = ok(3, "Transport:QRTP/AVP/TCP;unicast;rtp_port=7001;rtcp_port=7002\r\n")
PLAY = ok(4)
DESCRIBE = ok(3, "Width:1920\r\nHeight:1080\r\n")
MODERATOR = ok(2, "controltype:1\r\ncontrolstatus:0\r\n")
MODERATOR_REFUSED = "QRTSP/2.0 403 Forbidden\r\nCseq: 2\r\ncontroltype:6\r\ncontrolstatus:0\r\n\r\n"
FILE_SETUP = ok(5, "host:10.0.0.5\r\nport: 2121\r\nusername:pivra\r\npassword:secret\r\ncurrentDirectory:/upload/\r\n")
HEARTBEAT = ok(9, "Connection:ACTIVE\r\ntvcount:2\r\nShowCount:3\r\n")
PUSHED = ("MODERATOR_CONTROL qrtsp://10.0.0.5 QRTSP/2.0\r\nCseq: 7\r\nsender:1\r\ncontrolstatus:0\r\n"
          "controltype:1\r\n\r\n")
PUSHED_WITHDRAWN = PUSHED.replace("controlstatus:0", "controlstatus:1")

# ---- session channel: op 0 chunk, 1 connect, 2 begin cast, 3 cast set-up, 4 reverse, 5 file
# push, 6 request by type, 7 end, 8 disconnect, 9 heartbeat tick, 10 moderator answer, 11 drop,
# 12 connected, 13 a chunk with no pause after it
S = "session_channel_fuzz"
write(S, "connect-options", rec(1) + rec(0, OPTIONS))
write(S, "options-code-wrong", rec(1) + rec(0, "QRTSP/2.0 406 Code\r\nCseq: 1\r\n\r\n"))
write(S, "options-busy", rec(1) + rec(0, "QRTSP/2.0 501 Busy\r\nCseq: 1\r\n\r\n"))
write(S, "cast", rec(1) + rec(0, OPTIONS) + rec(2) + rec(0, MODERATOR) + rec(3) + rec(0, ANNOUNCE)
      + rec(0, SETUP) + rec(0, PLAY) + rec(0, HEARTBEAT) + rec(7) + rec(0, ok(5)))
write(S, "cast-refused", rec(1) + rec(0, OPTIONS) + rec(2) + rec(0, MODERATOR_REFUSED))
write(S, "reverse", rec(1) + rec(0, OPTIONS) + rec(4) + rec(0, MODERATOR) + rec(0, DESCRIBE) + rec(0, SETUP)
      + rec(0, PLAY) + rec(8) + rec(0, ok(6)))
write(S, "file-push", rec(1) + rec(0, OPTIONS) + rec(5) + rec(0, ok(2, "controltype:5\r\ncontrolstatus:0\r\n"))
      + rec(6, b"\x0a") + rec(0, ok(3)) + rec(6, b"\x0b") + rec(0, FILE_SETUP) + rec(6, b"\x0c") + rec(0, ok(5)))
write(S, "pushed-moderator", rec(1) + rec(0, OPTIONS) + rec(0, PUSHED) + rec(10, b"\x01") + rec(0, PUSHED_WITHDRAWN))
write(S, "heartbeat-loss-reconnect", rec(1) + rec(0, OPTIONS) + rec(9) + rec(0, HEARTBEAT) + rec(9) + rec(9)
      + rec(9) + rec(9) + rec(12) + rec(0, OPTIONS))
write(S, "cast-drop-replay", rec(1) + rec(0, OPTIONS) + rec(3) + rec(0, ANNOUNCE) + rec(0, SETUP) + rec(0, PLAY)
      + rec(11) + rec(9) + rec(9) + rec(12) + rec(0, OPTIONS) + rec(0, ANNOUNCE) + rec(0, SETUP) + rec(0, PLAY))
write(S, "give-up", rec(1) + rec(0, OPTIONS) + rec(11) + b"".join(rec(9) + rec(11) for _ in range(8)))
for t, text in [(3, DESCRIBE), (4, SETUP), (15, MODERATOR), (2, ANNOUNCE), (11, FILE_SETUP)]:
    write(S, "reply-%d" % t, rec(6, bytes([t])) + rec(0, text))
write(S, "options-in-reads", rec(1) + rec(13, OPTIONS[:40]) + rec(13, OPTIONS[40:90]) + rec(0, OPTIONS[90:]))
write(S, "setup-bad-port", rec(6, b"\x04") + rec(0, ok(3, "Transport:x;rtp_port=99999;rtcp_port=1\r\n")))

# ---- the session reader alone: streams of messages in every layout a receiver may use
SR = "session_reader_fuzz"
OPTIONS_BLOCKS = ok(1, "SSRC:1\r\nVersion:v\r\nPublic:ACTIVE,MODERATOR_CONTROL\r\n\r\nDevice:Salle \u4f1a\u8b70\u5ba4\r\n")
write(SR, "blocks", OPTIONS_BLOCKS + HEARTBEAT + PUSHED + PLAY)
write(SR, "lf-line-ends", (OPTIONS_BLOCKS + HEARTBEAT).replace("\r\n", "\n"))
write(SR, "request-style-end", OPTIONS_BLOCKS[:-1] + ANNOUNCE[:-1] + PLAY)
write(SR, "content-length", "QRTSP/2.0 200 OK\r\nCseq: 2\r\nContent-Length: 7\r\nContent-Type: application/sdp\r\n"
      "Device:\u4f1a\u8b70\r\n\r\n" + HEARTBEAT)
write(SR, "junk-and-oversize", "junk\r\n" + ok(3, "X: " + "W" * 700 + "\r\n") + "QRTSP/2.0 x" + PLAY)

# ---- RTCP: op 0 chunk, 1 session reply, 2 cast, 3 reverse, 4 pause/resume, 5 flags, 6 drop,
# 7 connected, 8 session again
R = "rtcp_channel_fuzz"


def state(ssrc=305419896, reply=1, status=2, full=0, notation=0, voice=0, ppt=0, dlna=0, aspect=0):
    return struct.pack(">iBBBBBBBBH", ssrc, reply, status, full, notation, voice, ppt, dlna, aspect, 0)


write(R, "status-each", b"".join(rec(0, state(status=s)) for s in (1, 2, 4, 2, 3, 1, 0)))
write(R, "cast-then-states", rec(2) + rec(0, state(status=2, full=1, voice=1)) + rec(4, b"\x01")
      + rec(0, state(reply=0, status=4)) + rec(0, state(status=2)) + rec(0, state(status=1)) + rec(1, ok(5)))
write(R, "echo-of-ours", rec(2) + rec(5, b"\x03") + rec(0, state(reply=0, status=2, full=1, voice=1)))
write(R, "two-packets-one-read", rec(0, state(status=2) + state(status=4)))
write(R, "other-ssrc", rec(0, state(ssrc=7, status=0)) + rec(8))
write(R, "reverse", rec(3) + rec(0, state(status=3)) + rec(1, MODERATOR) + rec(1, DESCRIBE))
write(R, "short-read", rec(0, state()[:9]) + rec(6) + rec(7))

# ---- control: op 0 chunk, 1 bounds, 2 time, 3 source, 4 pause/resume, 5 reset clicks
C = "control_channel_fuzz"


def msg(kind, x, y):
    # Class 0, one event: its kind doubles as the low byte of x (bytes 3 and 4), y in 5 and 6.
    return bytes([0, 1, 0, kind, (x >> 8) & 0xFF, y & 0xFF, (y >> 8) & 0xFF, 0])


write(C, "click", rec(0, msg(0, 32768, 32768)) + rec(0, msg(1, 32768, 32768)))
write(C, "double-click", rec(0, msg(0, 1000, 1000)) + rec(2, b"\x00\x64") + rec(0, msg(1, 1000, 1000))
      + rec(0, msg(0, 1000, 1000)) + rec(0, msg(1, 1000, 1000)))
write(C, "drag-two-in-one-read", rec(0, msg(0, 0, 0) + msg(2, 65535, 65535)) + rec(0, msg(1, 65535, 65535)))
write(C, "bounds-second-screen", rec(1, struct.pack(">hhHH", -1280, -200, 1280, 1024)) + rec(3, b"\x00\x01")
      + rec(0, msg(0, 65535, 0)))
write(C, "window-cast-ignored", rec(3, b"\x02") + rec(0, msg(0, 10, 10)) + rec(3, b"\x00"))
write(C, "paused", rec(4, b"\x01") + rec(0, msg(0, 10, 10)) + rec(4, b"\x00"))
write(C, "gone-display", rec(1, b"\x00" * 8) + rec(0, msg(0, 10, 10)))

# ---- live: op 0,1,2 chunk, 3 view size. Packets: 16-byte header (length in bytes 12..15)
L = "live_channel_fuzz"
SPS = bytes.fromhex("6742c01e8c8d40501e900f08846a")
PPS = bytes.fromhex("68ce3c80")
IDR = bytes.fromhex("65888400") + b"\x00" * 12
P = bytes.fromhex("419a0000") + b"\x00" * 8


def unit(*nals):
    return b"".join(b"\x00\x00\x00\x01" + n for n in nals)


def packet(payload):
    return b"\x00" * 12 + struct.pack(">I", len(payload)) + payload


write(L, "key-frame", rec(0, packet(unit(SPS, PPS, IDR))))
write(L, "key-then-slices", rec(0, packet(unit(SPS, PPS, IDR))) + rec(0, packet(unit(P))) + rec(0, packet(unit(P))))
whole = packet(unit(SPS, PPS, IDR)) + packet(unit(P))
write(L, "split-anywhere", b"".join(rec(0, whole[i:i + 5]) for i in range(0, len(whole), 5)))
write(L, "resize", rec(3, b"\x40\x20") + rec(0, packet(unit(SPS, PPS, IDR))))
write(L, "too-long", rec(0, b"\x00" * 12 + b"\xff\xff\xff\xff" + b"\x00" * 8) + rec(0, packet(unit(P))))
write(L, "three-byte-start-codes", rec(0, packet(b"\x00\x00\x01" + SPS + b"\x00\x00\x01" + PPS + b"\x00\x00\x01" + IDR)))

# ---- discovery: op 0 found, 1 removed, 2 resolve, 3 lookup code, 4 decode code, 5 search again
N = "netservice_fuzz"
write(N, "found-resolve", rec(0, "Living Room\nAB12CD34\n012034") + rec(2, b"\x00\x1b\x58\x0a10.77.0.12")
      + rec(3, "012034") + rec(1, "Living Room\nAB12CD34\n012034"))
write(N, "one-line-name", rec(0, "Receiver") + rec(2, b"\x01\x00\x50\x03::1") + rec(2, b""))
write(N, "same-key-codes", b"".join(rec(0, "R\nK\n%06d" % i) for i in range(20)) + rec(3, "000005"))
for code in ("012034", "000001", "255255", "256000", "12345", "BAAAAAAA", "bfkxqmzz", "YYYYYYYY", "ABCDEFGZ", "A-B-C-D-E-F-G-H"):
    write(N, "code-" + code, rec(4, code))
write(N, "search-again", rec(0, "A\nB\nC") + rec(5) + rec(3, "C"))

# ---- settings files
T = "settings_fuzz"
write(T, "typical", json.dumps({"deviceName": "Office PC", "x264Preset": "superfast", "wifiInterface": "wlan0",
                                "ReplayKit2SSRC": "305419896", "a": True, "list": ["x", "y"]}))
write(T, "numbers", '{"a": 1, "deviceName": 2.5, "x264Preset": -9223372036854775808, "list": 1e308}')
write(T, "data", '{"a": {"type": "data", "value": "AAEC"}, "list": [1, "x"], "wifiInterface": null}')
write(T, "nested", '{"a": [[[[{"b": [1]}]]]]}')
write(T, "not-json", "deviceName=Office\n")
write(T, "empty", "")
write(T, "not-an-object", "[1, 2, 3]")

# ---- text helpers: first byte is the cut in UTF-16 units
X = "text_fuzz"
write(X, "ascii", b"\x05  Hello, world \r\n")
write(X, "surrogates", b"\x03" + "a😀b😀".encode())
write(X, "invalid", b"\x04\xc0\xaf\xed\xa0\x80\xf4\x90\x80\x80ab")
write(X, "numbers", b"\x10   -2147483649.5e3")
write(X, "ssrc", b"\x20" + OPTIONS.encode())

# ---- FTP replies: first byte is the piece size - 1
F = "ftp_reply_fuzz"
write(F, "welcome-login", b"\x07220 pyftpdlib ready.\r\n331 Username ok, send password.\r\n230 Login successful.\r\n")
write(F, "multiline", b"\x00220-Welcome\r\n220-to the\r\n  server\r\n220 ready\r\n")
write(F, "pasv", b"\xff227 Entering passive mode (127,0,0,1,195,80).\r\n")
write(F, "pasv-no-paren", b"\x02227 =10,0,0,5,4,1\r\n213 1048576\r\n")
write(F, "size", b"\x10213 18446744073709551615\r\n213 18446744073709551616\r\n")
write(F, "lf-only", b"\x03150 File status okay.\n226 Transfer complete.\n")

# ---- update reply: the body, then (after the first line feed) nothing more is read as JSON
U = "update_reply_fuzz"
write(U, "newer", json.dumps({"code": 0, "list": [{"versionName": "1.2.0", "downUrl": "https://example.invalid/pivracast_1.2.0_amd64.deb",
                                                  "describe": "Faster casting_Fixes"}]}))
write(U, "older", json.dumps({"list": [{"versionName": "0.9", "downUrl": None, "describe": 3}]}))
write(U, "empty-list", '{"list": []}')
write(U, "not-object", '["list"]')
write(U, "disposition", "attachment; filename*=UTF-8''pivra%20cast.deb\nhttps://h.invalid/a/b/..%2F..%2Fx.deb?q=1#f")
write(U, "disposition-quoted", 'attachment; filename="../../etc/passwd"\nhttps://h.invalid/dl/pivracast.deb')

# ---- SSID bytes
W = "ssid_fuzz"
write(W, "plain", "HomeNet")
write(W, "padded", b"Cafe\x00\x00\x00\x00")
write(W, "utf8", "Caf\u00e9 \u2615".encode())
write(W, "invalid", b"\xff\xfeNet\x07\x1b[31m")
write(W, "long", b"x" * 40)

# ---- regression inputs of faults found before (each kept found by its target)
# A heartbeat reply of CR LF pairs in one read: removing them one at a time stalled the session
# channel for seconds (200,000 pairs took 3 s here, 300,000 about 6 s).
write(S, "regression-heartbeat-crlf-flood", rec(1) + rec(0, OPTIONS) + last(0, "Connection:ACTIVE" + "\r\n" * 300000 + "tvcount:1ShowCount:1"))
# One live packet of 1 MiB of 0x0E: the decoder called itself once per 9 bytes of it.
write(L, "regression-decoder-type14-depth", last(0, packet(b"\x0e" * (1 << 20))))
# Units faster than they decode: the waiting ones are capped.
write(L, "regression-unit-flood", last(0, b"".join(packet(unit(P)) for _ in range(64)) + packet(unit(SPS, PPS, IDR))))
# A settings value nested deeply: loaded and kept, it overflowed the stack at the next write
# (nlohmann's recursive dump).
write(T, "regression-nested-20000", '{"a": ' + "[" * 20000 + "]" * 20000 + "}")
# A host announcing thousands of receivers.
write(N, "regression-receiver-flood", b"".join(rec(0, "R%d\nK%d\n%06d" % (i, i, i)) for i in range(600)))
