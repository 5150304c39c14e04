#!/usr/bin/python3
"""A second WebRTC stack (aiortc) for the wrapper's tests, with VP8 and Opus on payload numbers
of its own. JSON lines: it prints {"offer": SDP} (candidates included), reads {"answer": SDP},
then runs until its input closes.

    aiortc_peer.py publish VP8_PT OPUS_PT     sends a test picture and tone
    aiortc_peer.py subscribe VP8_PT OPUS_PT   receives; prints {"video": N, "width": W,
                                              "height": H, "audio": M} once N and M reach 10
    aiortc_peer.py answer VP8_PT OPUS_PT      answers a receiving peer's {"offer": SDP} and
                                              {"candidate": C, "mline": I} lines; sends on its
                                              own numbers whatever the offer's were
"""
import asyncio
import json
import os
import sys

from aiortc import RTCPeerConnection, RTCSessionDescription
from aiortc.sdp import candidate_from_sdp
from aiortc.mediastreams import AudioStreamTrack, VideoStreamTrack

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "../../../testing/python"))
from aiortc_formats import only, renumber  # noqa: E402

STEP_S = 30  # bound of each wait


def emit(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


async def main(mode, vp8_pt, opus_pt):
    renumber("video/VP8", vp8_pt, opus_pt)
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader()
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)

    pc = RTCPeerConnection()
    tracks = {}
    if mode == "answer":
        try:
            await answer_offer(pc, reader, vp8_pt, opus_pt)
            await reader.read()  # until the input closes
        finally:
            await pc.close()
        return
    if mode == "publish":
        pc.addTransceiver(VideoStreamTrack(), direction="sendonly").setCodecPreferences(
            only("video", "video/VP8"))
        pc.addTransceiver(AudioStreamTrack(), direction="sendonly").setCodecPreferences(
            only("audio", "audio/opus"))
    else:
        pc.addTransceiver("video", direction="recvonly").setCodecPreferences(
            only("video", "video/VP8"))
        pc.addTransceiver("audio", direction="recvonly").setCodecPreferences(
            only("audio", "audio/opus"))
        pc.on("track", lambda t: tracks.__setitem__(t.kind, t))
    try:
        await pc.setLocalDescription(await pc.createOffer())
        emit({"offer": pc.localDescription.sdp})
        line = await asyncio.wait_for(reader.readline(), STEP_S)
        answer = json.loads(line)["answer"]
        await pc.setRemoteDescription(RTCSessionDescription(answer, "answer"))
        if mode == "subscribe":
            counts = {"video": 0, "audio": 0}
            size = [0, 0]

            async def count(kind):
                while kind not in tracks:
                    await asyncio.sleep(0.05)
                while counts[kind] < 10:
                    frame = await tracks[kind].recv()
                    counts[kind] += 1
                    if kind == "video":
                        size[:] = [frame.width, frame.height]

            # Like a browser, ask for a key frame until a picture comes: aiortc asks only once
            # its jitter buffer overflows, and the sender's next key frame may be far off.
            async def ask_key_frame():
                video = next(t.receiver for t in pc.getTransceivers() if t.kind == "video")
                while counts["video"] == 0:
                    for source in video.getSynchronizationSources():
                        await video._send_rtcp_pli(source.source)
                    await asyncio.sleep(0.5)

            asker = asyncio.create_task(ask_key_frame())
            await asyncio.wait_for(asyncio.gather(count("video"), count("audio")), STEP_S)
            asker.cancel()
            emit({"video": counts["video"], "width": size[0], "height": size[1],
                  "audio": counts["audio"]})
        await reader.read()  # until the input closes
    finally:
        await pc.close()


async def answer_offer(pc, reader, vp8_pt, opus_pt):
    offer = json.loads(await asyncio.wait_for(reader.readline(), STEP_S))["offer"]
    await pc.setRemoteDescription(RTCSessionDescription(offer, "offer"))
    for t in pc.getTransceivers():
        t.direction = "sendonly"
        pc.addTrack(VideoStreamTrack() if t.kind == "video" else AudioStreamTrack())
        # The offer's numbers are a recommendation: send on our own, as the answer will say.
        renumbered = {}
        for c in t._codecs:
            if c.mimeType == "video/VP8":
                renumbered[c.payloadType] = vp8_pt
            elif c.mimeType == "audio/opus":
                renumbered[c.payloadType] = opus_pt
        for c in t._codecs:
            if c.payloadType in renumbered:
                c.payloadType = renumbered[c.payloadType]
            elif "apt" in c.parameters and c.parameters["apt"] in renumbered:
                c.parameters["apt"] = renumbered[c.parameters["apt"]]
    await pc.setLocalDescription(await pc.createAnswer())
    emit({"answer": pc.localDescription.sdp})

    async def candidates():
        while True:
            line = await reader.readline()
            if not line:
                return
            c = json.loads(line)
            if "candidate" in c:
                cand = candidate_from_sdp(c["candidate"].split(":", 1)[1])
                cand.sdpMLineIndex = c["mline"]
                await pc.addIceCandidate(cand)

    await candidates()


if __name__ == "__main__":
    asyncio.run(main(sys.argv[1], int(sys.argv[2]), int(sys.argv[3])))
