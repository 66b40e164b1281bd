#!/usr/bin/env python3
"""Turns a recording of console inputs (scripts/record-fuzz-seeds) into the
fuzz targets' seed corpora: FOLDER/TARGET/HASH, a few dozen small files per
target, named by the first 16 hex digits of their SHA-256 so that a rerun
keeps the names of what did not change.

The recording holds one folder per session (its name starts with the console
kind, ps5 or ps4), each with one folder per kind of input the library wrote
(OSE_RECORD_INPUTS), and "files" with the seeds written directly (one folder
per target). Inputs are chosen by shape (the packet type, the chunk type, the
message type, the frame type...) so that every shape is kept, smallest first.

The structured targets (takion_receive_fuzz, stream_connection_fuzz,
senkusha_fuzz, ctrl_response_fuzz, media_packets_fuzz) read their own
layout; their seeds put the recorded inputs into it.

    corpus_from_recording.py RECORDING FOLDER
"""

import hashlib
import os
import re
import shutil
import struct
import sys

MAX_PER_TARGET = 40
MAX_SEED = 4096  # longer seeds slow every run of their target


def read_kind(session_dir, kind):
    folder = os.path.join(session_dir, kind)
    if not os.path.isdir(folder):
        return []
    out = []
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            out.append(f.read())
    return out


def pick(inputs, shape, per_shape=1, limit=MAX_PER_TARGET, max_size=MAX_SEED):
    """The smallest per_shape inputs of each shape, shapes in order, at most limit."""
    groups = {}
    for data in sorted(set(inputs), key=lambda d: (len(d), d)):
        if len(data) > max_size:
            continue
        key = shape(data)
        if key is None:
            continue
        group = groups.setdefault(key, [])
        if len(group) < per_shape:
            group.append(data)
    out = []
    for key in sorted(groups, key=repr):
        out.extend(groups[key])
    return out[:limit]


def u16(v):
    return struct.pack(">H", v & 0xFFFF)


def u32(v):
    return struct.pack(">I", v & 0xFFFFFFFF)


def piece(data, max_size):
    """A piece as the structured targets read it: a 16-bit length, the bytes."""
    data = data[:max_size]
    return u16(len(data)) + data


def protobuf_type(msg):
    """The message type (field 1, a varint), or None."""
    if len(msg) < 2 or msg[0] != 0x08:
        return None
    value, shift = 0, 0
    for b in msg[1:6]:
        value |= (b & 0x7F) << shift
        shift += 7
        if not b & 0x80:
            return value
    return None


class Corpus:
    def __init__(self):
        self.targets = {}

    def add(self, target, data):
        self.targets.setdefault(target, [])
        if data not in self.targets[target]:
            self.targets[target].append(data)

    def add_all(self, target, items):
        for data in items:
            self.add(target, data)

    def write(self, folder):
        for target, items in sorted(self.targets.items()):
            out = os.path.join(folder, target)
            shutil.rmtree(out, ignore_errors=True)
            os.makedirs(out)
            for data in items[:MAX_PER_TARGET]:
                name = hashlib.sha256(data).hexdigest()[:16]
                with open(os.path.join(out, name), "wb") as f:
                    f.write(data)
            print(f"{target}: {min(len(items), MAX_PER_TARGET)} seeds")


def varint(v):
    out = b""
    while True:
        b = v & 0x7F
        v >>= 7
        if v:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def field(number, wire, value):
    """One protobuf field: its tag, then the varint, the fixed bytes or the length-delimited bytes."""
    tag = varint(number << 3 | wire)
    if wire == 0:
        return tag + varint(value)
    if wire == 2:
        return tag + varint(len(value)) + value
    return tag + value


# Messages of the console that console-sim does not send: connection quality
# (type 16) and controller connection (type 21).
CONSOLE_MESSAGES = [
    field(1, 0, 16) + field(17, 2, field(1, 0, 15000) + field(2, 0, 1000) + field(3, 5, struct.pack("<f", 0.02)) +
                             field(4, 0, 0) + field(5, 1, struct.pack("<d", 0.012)) + field(6, 0, 3)),
    field(1, 0, 21) + field(22, 2, field(1, 0, 0) + field(2, 0, 1) + field(3, 0, 3)),
]


def takion_seeds(corpus, sessions):
    """Datagrams, messages and feedback of every session, by console kind."""
    datagrams, messages, senkusha, feedback = [], [], [], []
    for name, path in sessions:
        ps5 = name.startswith("ps5")
        grams = read_kind(path, "takion_datagram")
        datagrams += grams
        msgs = read_kind(path, "stream_message") + CONSOLE_MESSAGES
        messages += msgs
        senkusha += read_kind(path, "senkusha_message")
        pads = read_kind(path, "pad_feedback")
        feedback += pads
        receive_sequences(corpus, ps5, grams, msgs, pads)
        stream_sequences(corpus, ps5, grams, msgs, pads)

    control = [d for d in datagrams if d and d[0] & 0xF == 0]
    av = [d for d in datagrams if d and d[0] & 0xF in (2, 3)]
    # Control packets by chunk type and size class; AV packets by type byte,
    # codec and whether they are whole units or short ones.
    corpus.add_all("takion_control_fuzz",
                   pick(control, lambda d: (d[13] if len(d) > 13 else -1, d[-1] if len(d) > 26 else len(d)),
                        limit=24))
    corpus.add_all("takion_control_fuzz", pick(feedback, lambda d: (d[0], len(d)), limit=16))
    corpus.add_all("takion_av_fuzz", pick(av, lambda d: (d[0], d[9] if len(d) > 9 else -1, len(d) > 200),
                                          per_shape=3, limit=40))
    corpus.add_all("takion_message_fuzz", pick(messages, protobuf_type, per_shape=3, limit=28))
    corpus.add_all("takion_message_fuzz", pick(senkusha, protobuf_type, per_shape=2, limit=12))
    senkusha_sequences(corpus, senkusha)


def receive_sequences(corpus, ps5, grams, msgs, pads):
    """takion_receive_fuzz: the session's packets on an unkeyed connection."""
    version = 2 if ps5 else 1  # index of 12 or 9
    av = [d for d in grams if d and d[0] & 0xF in (2, 3) and len(d) <= 1500]
    video = [d for d in av if d[0] & 0xF == 2]
    first_index = struct.unpack(">H", video[0][1:3])[0] if video else 0
    head = bytes([version, 0]) + u32(0x1000) + u32(0x2000) + bytes([0]) + u16(first_index) + bytes([39])
    # Data chunks: op 0 at the expected sequence number, flags 1, by data type.
    types = {0: 0, 7: 1, 9: 2, 11: 3}
    ops = b""
    for m in sorted(msgs, key=len)[:12]:
        ops += bytes([0, 4, 1, types[0]]) + piece(m, 1300)
    for p in pads[:6]:
        ops += bytes([0, 4, 1, types.get(p[0], 0)]) + piece(p[1:], 1300)
    corpus.add("takion_receive_fuzz", head + ops)
    # AV packets as they came, in order (op 5: bytes as they come): the
    # first ones, audio alone (haptics among it on a PS5), and a later run.
    audio = [d for d in av if d[0] & 0xF == 3]
    for seq in (av[:8], audio[:8], av[len(av) // 2:len(av) // 2 + 8]):
        corpus.add("takion_receive_fuzz", head + b"".join(bytes([5]) + piece(d, 1500) for d in seq))


def stream_sequences(corpus, ps5, grams, msgs, pads):
    """stream_connection_fuzz: a bang, then the session's messages, feedback and media."""
    setup = (1 if ps5 else 0) | 8  # waiting for the bang
    video = [d for d in grams if d and d[0] & 0xF == 2 and len(d) > 18]
    audio = [d for d in grams if d and d[0] & 0xF == 3 and len(d) > 18]
    first_index = struct.unpack(">H", video[0][1:3])[0] if video else 0
    head = bytes([setup]) + u32(0x1000) + u16(first_index)
    bang = bytes([0, 0])  # op 0, a bang with the console's key
    by_type = {}
    for m in sorted(msgs, key=len):
        by_type.setdefault(protobuf_type(m), m)
    info = [m for t, m in by_type.items() if t is not None]
    ops = bang
    for m in info:
        ops += bytes([3]) + piece(m, 600)
    for p in pads[:4]:
        ops += bytes([4, {7: 0, 9: 1, 11: 2}.get(p[0], 0)]) + piece(p[1:], 40)

    def av_op(d, video_op):
        # op 5 (video) or 6 (audio): the index offset 0, the shape, the
        # frame index, the unit word and codec from the packet, its rest.
        return bytes([video_op, 0, d[0] >> 4 & 1]) + d[3:5] + d[5:9] + d[9:10] + piece(d[18:], 1400)

    media = b"".join(av_op(d, 5) for d in video[:5]) + b"".join(av_op(d, 6) for d in audio[:3])
    corpus.add("stream_connection_fuzz", head + ops)
    corpus.add("stream_connection_fuzz", head + bang + media + ops[len(bang):])


def senkusha_sequences(corpus, messages):
    """senkusha_fuzz: each waiting state, then the console's messages as they came."""
    msgs = pick(messages, protobuf_type, per_shape=2, limit=8)
    if not msgs:
        return
    for state in range(6):
        seq = u32(0x1000) + u32(0x2000)
        seq += bytes([0, state, 0, 0]) + u32(0) + bytes([0])
        for m in msgs:
            seq += bytes([1, 4]) + piece(m, 300)
        corpus.add("senkusha_fuzz", seq)


def av_unit_seeds(corpus, sessions):
    """media_packets_fuzz: units of a few frames in the target's record layout."""
    for name, path in sessions:
        units = read_kind(path, "av_unit")
        codec = 1 if "hevc" in name else 0
        frames = {}
        audio = []
        for u in units:
            if len(u) < 10:
                continue
            frame, unit, total, fec, flags, adaptive = struct.unpack(">HHHHBB", u[:10])
            if flags & 1:
                frames.setdefault(frame, []).append((unit, total, fec, flags, adaptive, u[10:]))
            else:
                audio.append((frame, unit, total, fec, flags, 0, u[10:]))

        def record(frame, unit, total, fec, flags, adaptive, payload):
            h = bytearray(9)
            h[0:2] = struct.pack("<H", frame)
            h[2] = unit & 0xFF
            h[3] = (unit >> 8) & 7
            h[6] = fec & 0xFF
            if flags & 1:
                h[4] = total & 0xFF
                h[5] = ((total >> 8) & 7) | ((adaptive & 1) << 5)
                h[7] = (fec >> 8) & 3
            else:
                h[3] |= 0x80 | (0x40 if flags & 2 else 0)
                h[4] = total & 0xFF
                h[7] = (fec >> 8) & 0xFF
            payload = payload[:255]
            h[8] = len(payload)
            return bytes(h) + payload

        # Whole frames with few units (their payloads cut to 255 bytes).
        small = sorted(frames.items(), key=lambda kv: (len(kv[1]), kv[0]))[:6]
        for frame, us in small:
            body = b"".join(record(frame, *rest) for rest in sorted(us)[:16])
            corpus.add("media_packets_fuzz", bytes([codec]) + body)
        body = b"".join(record(*a) for a in audio[:12])
        if body:
            corpus.add("media_packets_fuzz", bytes([codec]) + body)
        haptics = [a for a in audio if a[4] & 2]
        if haptics:
            corpus.add("media_packets_fuzz", bytes([codec]) + b"".join(record(*a) for a in haptics[:8]))

        # The parser reads the parameter sets and the slice header: the
        # start of each frame is enough, and keeps the inputs small.
        frames_seen = [f[:1024] for f in read_kind(path, "video_frame")]
        corpus.add_all("bitstream_fuzz", pick(frames_seen, lambda d: (d[0], d[6] if len(d) > 6 else 0),
                                              per_shape=3, limit=12))


def ctrl_seeds(corpus, sessions):
    frames, responses = [], []
    for name, path in sessions:
        frames += read_kind(path, "ctrl_frame")
        responses += [(name.startswith("ps5"), r) for r in read_kind(path, "ctrl_response")]
    # Each frame type alone, then all of them in one stream cut in reads of
    # varying size (the first byte).
    one_each = pick(frames, lambda d: d[4:6], per_shape=2, limit=24)
    corpus.add_all("ctrl_message_fuzz", [bytes([63]) + f for f in one_each])
    for chunk in (0, 7, 31):
        corpus.add("ctrl_message_fuzz", bytes([chunk]) + b"".join(one_each))

    for ps5, text in responses[:4]:
        target = 1 if ps5 else 0
        # As it came (the 0x40 shape), and with its other header lines
        # around the server type the target writes itself.
        corpus.add("ctrl_response_fuzz", bytes([0x50 | target, 1, 0]) + piece(text, 600))
        lines = [l for l in text.split(b"\r\n")[1:]
                 if l and not l.startswith(b"RP-Server-Type") and not l.startswith(b"RP-Prohibit")]
        other = b"".join(l + b"\r\n" for l in lines)
        for downgrade in (0, 2):
            corpus.add("ctrl_response_fuzz", bytes([0x10 | target | downgrade, 1]) + bytes([1]) +
                       piece(other, 120) + bytes([1]) + piece(b"0", 3) + piece(b"", 120))


def reply_seeds(corpus, sessions):
    for name, path in sessions:
        corpus.add_all("session_reply_fuzz", read_kind(path, "session_reply"))
        corpus.add_all("regist_reply_fuzz", read_kind(path, "regist_reply"))
        corpus.add_all("regist_reply_fuzz", read_kind(path, "regist_payload"))
        corpus.add_all("discovery_reply_fuzz", read_kind(path, "discovery_reply"))
        # Base64 values of the replies, each behind the byte that sets the
        # output room (even: as large as the input).
        for reply in read_kind(path, "session_reply") + read_kind(path, "ctrl_response"):
            for value in re.findall(rb": ([A-Za-z0-9+/]{8,}={0,2})\r\n", reply):
                corpus.add("base64_fuzz", b"\x00" + value)
                corpus.add("base64_fuzz", b"\x11" + value)


# The launcher's own files as it writes them, and the play input's line form.
LAUNCHER_FILES = {
    "config_ini_fuzz": [
        b"# CORVANE settings\nresolution=1080\nfps=60\nbitrate_kbps=15000\ncodec=hevc\npriority=1\nvsync=1\n"
        b"fullscreen=0\nshow_stats=1\nhardware_decode=1\nauto_quality=1\nsmooth_motion=0\n"
        b"account_server=https://account.example.test\naccount_key=test-key\nwebsite=https://www.example.test\n"
        b"remote=203.0.113.5|aabbccddeeff|Living room\n",
        b"resolution=720\r\nfps=30\r\ncodec=h264\r\n; older comment\r\nagent_token=agent-test-token\r\n"
        b"remote=198.51.100.9\r\nshow_stats=yes\r\n",
    ],
    "quality_ini_fuzz": [
        b"q2|aabbccddeeff=3\nq2|112233445566=5\n",
        b"aabbccddeeff=1\nq2|112233445566=0\n",
    ],
    "link_url_fuzz": [
        b"corvane://play?code=7d1c9a52-0000-4000-8000-000000000001",
        b"corvane://show?from=site&code=one-time-code",
        b"CORVANE://Play/?code=abc_DEF-123&x=1",
    ],
    "play_input_fuzz": [
        b"# seconds buttons l2 r2 lx ly rx ry\n0 0\n0.5 0x1 0 0\n1.0 1003 255 0 -32768 32767 0 0\n2 0\n",
        b"0.25 0x8000 10 20 100 -100 200 -200 # touch pad\n\n3.5 ffff\n",
    ],
}


def main():
    recording, folder = sys.argv[1], sys.argv[2]
    sessions = sorted((name, os.path.join(recording, name)) for name in os.listdir(recording) if name != "files")
    corpus = Corpus()
    takion_seeds(corpus, sessions)
    av_unit_seeds(corpus, sessions)
    ctrl_seeds(corpus, sessions)
    reply_seeds(corpus, sessions)
    for target, items in LAUNCHER_FILES.items():
        corpus.add_all(target, items)
    files = os.path.join(recording, "files")
    for target in sorted(os.listdir(files)) if os.path.isdir(files) else []:
        corpus.add_all(target, read_kind(files, target))
    corpus.write(folder)


if __name__ == "__main__":
    main()
