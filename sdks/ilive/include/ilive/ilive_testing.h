#pragma once
// Test control of libiLiveSDK: failures, delays, members, messages and what the SDK was asked.
#include <cstdint>
#include <string>
#include <vector>

#include "ilive/ilive_sdk.h"

#define ILIVE_TESTING_API __attribute__((visibility("default")))

namespace ilive_testing {

enum class Op { Init, Login, Logout, CreateRoom, JoinRoom, QuitRoom, StartPush, StopPush };

// Back to the start: no failures, no members, default devices, no calls recorded, not in a room.
ILIVE_TESTING_API void Reset();
// The next `count` calls of `op` fail with code and description (Init returns the code).
ILIVE_TESTING_API void Fail(Op op, int code, const std::string& desc, int count = 1);
// Every result callback comes this long after its call (default 10 ms).
ILIVE_TESTING_API void SetResultDelay(int ms);
// Devices: kind 0 cameras, 1 microphones, 2 speakers; (id, name) pairs. A failing list call
// returns `listResult` != 0.
ILIVE_TESTING_API void SetDevices(int kind, const ilive::DeviceList& devices, int listResult = 0);
// Whether a device of a kind is open, and with which id.
ILIVE_TESTING_API bool DeviceOpen(int kind);
ILIVE_TESTING_API std::string OpenedDevice(int kind);
// Every SDK call, as "name arg..." texts in call order (e.g. "createRoom 1234 LiveMaster").
ILIVE_TESTING_API std::vector<std::string> Calls();
// A remote member enters the room and its camera starts: member event 3, then its frames.
ILIVE_TESTING_API void AddRemoteMember(const std::string& id);
// Its camera stops (event 4) and it leaves.
ILIVE_TESTING_API void RemoveRemoteMember(const std::string& id);
// Raised on the SDK thread as the room's callbacks.
ILIVE_TESTING_API void RaiseMemberEvent(int event, const std::vector<std::string>& ids);
ILIVE_TESTING_API void RaiseMessage(const ilive::Message& message);
ILIVE_TESTING_API void RaiseRoomDisconnect(int code, const std::string& desc);
ILIVE_TESTING_API void RaiseForceOffline();
// One frame of an identifier through the local (true) or remote video callback.
ILIVE_TESTING_API void RaiseFrame(bool local, const std::string& identifier, uint32_t srcType = 1);
// Frames rendered by root views for an identifier.
ILIVE_TESTING_API uint64_t RenderedFrames(const std::string& identifier);
// Root views alive.
ILIVE_TESTING_API int LiveRootViews();
// Waits (bounded) until every callback queued so far has run; false on time-out.
ILIVE_TESTING_API bool Drain(int timeoutMs = 5000);

}  // namespace ilive_testing
