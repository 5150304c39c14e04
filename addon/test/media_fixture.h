#pragma once
// Tests of the media methods: a private data folder, the bridge window on a thread of its own
// with its events and key points recorded, device modules whose lists the test sets, a
// recording channel registered for each channel type and headless video windows.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "channels/channel_holder.h"
#include "channels/device_choice.h"
#include "channels/video_wnd.h"
#include "link/local_link_service.h"
#include "module/av_control.h"
#include "module/bridge_window.h"
#include "peerconnection/webrtc_manager.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "recording_channel.h"
#include "services/json_log.h"
#include "testing/temp_dir.h"
#include "thread_bridge_window.h"

// Device lists the test sets; selections are recorded.
class FakeDevices : public IWebrtcAudioDevice, public IWebrtcVideoDevice {
 public:
  struct Device {
    std::string name, id;
  };
  std::vector<Device> mics, speakers, cameras;
  // The module's current device of each kind ("": it reports none).
  std::string currentMic, currentSpeaker, currentCamera;
  std::vector<std::string> selected;  // "mic:<id>", "speaker:<id>", "camera:<id>"

  bool ListRecordingDevices(TWebrtc_DeviceInfo* e, int n, int* count) override {
    return Fill(mics, e, n, count);
  }
  bool ListPlayoutDevices(TWebrtc_DeviceInfo* e, int n, int* count) override {
    return Fill(speakers, e, n, count);
  }
  bool CurrentRecordingDevice(TWebrtc_DeviceInfo* e) override { return Cur(currentMic, e); }
  bool CurrentPlayoutDevice(TWebrtc_DeviceInfo* e) override { return Cur(currentSpeaker, e); }
  bool SelectRecordingDevice(const char* id) override { return Sel("mic", id); }
  bool SelectPlayoutDevice(const char* id) override { return Sel("speaker", id); }
  bool ListCameras(TWebrtc_DeviceInfo* e, int n, int* count) override {
    return Fill(cameras, e, n, count);
  }
  bool CurrentCamera(TWebrtc_DeviceInfo* e) override { return Cur(currentCamera, e); }
  bool SelectCamera(const char* id) override { return Sel("camera", id); }

 private:
  static bool Fill(const std::vector<Device>& list, TWebrtc_DeviceInfo* e, int n, int* out) {
    int count = 0;
    for (const Device& d : list) {
      if (count >= n) break;
      snprintf(e[count].name, sizeof e[count].name, "%s", d.name.c_str());
      snprintf(e[count].id, sizeof e[count].id, "%s", d.id.c_str());
      ++count;
    }
    *out = count;
    return true;
  }
  static bool Cur(const std::string& id, TWebrtc_DeviceInfo* e) {
    if (id.empty()) return false;
    snprintf(e->name, sizeof e->name, "current %s", id.c_str());
    snprintf(e->id, sizeof e->id, "%s", id.c_str());
    return true;
  }
  bool Sel(const char* kind, const char* id) {
    selected.push_back(std::string(kind) + ":" + id);
    return true;
  }
};

class MediaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = folder_.path();
    std::string settings = folder_ / "settings.json";
    testsupport::WriteFile(settings, "{}");
    setenv("TAVRIX_SETTINGS", settings.c_str(), 1);
    platform::ReloadSettingsForTesting();
    JsonLogger::Instance().ResetForTesting();
    CAVControl::ResetForTesting();
    holder_.ResetForTesting();
    // A link server made here (SendClose) listens on a free port and starts no Vantor.
    LocalLinkServer::Options link;
    link.port = 0;
    link.watchVantor = false;
    link_service::SetOptionsForTesting(link);
    for (int type : {kChannelAgora, kChannelTencent, kChannelQvRtc}) {
      channels_[type] = std::make_shared<RecordingChannel>(&holder_.ChannelMutex());
      auto channel = channels_[type];
      holder_.SetChannelMaker(type, [channel] { return channel; });
    }
    devices::SetModulesForTesting(&devices_, &devices_);
    VideoWndManager::GetInstance().ResetForTesting("");
    VideoWndManager::GetInstance().SetChannelHolder(&holder_);
    window_ = MakeThreadBridgeWindow(events_);
    bridge::SetKeyPointHandler([this](const std::string& k) { keyPoints_.Add(k); });
  }
  void TearDown() override {
    CAVControl::ResetForTesting();
    link_service::ResetForTesting();
    VideoWndManager::GetInstance().ResetForTesting("");
    devices::SetModulesForTesting(nullptr, nullptr);
    devices::SetAgoraDeviceLayer(nullptr);
    devices::SetTencentDeviceSink(nullptr);
    holder_.ResetForTesting();
    if (auto* owner = dynamic_cast<platform::ThreadMessageWindow*>(window_)) owner->Stop();
    bridge::CloseMainWindow();
    bridge::SetJsEventSink(nullptr);
    bridge::SetKeyPointHandler(nullptr);
    JsonLogger::Instance().ResetForTesting();
  }
  // Everything posted to the bridge window so far has been handled.
  void Drain() { window_->Send(platform::WM_USER + 999); }
  RecordingChannel& Channel(int type) { return *channels_[type]; }
  void ClearCalls() {
    for (auto& [type, c] : channels_) c->Clear();
  }
  std::string DeviceIni() { return dir_ + "/TavrixData/device.ini"; }
  void WriteDeviceIni(const std::string& text) { testsupport::WriteFile(DeviceIni(), text); }
  std::string ReadFile(const std::string& path) { return testsupport::ReadFile(path); }
  // Key points handled so far, after the window handled what was posted.
  std::vector<std::string> KeyPoints() {
    Drain();
    return keyPoints_.Events();
  }
  std::vector<std::string> Events() {
    Drain();
    return events_.Events();
  }

  testsupport::DataFolder folder_;
  AudioChannelHolder& holder_ = AudioChannelHolder::Instance();
  std::map<int, std::shared_ptr<RecordingChannel>> channels_;
  FakeDevices devices_;
  std::string dir_;
  EventRecorder events_, keyPoints_;
  platform::MessageWindow* window_ = nullptr;
};
