#pragma once
// The room, media and device methods' own state: the leave lock and the Tencent room waiter.
// The methods themselves are declared with the other JavaScript method bodies.
#include <string>

namespace room_methods {
// The waiter started by OnTencentRoomCreate while the Tencent channel is not current: it hands
// the room id on after the next room change. LeaveRoom and SendClose join it after the
// broadcast; the exit hook stops it even when no room change comes.
void JoinTencentRoomWaiter();
void StopTencentRoomWaiter();
// Runs on the bridge window's thread: the room id reaches the current channel (slot 20) under
// the channel mutex.
void DeliverTencentRoom(const std::string& roomId);
// "teacher", "watcher", "student" by role type; "" for any other.
std::string RoleName(int roleType);
}  // namespace room_methods
