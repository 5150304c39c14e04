"""Payload numbers and format choices for the tests that drive aiortc, the second WebRTC stack
(devcloud's media server test, the WebRTC wrapper's interop test). Scripts find this folder
with: sys.path.insert(0, <repository>/testing/python)."""
import dataclasses

from aiortc import RTCRtpSender
from aiortc import codecs as aiortc_codecs


def renumber(video_mime, video_pt, opus_pt):
    """Gives aiortc's Opus and its first format of `video_mime` (and that format's
    retransmission) new numbers, for the connections made from now on."""
    audio = [dataclasses.replace(c, payloadType=opus_pt) if c.mimeType == "audio/opus" else c
             for c in aiortc_codecs.CODECS["audio"]]
    video = []
    chosen = None
    for c in aiortc_codecs.CODECS["video"]:
        if c.mimeType == video_mime and chosen is None:
            chosen = c.payloadType
            c = dataclasses.replace(c, payloadType=video_pt)
        elif c.mimeType == "video/rtx" and c.parameters.get("apt") == chosen:
            c = dataclasses.replace(c, payloadType=video_pt + 1, parameters={"apt": video_pt})
        video.append(c)
    aiortc_codecs.CODECS["audio"] = audio
    aiortc_codecs.CODECS["video"] = video


def only(kind, mime):
    """The codec preferences that keep `mime` (and retransmission) alone."""
    return [c for c in RTCRtpSender.getCapabilities(kind).codecs
            if c.mimeType in (mime, f"{kind}/rtx")]
