/*
 * Exercises the process-wide channel holder with recording channels in place of real ones. The
 * fixture resets the singleton before and after its tests and registers a maker per type that
 * counts how often it is called. Selecting a type builds its object once or takes up the kept one,
 * the WithCurrent calls run a function on the current channel, and ReleaseAll ends them. The last
 * tests pin the type names, the base class's return values and the defaults of the parameter
 * records.
 */
#include "channels/channel_holder.h"

#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "recording_channel.h"

namespace {

class HolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    holder.ResetForTesting();
    for (int type : {kChannelAgora, kChannelTencent, kChannelQvRtc}) {
      holder.SetChannelMaker(type, [this, type] {
        ++made[type];
        return std::make_shared<RecordingChannel>();
      });
    }
  }
  // The makers capture this fixture, so the singleton must not keep them once the test object is
  // gone.
  void TearDown() override { holder.ResetForTesting(); }
  AudioChannelHolder& holder = AudioChannelHolder::Instance();
  // Indexed by the type number itself, so it needs a slot for the highest type in use, not one per
  // maker.
  int made[5] = {};
};

TEST_F(HolderTest, OneObjectPerTypeForTheProcess) {
  holder.SetChannelType(kChannelAgora);
  auto first = holder.Current();
  holder.SetChannelType(kChannelAgora);
  EXPECT_EQ(holder.Current(), first);
  EXPECT_EQ(made[kChannelAgora], 1);

  holder.SetChannelType(kChannelTencent);
  EXPECT_NE(holder.Current(), first);
  EXPECT_EQ(holder.KeptInstance(kChannelAgora), first);  // kept while another is current
  holder.SetChannelType(kChannelAgora);
  EXPECT_EQ(holder.Current(), first);
  EXPECT_EQ(made[kChannelAgora], 1);
  EXPECT_EQ(holder.CurrentType(), kChannelAgora);
}

TEST_F(HolderTest, UnknownTypesLeaveNoCurrentChannel) {
  holder.SetChannelType(kChannelQvRtc);
  // A channel is current before the loop, so the null results show that an unknown type takes it
  // away. The number is still recorded as given, even -1.
  for (int type : {0, 3, 5, -1}) {
    holder.SetChannelType(type);
    EXPECT_EQ(holder.Current(), nullptr) << type;
    EXPECT_EQ(holder.CurrentType(), type);
    EXPECT_FALSE(holder.WithCurrentLocked([](AudioChannel&) { FAIL(); }));
  }
  // Only the current channel was dropped; the object made for the earlier type is still kept.
  EXPECT_NE(holder.KeptInstance(kChannelQvRtc), nullptr);
}

TEST_F(HolderTest, LockedCallsHoldTheChannelMutex) {
  holder.SetChannelType(kChannelAgora);
  bool wasLocked = false;
  EXPECT_TRUE(holder.WithCurrentLocked([&](AudioChannel&) {
    wasLocked = !holder.ChannelMutex().try_lock();
    if (!wasLocked) holder.ChannelMutex().unlock();
  }));
  EXPECT_TRUE(wasLocked);
  // Unlocked calls may take the mutex themselves.
  EXPECT_TRUE(holder.WithCurrentUnlocked(
      [&](AudioChannel&) { std::lock_guard<std::mutex> lock(holder.ChannelMutex()); }));
}

// At exit: every channel is released, the current one included, in the order current, Agora,
// Tencent, own RTC, without the channel mutex held (a channel may take it while it ends).
TEST_F(HolderTest, ReleaseAllEndsEveryChannelInOrder) {
  std::vector<int> order;
  bool mutexFree = true;
  for (int type : {kChannelAgora, kChannelTencent, kChannelQvRtc}) {
    holder.SetChannelMaker(type, [&, type] {
      struct Ending : RecordingChannel {
        // Called from the destructor, so the order list records when the last reference to a
        // channel goes, not when the holder is asked to let go.
        std::function<void()> onEnd;
        ~Ending() override { onEnd(); }
      };
      auto channel = std::make_shared<Ending>();
      channel->onEnd = [&, type] {
        order.push_back(type);
        if (holder.ChannelMutex().try_lock())
          holder.ChannelMutex().unlock();
        else
          mutexFree = false;
      };
      return channel;
    });
  }
  // The channels are made in an order other than the one expected below, so creation order cannot
  // pass for release order. Tencent is current at the release and yet ends second, because the
  // kept reference holds it after the current one is dropped.
  for (int type : {kChannelAgora, kChannelQvRtc, kChannelTencent}) holder.SetChannelType(type);
  holder.ReleaseAll();
  EXPECT_EQ(order, (std::vector<int>{kChannelAgora, kChannelTencent, kChannelQvRtc}));
  EXPECT_TRUE(mutexFree);
  EXPECT_EQ(holder.Current(), nullptr);
  // Nothing is made after the release.
  holder.SetChannelType(kChannelAgora);
  EXPECT_EQ(holder.Current(), nullptr);
  EXPECT_EQ(order.size(), 3u);
}

// A plain test without the fixture's SetUp, so no maker is registered after the reset. The type is
// recorded although nothing could be built for it.
TEST(ChannelHolder, TypeWithoutMakerGivesNoChannel) {
  auto& holder = AudioChannelHolder::Instance();
  holder.ResetForTesting();
  holder.SetChannelType(kChannelAgora);
  EXPECT_EQ(holder.Current(), nullptr);
  EXPECT_EQ(holder.CurrentType(), kChannelAgora);
}

TEST(ChannelHolder, TypeNames) {
  const std::pair<int, const char*> cases[] = {{1, "agora"}, {2, "tencent1"}, {4, "qvrtc"},
                                               {3, ""},      {0, ""},         {-4, ""}};
  // The valid numbers are not contiguous: 3 lies between two of them and still has to give an
  // empty name.
  for (auto& [type, name] : cases) EXPECT_EQ(ChannelTypeName(type), name) << type;
}

// The integer defaults are 0 except for OnLocalNotify, which answers 1, and the audio mixing calls
// answer false. The void calls at the end only have to return.
TEST(AudioChannelBase, BaseBodiesReturnTheirDefaults) {
  BareChannel c;
  ChannelParams params;
  params.roomId = "room";
  params.userId = 7;
  EXPECT_EQ(c.Init(nullptr, 0x1234, params), 0);
  EXPECT_EQ(c.Unit(), 0);
  EXPECT_EQ(c.JoinChannel("r", 1, 0, 0), 0);
  EXPECT_EQ(c.InitInstance(), 0);
  EXPECT_EQ(c.OnLocalNotify(1327, 0, 5), 1);
  EXPECT_FALSE(c.StartAudioMixing("f", true, true, 1));
  EXPECT_FALSE(c.StopAudioMixing());
  EXPECT_FALSE(c.PauseAudioMixing());
  EXPECT_FALSE(c.ResumeAudioMixing());
  c.Reserved1(1);
  c.Reserved2(2);
  c.SetClientRole(1);
}

TEST(ChannelParamsRecord, Defaults) {
  ChannelParams p;
  // The one default that is not zero or empty: a record nobody filled in has role 3.
  EXPECT_EQ(p.roleType, 3);
  EXPECT_EQ(p.userId, 0u);
  EXPECT_EQ(p.isFace, 0);
  EXPECT_EQ(p.classType, 0);
  EXPECT_TRUE(p.roomId.empty() && p.reserved.empty() && p.tencentSign.empty());
  DeviceSelection d;
  EXPECT_TRUE(d.cameraName.empty() && d.speakerName.empty() && d.micName.empty() &&
              d.cameraId.empty());
}

}  // namespace
