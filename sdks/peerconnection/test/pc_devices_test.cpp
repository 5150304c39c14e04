// Device modules of the WebRTC stand-in: PulseAudio's sources and sinks where a server runs
// (this test runs beside a private one), simulated devices otherwise.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "peerconnection/peerconnection_testing.h"
#include "peerconnection/webrtc_manager.h"

namespace {

std::vector<std::string> Ids(int (IWebrtcAudioDevice::*list)(TWebrtc_DeviceInfo*, int),
                             int count = 8) {
  std::vector<TWebrtc_DeviceInfo> e(count);
  int n = (GetWebrtcAudio()->*list)(e.data(), count);
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(e[i].id);
  return out;
}

TEST(Devices, PulseAudioSourcesAndSinks) {
  peerconnection_testing::ForceSimulatedDevices(false);
  auto sources = Ids(&IWebrtcAudioDevice::RecordingDevices);
  auto sinks = Ids(&IWebrtcAudioDevice::PlayoutDevices);
  EXPECT_NE(std::find(sources.begin(), sources.end(), "tavrix_sine"), sources.end());
  EXPECT_NE(std::find(sinks.begin(), sinks.end(), "tavrix_null"), sinks.end());
  TWebrtc_DeviceInfo cur{};
  ASSERT_TRUE(GetWebrtcAudio()->CurrentRecordingDevice(&cur));
  EXPECT_STREQ(cur.id, "tavrix_sine");
  EXPECT_STREQ(cur.name, "Sine Microphone");
  EXPECT_TRUE(GetWebrtcAudio()->SelectPlayoutDevice("tavrix_null"));
  EXPECT_FALSE(GetWebrtcAudio()->SelectRecordingDevice("no-such-device"));
  // The caller's count bounds the entries filled.
  EXPECT_EQ(Ids(&IWebrtcAudioDevice::PlayoutDevices, 1).size(), 1u);
  EXPECT_EQ(GetWebrtcAudio()->RecordingDevices(nullptr, 4), 0);
}

TEST(Devices, SimulatedWhenAskedAndCamerasAlwaysListed) {
  peerconnection_testing::ForceSimulatedDevices(true);
  EXPECT_EQ(Ids(&IWebrtcAudioDevice::RecordingDevices), std::vector<std::string>{"sim-mic-0"});
  EXPECT_EQ(Ids(&IWebrtcAudioDevice::PlayoutDevices), std::vector<std::string>{"sim-speaker-0"});
  TWebrtc_DeviceInfo cams[4];
  EXPECT_EQ(GetWebrtcVideo()->Cameras(cams, 4), 1);
  EXPECT_STREQ(cams[0].name, "Simulated Camera");
  EXPECT_TRUE(GetWebrtcVideo()->SelectCamera("sim-camera-0"));
  peerconnection_testing::ForceSimulatedDevices(false);
}

}  // namespace
