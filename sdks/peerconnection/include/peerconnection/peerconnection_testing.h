#pragma once
// Test control of the WebRTC wrapper: the failures a real stack cannot produce on demand (false
// results, failure events, silence), device lists, the host's own frames (custom capture), the
// addresses ICE gathers on, and taps on decoded frames and RTP packets. Safe from any thread.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "peerconnection/webrtc_manager.h"

namespace peerconnection_testing {

// Manager operations by their place in the manager's interface.
enum Op {
  OP_MANAGER_INIT = 0,
  OP_MANAGER_UNINIT = 1,
  OP_KERNEL_CREATE = 4,
  OP_KERNEL_DESTROY = 5,
  OP_START_PEER = 8,
  OP_STOP_PEER = 9,
  OP_CREATE_OFFER = 10,
  OP_SET_SDP = 12,
  OP_MUTE_LOCAL_AUDIO = 21,
  OP_MUTE_REMOTE_AUDIO = 22,
  OP_MUTE_LOCAL_VIDEO = 23,
  OP_MUTE_REMOTE_VIDEO = 24,
  OP_COUNT = 25
};

// Event behaviour for the success code of an operation (33, 49, 4113, 4129).
enum class EventMode { Normal, Fail, Silent };

PEERCONNECTION_API void Reset();
PEERCONNECTION_API void SetResult(int op, bool result);
PEERCONNECTION_API void SetEventMode(int successCode, EventMode mode);
PEERCONNECTION_API void InjectEvent(int code);
PEERCONNECTION_API int Calls(int op);
PEERCONNECTION_API std::vector<int> LivePeers();
// Peer operations as called since the last Reset, in order: 8 StartPeerConnection (peerId,
// mode, two window words), 9 StopPeerConnection and 10 CreateOffer (peerId), 12 SetSdpInfo
// (kind, peerId and the record's two words; its type and SDP texts as far as their NUL), and
// 16, 18, 19, 20 with their arguments.
struct CallRecord {
  int op;
  std::vector<long long> args;
  std::string sdpType;
  std::string sdp;
};
PEERCONNECTION_API std::vector<CallRecord> CallJournal();
// Video nodes are watched in this folder (default /dev) by modules started afterwards.
PEERCONNECTION_API void SetVideoDeviceFolder(const std::string& folder);
// RTP packets a peer has sent (publishing) or received (subscribing) so far, audio and video.
PEERCONNECTION_API uint64_t AudioPackets(int peerId);
PEERCONNECTION_API uint64_t VideoPackets(int peerId);
// Use simulated device lists even where a PulseAudio server runs.
PEERCONNECTION_API void ForceSimulatedDevices(bool force);
PEERCONNECTION_API bool WorkerRunning();

// ICE gathers host candidates on these local addresses only (tests: {"127.0.0.1"}); empty:
// every address of the machine. Applies to peers started afterwards.
PEERCONNECTION_API void SetIceAddresses(const std::vector<std::string>& addresses);

// Custom capture: publishing peers started afterwards take their video from PushVideoFrame
// (I420, tightly packed planes) in place of a camera or the test pattern.
PEERCONNECTION_API void UseCustomCapture(bool on);
// False when no running publishing peer takes frames of that size.
PEERCONNECTION_API bool PushVideoFrame(const uint8_t* i420, int width, int height);

// Every decoded remote video frame as I420 (tightly packed planes), on a media thread. Setting a
// tap (also to none, and Reset) returns only once no call of the tap it replaces runs any more,
// so a tap may use what its test ends after clearing it; never set one from inside a tap, nor
// while holding what a tap waits for.
using RemoteFrameTap = std::function<void(int peerId, const uint8_t* i420, int width, int height)>;
PEERCONNECTION_API void SetRemoteFrameTap(RemoteFrameTap tap);

// RTP packets as the publisher's payloaders hand them to webrtcbin (outgoing) and as a
// subscriber's webrtcbin hands them on after its jitter buffer (incoming), on a media thread.
// Set like the frame tap.
struct PacketInfo {
  int peerId;
  bool outgoing;
  int kind;  // WEBRTC_MEDIA_AUDIO or WEBRTC_MEDIA_VIDEO
  uint16_t sequence;
  uint32_t timestamp;
  uint32_t ssrc;
  uint8_t payloadType;
  int payloadLength;
};
using PacketTap = std::function<void(const PacketInfo&)>;
PEERCONNECTION_API void SetPacketTap(PacketTap tap);
// Publishing peers drop every n-th outgoing video packet before it is sent (0: none).
PEERCONNECTION_API void DropEveryNthVideoPacket(int n);
// The longest silence of a connection's remote side before its media path counts as lost (10 s;
// 0 restores it), for peers started afterwards: a long one leaves a lost path to ICE alone.
PEERCONNECTION_API void SetMediaSilenceBound(int ms);

}  // namespace peerconnection_testing
