#pragma once
// Test control of the WebRTC wrapper stand-in: false results, failure events, silence, device
// lists and counters. Safe from any thread.
#include <cstdint>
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
// Media packets produced so far for a peer (audio, video).
PEERCONNECTION_API uint64_t AudioPackets(int peerId);
PEERCONNECTION_API uint64_t VideoPackets(int peerId);
// Use simulated device lists even where a PulseAudio server runs.
PEERCONNECTION_API void ForceSimulatedDevices(bool force);
PEERCONNECTION_API bool WorkerRunning();

}  // namespace peerconnection_testing
