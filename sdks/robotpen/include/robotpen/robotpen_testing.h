#pragma once
// Test control of the pen stand-in: devices, results and injected events.
#include <cstdint>

extern "C" {
void robotpen_testing_Reset();  // one device, connect succeeds, ranges 21100 x 13500
void robotpen_testing_SetDeviceCount(int count);
void robotpen_testing_SetInfoResult(int ok);
void robotpen_testing_SetConnectResult(int result);
void robotpen_testing_SetRanges(int x, int y);
// Queues one record (at most 56 bytes; the rest zero) for the library's thread.
void robotpen_testing_InjectEvent(const uint8_t* record, int size);
// Returns once every injected event has been delivered.
void robotpen_testing_Flush();
// What the caller set: -1 when never set.
int robotpen_testing_LastMode();
int robotpen_testing_Reporting();
int robotpen_testing_ConnectCalls();
}
