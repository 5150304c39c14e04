#!/usr/bin/python3
"""The media server against a second WebRTC stack (aiortc): an H.264 publisher with payload
numbers of its own, a subscriber that offers only VP8 (refused, the server goes on), an H.264
subscriber numbering its formats otherwise again (served, its numbers in the answer and on the
wire), and subscriptions made before their publisher (held: served once it publishes, refused
when it never does).

    sfu_interop_test.py PATH-TO-devcloud_media_server
"""
import asyncio
import json
import os
import re
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../testing/python"))
from aiortc_formats import only, renumber  # noqa: E402

STEP_S = 30  # bound of each wait; a loaded machine encodes H.264 slowly


def payload_of(sdp, encoding):
    m = re.search(r"a=rtpmap:(\d+) " + encoding + "/", sdp, re.IGNORECASE)
    return int(m.group(1)) if m else None


class MediaServer:
    async def start(self, path, *args):
        self.proc = await asyncio.create_subprocess_exec(
            path, *args, stdin=asyncio.subprocess.PIPE, stdout=asyncio.subprocess.PIPE)
        self.waiting = {}
        ready = asyncio.get_running_loop().create_future()
        self.waiting[("ready",)] = ready
        self.reader = asyncio.create_task(self.read())
        await asyncio.wait_for(ready, STEP_S)

    async def read(self):
        while True:
            line = await self.proc.stdout.readline()
            if not line:
                break
            m = json.loads(line)
            key = ("ready",) if m["event"] == "ready" else (m.get("stream"), m.get("subscriber"))
            f = self.waiting.pop(key, None)
            if f and not f.done():
                f.set_result(m)
        for f in self.waiting.values():
            if not f.done():
                f.set_exception(RuntimeError("media server ended"))

    async def offer(self, stream, subscriber, sdp):
        f = asyncio.get_running_loop().create_future()
        self.waiting[(stream, subscriber)] = f
        cmd = {"cmd": "publish" if subscriber is None else "subscribe", "stream": stream, "sdp": sdp}
        if subscriber is not None:
            cmd["subscriber"] = subscriber
        self.proc.stdin.write((json.dumps(cmd) + "\n").encode())
        await self.proc.stdin.drain()
        return await asyncio.wait_for(f, STEP_S)

    async def stop(self):
        if self.proc.returncode is None:
            self.proc.stdin.close()
            try:
                await asyncio.wait_for(self.proc.wait(), 10)
            except asyncio.TimeoutError:
                self.proc.kill()
                await self.proc.wait()
        self.reader.cancel()


def check(cond, what):
    if not cond:
        raise AssertionError(what)


async def subscriber_pc(video_mime):
    pc = RTCPeerConnection()
    pc.addTransceiver("video", direction="recvonly").setCodecPreferences(only("video", video_mime))
    pc.addTransceiver("audio", direction="recvonly")
    tracks = {}
    pc.on("track", lambda t: tracks.__setitem__(t.kind, t))
    await pc.setLocalDescription(await pc.createOffer())
    return pc, tracks


async def main(server_path):
    server = MediaServer()
    # A short hold, so that the subscription to a stream never published fails soon.
    await server.start(server_path, "--hold-ms", "3000")
    pcs = []
    try:
        # Subscriptions made before their publisher: one to stream 1 (published below) waits and
        # is served; one to stream 7 (never published) fails once the hold is over.
        renumber("video/H264", video_pt=104, opus_pt=111)
        early, early_tracks = await subscriber_pc("video/H264")
        pcs.append(early)
        early_answer = asyncio.create_task(server.offer(1, 4, early.localDescription.sdp))
        never, _ = await subscriber_pc("video/H264")
        pcs.append(never)
        never_answer = asyncio.create_task(server.offer(7, 5, never.localDescription.sdp))
        await asyncio.sleep(0)  # both subscriptions are written before the publisher's offer

        # The publisher: H.264 on 125, Opus on 109 (webrtcbin's own choices would be 96 and 111).
        renumber("video/H264", video_pt=125, opus_pt=109)
        pub = RTCPeerConnection()
        pcs.append(pub)
        pub.addTransceiver(VideoStreamTrack(), direction="sendonly").setCodecPreferences(
            only("video", "video/H264"))
        pub.addTransceiver(AudioStreamTrack(), direction="sendonly")
        await pub.setLocalDescription(await pub.createOffer())
        check(payload_of(pub.localDescription.sdp, "H264") == 125, "publisher offers H.264 on 125")
        answer = await server.offer(1, None, pub.localDescription.sdp)
        check(answer["event"] == "answer", f"publisher answered: {answer}")
        await pub.setRemoteDescription(RTCSessionDescription(answer["sdp"], "answer"))

        # A subscriber that takes VP8 only cannot take this stream: refused, with the codec named.
        renumber("video/H264", video_pt=104, opus_pt=111)
        vp8, _ = await subscriber_pc("video/VP8")
        pcs.append(vp8)
        refused = await server.offer(1, 2, vp8.localDescription.sdp)
        check(refused["event"] == "failed", f"VP8-only subscriber refused: {refused}")
        check("H264" in refused["error"], f"the error names the codec: {refused['error']}")
        check(server.proc.returncode is None, "media server still runs after the refusal")

        # An H.264 subscriber numbering it 104 (Opus 111) is served in its own numbers.
        h264, tracks = await subscriber_pc("video/H264")
        pcs.append(h264)
        check(payload_of(h264.localDescription.sdp, "H264") == 104, "subscriber offers H.264 on 104")
        served = await server.offer(1, 3, h264.localDescription.sdp)
        check(served["event"] == "answer", f"H.264 subscriber answered: {served}")
        check(payload_of(served["sdp"], "H264") == 104, "answer keeps the subscriber's 104")
        check(payload_of(served["sdp"], "OPUS") == 111, "answer keeps the subscriber's 111")
        await h264.setRemoteDescription(RTCSessionDescription(served["sdp"], "answer"))

        async def frames(kind, n):
            for _ in range(100):
                if kind in tracks:
                    break
                await asyncio.sleep(0.1)
            check(kind in tracks, f"{kind} track arrived")
            got = []
            for _ in range(n):
                got.append(await asyncio.wait_for(tracks[kind].recv(), STEP_S))
            return got

        video = await frames("video", 10)
        check(all(f.width == 640 and f.height == 480 for f in video), "decoded H.264 frames")
        await frames("audio", 10)

        served = await early_answer
        check(served["event"] == "answer", f"early subscriber answered once published: {served}")
        await early.setRemoteDescription(RTCSessionDescription(served["sdp"], "answer"))
        tracks = early_tracks
        check(len(await frames("video", 10)) == 10, "early subscriber gets frames")
        refused = await never_answer
        check(refused == {"event": "failed", "stream": 7, "subscriber": 5, "error": "no such stream"},
              f"a subscription whose publisher never came fails: {refused}")
        check(server.proc.returncode is None, "media server still runs")
        print("sfu interop: refused VP8-only subscriber, served H.264 on 104 with "
              f"{len(video)} frames")
    finally:
        for pc in pcs:
            await pc.close()
        await server.stop()
    check(server.proc.returncode == 0, f"media server ended cleanly ({server.proc.returncode})")


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1]))
