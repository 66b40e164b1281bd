#!/usr/bin/python3
"""aiortc-agent: a console agent for cloud play's direct mode on aiortc.

A WebRTC peer we did not write, for interoperability: it listens for a secure
WebSocket on the loopback address with the certificate and key given on its
command line and serves each launcher connection on its own. On "play" it
answers "accepted" and an offer with an H.264 video track (a moving bar over
a frame-number strip), an Opus audio track (a 440 Hz tone) and the "relay" and
"input" data channels; it takes the launcher's "answer" and "stop".

  /usr/bin/python3 aiortc_agent.py --cert PEM --key PEM --token T [--port N]
                                   [--width W --height H] [--drop-every N]

--drop-every N drops every Nth video packet the first time it is sent (not
when aiortc resends it for a negative acknowledgement), to show loss being
repaired.

Lines it prints (flushed at once), all beginning with "aiortc-agent: ":
"listening on wss://127.0.0.1:<port>/", "got play <codec> <res>p<fps> <kbps>
kbps", "got answer", "got stop", "bad ...", "connection <state>" (the peer
connection's), "signalling closed" or "signalling ended: <why>",
"channel <label> open", "input <hex>" and "relay <hex>" for every binary
message on those channels (the first two bytes are the message type, little
endian), "video frames <n>" every 100 frames, and with --drop-every
"video packets dropped <n>, resent <m>" when the play ends.

Run it with Debian's /usr/bin/python3: python3-aiortc is installed there.
The WebSocket side is written here (the standard library has none): one
text or binary message per frame sequence, pings answered, messages up to
262144 bytes.
"""

import argparse
import asyncio
import base64
import fractions
import hashlib
import json
import math
import ssl
import struct
import sys
import time

import numpy
from aiortc import rtcdtlstransport
from aiortc import (
    MediaStreamTrack,
    RTCConfiguration,
    RTCPeerConnection,
    RTCRtpSender,
    RTCSessionDescription,
    VideoStreamTrack,
)
from av import AudioFrame, VideoFrame

PREFIX = "aiortc-agent: "
WS_GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_MESSAGE = 262144
AUDIO_RATE = 48000
AUDIO_PTIME = 0.020


def say(text):
    print(PREFIX + text, flush=True)


# --- WebSocket (server side of the opening handshake and the framing) ---


class WebSocketClosed(Exception):
    pass


class WebSocket:
    def __init__(self, reader, writer):
        self._reader = reader
        self._writer = writer
        self._send_lock = asyncio.Lock()
        self.closed = False

    async def accept(self):
        head = await self._reader.readuntil(b"\r\n\r\n")
        if len(head) > 16384:
            raise WebSocketClosed("request head too long")
        lines = head.decode("latin-1").split("\r\n")
        headers = {}
        for line in lines[1:]:
            name, sep, value = line.partition(":")
            if sep:
                headers[name.strip().lower()] = value.strip()
        key = headers.get("sec-websocket-key")
        if not lines[0].startswith("GET ") or not key or "websocket" not in headers.get("upgrade", "").lower():
            self._writer.write(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
            await self._writer.drain()
            raise WebSocketClosed("not a WebSocket request")
        accept = base64.b64encode(hashlib.sha1((key + WS_GUID).encode()).digest()).decode()
        self._writer.write(
            (
                "HTTP/1.1 101 Switching Protocols\r\n"
                "Upgrade: websocket\r\n"
                "Connection: Upgrade\r\n"
                "Sec-WebSocket-Accept: " + accept + "\r\n\r\n"
            ).encode()
        )
        await self._writer.drain()

    async def _frame(self):
        b0, b1 = await self._reader.readexactly(2)
        length = b1 & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", await self._reader.readexactly(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", await self._reader.readexactly(8))
        if length > MAX_MESSAGE:
            raise WebSocketClosed("frame too large")
        mask = await self._reader.readexactly(4) if b1 & 0x80 else None
        data = await self._reader.readexactly(length)
        if mask:
            data = bytes(c ^ mask[i % 4] for i, c in enumerate(data))
        return bool(b0 & 0x80), b0 & 0x0F, data

    async def receive(self):
        """The next message as (is_text, bytes); raises WebSocketClosed at the end."""
        opcode = None
        parts = []
        while True:
            try:
                fin, op, data = await self._frame()
            except (asyncio.IncompleteReadError, ConnectionError) as e:
                raise WebSocketClosed("connection lost") from e
            if op == 0x8:
                await self._send(0x8, data[:2])
                raise WebSocketClosed("closed by the launcher")
            if op == 0x9:
                await self._send(0xA, data)
                continue
            if op == 0xA:
                continue
            if op in (0x1, 0x2):
                opcode, parts = op, [data]
            elif op == 0x0 and opcode is not None:
                parts.append(data)
            else:
                raise WebSocketClosed("bad frame")
            if sum(len(p) for p in parts) > MAX_MESSAGE:
                raise WebSocketClosed("message too large")
            if fin:
                return opcode == 0x1, b"".join(parts)

    async def _send(self, opcode, payload):
        if self.closed:
            return
        n = len(payload)
        if n < 126:
            head = struct.pack("!BB", 0x80 | opcode, n)
        elif n < 65536:
            head = struct.pack("!BBH", 0x80 | opcode, 126, n)
        else:
            head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
        async with self._send_lock:
            self._writer.write(head + payload)
            await self._writer.drain()
        if opcode == 0x8:
            self.closed = True

    async def send_json(self, message):
        await self._send(0x1, json.dumps(message).encode())

    async def close(self):
        try:
            await self._send(0x8, struct.pack("!H", 1000))
        except ConnectionError:
            pass
        self._writer.close()


# --- Media ---


class BarTrack(VideoStreamTrack):
    """A white bar moving across a grey picture, under a strip of 24 blocks
    giving the frame number in binary (bit 23 at the left; white is 1)."""

    def __init__(self, width, height):
        super().__init__()
        self.width = width & ~1
        self.height = height & ~1
        self.count = 0

    async def recv(self):
        pts, time_base = await self.next_timestamp()
        w, h, n = self.width, self.height, self.count
        self.count += 1
        picture = numpy.empty((h * 3 // 2, w), dtype=numpy.uint8)
        luma = picture[:h]
        luma.fill(60)
        bar = (n * 8) % w
        luma[h // 8 :, bar : bar + max(2, w // 40)] = 235
        block = max(2, w // 24)
        for bit in range(24):
            luma[: h // 8, bit * block : (bit + 1) * block] = 235 if (n >> (23 - bit)) & 1 else 16
        picture[h:] = 128
        frame = VideoFrame.from_ndarray(picture, format="yuv420p")
        frame.pts = pts
        frame.time_base = time_base
        if n and n % 100 == 0:
            say("video frames %d" % n)
        return frame


class ToneTrack(MediaStreamTrack):
    """A 440 Hz tone in stereo, 20 ms a frame, paced on the wall clock."""

    kind = "audio"

    def __init__(self):
        super().__init__()
        self.start = None
        self.samples = 0

    async def recv(self):
        count = int(AUDIO_RATE * AUDIO_PTIME)
        if self.start is None:
            self.start = time.time()
        else:
            wait = self.start + self.samples / AUDIO_RATE - time.time()
            if wait > 0:
                await asyncio.sleep(wait)
        t = (numpy.arange(count) + self.samples) / AUDIO_RATE
        mono = (numpy.sin(2 * math.pi * 440.0 * t) * 6000).astype(numpy.int16)
        frame = AudioFrame.from_ndarray(numpy.repeat(mono, 2).reshape(1, -1), format="s16", layout="stereo")
        frame.sample_rate = AUDIO_RATE
        frame.pts = self.samples
        frame.time_base = fractions.Fraction(1, AUDIO_RATE)
        self.samples += count
        return frame


class VideoLoss:
    """Drops every Nth video RTP packet on its way to the wire, once: aiortc
    resends a packet a NACK asks for with the same bytes, and that copy
    passes. Hooks the DTLS transport's RTP send, the one place both go
    through."""

    def __init__(self, every):
        self.every = every
        self.payload_types = set()
        self.seen = 0
        self.dropped = set()
        self.dropped_count = 0
        self.resent = 0
        original = rtcdtlstransport.RTCDtlsTransport._send_rtp
        loss = self

        async def send_rtp(transport, data):
            if loss.drops(data):
                return
            await original(transport, data)

        rtcdtlstransport.RTCDtlsTransport._send_rtp = send_rtp

    def drops(self, data):
        if len(data) < 12 or rtcdtlstransport.is_rtcp(data) or (data[1] & 0x7F) not in self.payload_types:
            return False
        seq = (data[2] << 8) | data[3]
        if seq in self.dropped:
            self.dropped.discard(seq)
            self.resent += 1
            return False
        self.seen += 1
        if self.seen % self.every:
            return False
        self.dropped.add(seq)
        self.dropped_count += 1
        return True


# --- One launcher's play ---


class Play:
    def __init__(self, ws, options):
        self.ws = ws
        self.options = options
        self.pc = None
        self.played = False

    async def on_text(self, text):
        try:
            message = json.loads(text)
        except ValueError:
            say("bad message: not JSON")
            return True
        if not isinstance(message, dict):
            say("bad message: not an object")
            return True
        kind = message.get("type")
        if kind == "play":
            await self.on_play(message)
        elif kind == "answer":
            await self.on_answer(message)
        elif kind == "stop":
            say("got stop")
            return False
        else:
            say("bad message: type %r" % (kind,))
        return True

    async def on_play(self, m):
        if self.played:
            say("bad play: a second play")
            return
        codec = m.get("codec")
        fields = [m.get(k) for k in ("resolution", "fps", "kbps")]
        if not isinstance(m.get("token"), str) or codec not in ("h264", "hevc") or not all(
            isinstance(v, int) for v in fields
        ):
            say("bad play: it needs a token, resolution, fps, kbps and codec \"hevc\" or \"h264\"")
            return
        self.played = True
        say("got play %s %dp%d %d kbps" % (codec, fields[0], fields[1], fields[2]))
        if m["token"] != self.options.token:
            await self.ws.send_json({"type": "error", "reason": "not_allowed"})
            return
        if codec == "hevc":
            # aiortc encodes no H.265; the launcher would build the wrong depayloader.
            await self.ws.send_json({"type": "error", "reason": "hevc_unsupported"})
            return
        await self.ws.send_json({"type": "accepted", "console": "PS5-AIORTC", "waking": False})
        await self.ws.send_json({"type": "offer", "sdp": await self.make_offer()})

    async def make_offer(self):
        # Host candidates only: nothing is asked of a STUN server.
        self.pc = RTCPeerConnection(RTCConfiguration(iceServers=[]))
        pc = self.pc

        @pc.on("connectionstatechange")
        async def on_state():
            say("connection " + pc.connectionState)

        video = pc.addTransceiver(BarTrack(self.options.width, self.options.height), direction="sendonly")
        # H.264 alone, without RTX, so that resent packets come back as they
        # were first sent.
        h264 = [c for c in RTCRtpSender.getCapabilities("video").codecs if c.mimeType == "video/H264"]
        video.setCodecPreferences(h264)
        pc.addTransceiver(ToneTrack(), direction="sendonly")
        for label in ("relay", "input"):
            self.open_channel(label)
        # The offer goes as aiortc writes it, quirks and all (BUNDLE offered
        # with ICE credentials per section, header extension ids that differ
        # by section): the launcher has to cope with a peer it did not write.
        await pc.setLocalDescription(await pc.createOffer())
        if self.options.loss:
            self.options.loss.payload_types = {
                int(line.split()[0][len("a=rtpmap:") :])
                for line in pc.localDescription.sdp.splitlines()
                if line.startswith("a=rtpmap:") and " H264/90000" in line
            }
        return pc.localDescription.sdp

    def open_channel(self, label):
        channel = self.pc.createDataChannel(label)

        @channel.on("open")
        def on_open():
            say("channel %s open" % label)

        @channel.on("message")
        def on_message(message):
            if isinstance(message, bytes):
                say("%s %s" % (label, message.hex()))
            else:
                say("bad %s message: text" % label)

    async def on_answer(self, m):
        sdp = m.get("sdp")
        if self.pc is None or not isinstance(sdp, str) or not sdp.startswith("v=0"):
            say("bad answer: it needs a play first and an SDP beginning with v=0")
            return
        try:
            await self.pc.setRemoteDescription(RTCSessionDescription(sdp=sdp, type="answer"))
        except Exception as e:  # aiortc raises plain exceptions on SDP it refuses
            say("bad answer: %s" % e)
            return
        say("got answer")

    async def close(self):
        if self.pc is not None:
            await self.pc.close()
            self.pc = None
            loss = self.options.loss
            if loss:
                say("video packets dropped %d, resent %d" % (loss.dropped_count, loss.resent))


async def serve(reader, writer, options):
    ws = WebSocket(reader, writer)
    play = Play(ws, options)
    try:
        await ws.accept()
        while True:
            is_text, data = await ws.receive()
            if not is_text:
                say("bad message: binary")
                continue
            if not await play.on_text(data.decode("utf-8", "replace")):
                break
        say("signalling closed")
    except WebSocketClosed as e:
        say("signalling ended: %s" % e)
    except (asyncio.IncompleteReadError, asyncio.LimitOverrunError, ConnectionError, ssl.SSLError) as e:
        say("signalling ended: %s" % e)
    finally:
        await play.close()
        await ws.close()


async def main():
    parser = argparse.ArgumentParser(description="aiortc console agent, direct mode")
    parser.add_argument("--cert", required=True, help="PEM certificate for the WebSocket")
    parser.add_argument("--key", required=True, help="PEM private key for the WebSocket")
    parser.add_argument("--token", required=True, help="the direct-mode token the launcher must send")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--width", type=int, default=640)
    parser.add_argument("--height", type=int, default=360)
    parser.add_argument("--drop-every", type=int, default=0, help="drop every Nth video packet once")
    options = parser.parse_args()
    options.loss = VideoLoss(options.drop_every) if options.drop_every > 0 else None

    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(options.cert, options.key)
    server = await asyncio.start_server(
        lambda r, w: serve(r, w, options), "127.0.0.1", options.port, ssl=tls, limit=65536
    )
    port = server.sockets[0].getsockname()[1]
    say("listening on wss://127.0.0.1:%d/" % port)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
