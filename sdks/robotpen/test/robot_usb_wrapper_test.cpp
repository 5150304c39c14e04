// The pen stand-in as the addon drives it: one instance, operations called by their slot in the
// virtual table, 56-byte event records delivered on the library's own thread.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "robotpen/robot_usb_wrapper.h"
#include "robotpen/robotpen_testing.h"

namespace {

using robotpen::IRobotUsbWrapper;

// Calls slot `n` (1 = the first) of the pen's table as a callers that knows only positions does.
int CallIntSlot(IRobotUsbWrapper* pen, int n) {
  using Fn = int (*)(IRobotUsbWrapper*);
  auto table = *reinterpret_cast<Fn**>(pen);
  return table[n - 1](pen);
}

struct Received {
  std::mutex m;
  std::vector<std::vector<uint8_t>> records;
  std::vector<std::thread::id> threads;
  std::vector<void*> contexts;
};

void OnEvent(const uint8_t* record, void*, void* context) {
  auto* r = static_cast<Received*>(context);
  std::lock_guard<std::mutex> l(r->m);
  r->records.emplace_back(record, record + robotpen::kEventRecordSize);
  r->threads.push_back(std::this_thread::get_id());
  r->contexts.push_back(context);
}

class Pen : public ::testing::Test {
 protected:
  void SetUp() override {
    robotpen_testing_Reset();
    pen = GetInstance();
    ASSERT_NE(pen, nullptr);
  }
  void TearDown() override {
    DestroyInstance();
    robotpen_testing_Reset();
  }
  IRobotUsbWrapper* pen = nullptr;
};

TEST_F(Pen, OneInstanceWhoseSlotsAnswerByPosition) {
  EXPECT_EQ(GetInstance(), pen);
  robotpen_testing_SetRanges(1234, 567);
  robotpen_testing_SetDeviceCount(2);
  const struct {
    int slot;
    int expected;
  } cases[] = {{4, 0}, {8, 2}, {19, 1234}, {20, 567}};
  for (const auto& c : cases) EXPECT_EQ(CallIntSlot(pen, c.slot), c.expected) << c.slot;
  EXPECT_EQ(CallIntSlot(pen, 2), 0);  // ConnectOpen succeeds by default
  EXPECT_EQ(CallIntSlot(pen, 4), 1);  // and the pen is open
  pen->Close();
  EXPECT_EQ(pen->IsOpen(), 0);
}

TEST_F(Pen, ConnectAndInfoFollowTheSetResults) {
  robotpen_testing_SetConnectResult(-3);
  EXPECT_EQ(pen->ConnectOpen(), -3);
  EXPECT_EQ(pen->IsOpen(), 0);
  EXPECT_EQ(robotpen_testing_ConnectCalls(), 1);

  uint8_t usb[264], device[524];
  std::memset(usb, 0xAB, sizeof usb);
  std::memset(device, 0xAB, sizeof device);
  EXPECT_TRUE(pen->GetUsbInfo(0, usb));
  EXPECT_TRUE(pen->GetDeviceInfo(0, device));
  // The whole buffer is written: the caller reads fixed fields out of it.
  EXPECT_EQ(std::count(usb, usb + sizeof usb, 0), 264);
  EXPECT_EQ(std::count(device, device + sizeof device, 0), 524);
  robotpen_testing_SetInfoResult(0);
  EXPECT_FALSE(pen->GetUsbInfo(0, usb));
  EXPECT_FALSE(pen->GetDeviceInfo(0, device));

  EXPECT_EQ(robotpen_testing_LastMode(), -1);
  EXPECT_EQ(robotpen_testing_Reporting(), -1);
  pen->SetDeviceMode(2);
  pen->SwitchReporting(1);
  EXPECT_EQ(robotpen_testing_LastMode(), 2);
  EXPECT_EQ(robotpen_testing_Reporting(), 1);
}

TEST_F(Pen, EventsArriveInOrderOnTheLibrarysThreadAsWholeRecords) {
  Received got;
  pen->RegisterCallback(robotpen::kNoDeviceId, &OnEvent, &got);
  std::vector<uint8_t> longer(80, 0x5A);  // cut to one record
  const uint8_t shorter[3] = {1, 2, 3};   // the rest of the record is zero
  robotpen_testing_InjectEvent(shorter, sizeof shorter);
  robotpen_testing_InjectEvent(longer.data(), static_cast<int>(longer.size()));
  robotpen_testing_Flush();
  std::lock_guard<std::mutex> l(got.m);
  ASSERT_EQ(got.records.size(), 2u);
  std::vector<uint8_t> first(robotpen::kEventRecordSize, 0);
  first[0] = 1, first[1] = 2, first[2] = 3;
  EXPECT_EQ(got.records[0], first);
  EXPECT_EQ(got.records[1], std::vector<uint8_t>(robotpen::kEventRecordSize, 0x5A));
  for (size_t i = 0; i < got.threads.size(); ++i) {
    EXPECT_NE(got.threads[i], std::this_thread::get_id());
    EXPECT_EQ(got.contexts[i], &got);
  }
}

// A pen released from inside its own event, then taken again: events flow once more.
Received g_again;
void DestroyFromEvent(const uint8_t*, void*, void*) { DestroyInstance(); }

TEST_F(Pen, ReleasedFromItsOwnEventThenTakenAgain) {
  pen->RegisterCallback(robotpen::kNoDeviceId, &DestroyFromEvent, nullptr);
  robotpen_testing_InjectEvent(nullptr, 0);
  robotpen_testing_Flush();
  pen = GetInstance();
  ASSERT_NE(pen, nullptr);
  pen->RegisterCallback(robotpen::kNoDeviceId, &OnEvent, &g_again);
  const uint8_t one[1] = {9};
  robotpen_testing_InjectEvent(one, 1);
  robotpen_testing_Flush();
  std::lock_guard<std::mutex> l(g_again.m);
  ASSERT_EQ(g_again.records.size(), 1u);
  EXPECT_EQ(g_again.records[0][0], 9);
}

}  // namespace
