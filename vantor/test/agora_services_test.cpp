// The engine wrapper, its event relay and the device manager on the RTC SDK stand-in, with the
// machine's PulseAudio (a null sink and a sine source, started by the wrapper script) and
// injected device lists.
#include <gtest/gtest.h>
#include <pulse/simple.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "agora/agora_testing.h"
#include "common/log.h"
#include "platform/settings.h"
#include "services/agora_av_manager.h"
#include "services/agora_object.h"
#include "testing/polling.h"
#include "testing/pulse_probe.h"
#include "testing/temp_dir.h"

using namespace std::chrono_literals;

// Allocations made on the counting thread while counting is on. The replacements pair malloc
// with free themselves; the compiler cannot see that.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Thread-local, so allocations that SDK or window threads make during a counted stretch do not
// disturb the result of the test thread.
thread_local bool t_counting = false;
thread_local long t_allocations = 0;
}  // namespace
// A request for zero bytes asks malloc for one, because malloc(0) may return null and that would
// be taken for exhausted memory.
void* operator new(size_t n) {
  if (t_counting) ++t_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
// Forwards to the single-object form, so array allocations are counted as well, and once each.
void* operator new[](size_t n) { return operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

// One message as the window saw it. The speakers are filled for volume messages only; value holds
// the total volume or the last-mile quality and stays 0 for other messages.
struct Received {
  uint32_t msg;
  std::vector<AgoraSpeakerVolume> speakers;
  int value = 0;
  std::chrono::steady_clock::time_point at;
};

// A window on a thread of its own that keeps what it receives and frees every payload.
struct Receiver {
  // A device change (a test's PulseAudio module unloaded) may still be relayed after the test
  // body: the relay lets go of this window before it goes.
  ~Receiver() {
    // Detaches only when the relay still points at this window, so a receiver registered later
    // keeps its place. The destructor body runs before the members go, so the window still exists
    // here.
    if (CAGEngineEventHandler::Instance().MsgHwnd() == &window)
      CAgoraAvManager::GetInstance()->SetMsgHwnd(nullptr);
  }
  std::mutex m;
  std::vector<Received> got;
  // Declared after the mutex and the list, so it is built last and destroyed first: its handler
  // uses both from the window's thread.
  platform::ThreadMessageWindow window{
      [this](uint32_t msg, platform::WPARAM w, platform::LPARAM l) {
        Received r{msg, {}, 0, std::chrono::steady_clock::now()};
        if (msg == AgoraVolumeMessage::kId) {
          // Take hands the payload back to an owning pointer, which frees it at the end of the
          // block; the values needed are copied out before that.
          if (auto v = AgoraVolumeMessage::Take(w, l)) {
            r.speakers = v->speakers;
            r.value = v->totalVolume;
          }
        } else if (msg == AgoraLastmileMessage::kId) {
          if (auto quality = AgoraLastmileMessage::Take(w, l)) r.value = *quality;
        }
        // Locked only for the append; the test thread reads the list through Count and Of, which
        // take the same lock.
        std::lock_guard<std::mutex> lock(m);
        got.push_back(std::move(r));
        return platform::LRESULT(0);
      }};
  size_t Count(uint32_t msg) {
    std::lock_guard<std::mutex> l(m);
    return std::count_if(got.begin(), got.end(), [&](auto& r) { return r.msg == msg; });
  }
  // Waits until at least n messages of this kind have arrived. An exact number needs a separate
  // Count afterwards, since more may have come in.
  bool WaitCount(uint32_t msg, size_t n, std::chrono::milliseconds t = 30s) {
    return testsupport::Eventually([&] { return Count(msg) >= n; }, t);
  }
  // Returns copies in order of arrival, so a test can look through them without the lock while the
  // window goes on receiving.
  std::vector<Received> Of(uint32_t msg) {
    std::lock_guard<std::mutex> l(m);
    std::vector<Received> out;
    for (auto& r : got)
      if (r.msg == msg) out.push_back(r);
    return out;
  }
};

// Every test runs in a process of its own (one per case): the singletons start fresh.
struct AgoraServices : testing::Test {
  testsupport::DataFolder data;
  void SetUp() override {
    agora_testing::Reset();
    testsupport::WriteFile(data.path() + "/settings.json",
                           R"({"agoraAppId":"00112233445566778899aabbccddeeff"})");
    // The variable must name the file before the settings are reloaded; the test then runs with
    // this app id instead of the machine's own settings.
    setenv("TAVRIX_SETTINGS", (data.path() + "/settings.json").c_str(), 1);
    platform::ReloadSettingsForTesting();
    vantor_log::ResetForTesting();
  }
  void TearDown() override {
    // The relay lets go of the window before the SDK state is reset.
    CAgoraAvManager::GetInstance()->SetMsgHwnd(nullptr);
    agora_testing::Reset();
  }
  std::string Log() { return testsupport::ReadFile(data.Data() + "log/QvDevice.log"); }
};

}  // namespace

// Calls the event handlers directly on the counting thread with no window registered. They must
// notice that before building a payload, as a payload made and then dropped would already show in
// the count.
TEST_F(AgoraServices, WithoutReceiverNothingIsPostedOrAllocated) {
  auto& relay = CAGEngineEventHandler::Instance();
  relay.SetMsgHwnd(nullptr);
  // Both singletons and the arguments are made before counting starts, so their own allocations
  // stay out of the result.
  CAgoraObject* wrapper = CAgoraObject::GetAgoraObject();
  agora::rtc::AudioVolumeInfo speakers[3] = {{0, 10}, {7, 20}, {9, 30}};
  agora::media::VideoFrame frame{};
  t_allocations = 0;
  t_counting = true;
  relay.onAudioVolumeIndication(speakers, 3, 99);
  relay.onAudioDeviceStateChanged("id", 0, 8);
  relay.onLastmileQuality(2);
  wrapper->onCaptureVideoFrame(frame);
  t_counting = false;
  EXPECT_EQ(t_allocations, 0);
}

// Raises one event of each kind and checks that the payload arrives whole: three speakers, a total
// of 99 and a quality of 4.
TEST_F(AgoraServices, RelayPostsEachEventWithItsPayload) {
  Receiver rx;
  CAgoraAvManager::GetInstance()->SetMsgHwnd(&rx.window);
  auto& relay = CAGEngineEventHandler::Instance();
  agora::rtc::AudioVolumeInfo speakers[3] = {{0, 10}, {7, 20}, {9, 30}};
  relay.onAudioVolumeIndication(speakers, 3, 99);
  relay.onAudioDeviceStateChanged("sink", 0, 8);
  relay.onLastmileQuality(4);
  agora::media::VideoFrame frame{};
  EXPECT_TRUE(CAgoraObject::GetAgoraObject()->onCaptureVideoFrame(frame));
  // The frame message is posted last and the window handles its messages in order, so once it has
  // arrived the counts below can be checked without further waiting.
  ASSERT_TRUE(rx.WaitCount(WM_AGORA_CAPTURE_FRAME, 1));
  auto v = rx.Of(WM_AGORA_VOLUME_INDICATION);
  ASSERT_EQ(v.size(), 1u);
  ASSERT_EQ(v[0].speakers.size(), 3u);
  EXPECT_EQ(v[0].speakers[1].uid, 7u);
  EXPECT_EQ(v[0].speakers[2].volume, 30u);
  EXPECT_EQ(v[0].value, 99);
  EXPECT_EQ(rx.Count(WM_AGORA_AUDIO_DEVICE_CHANGED), 1u);
  ASSERT_EQ(rx.Of(WM_AGORA_LASTMILE_QUALITY).size(), 1u);
  EXPECT_EQ(rx.Of(WM_AGORA_LASTMILE_QUALITY)[0].value, 4);
}

// A window that no longer takes messages: the payload is freed at once (the leak checker of
// the sanitizer build sees any that is not), and nothing stays allocated.
TEST_F(AgoraServices, PayloadOfAFailedPostIsFreed) {
  Receiver rx;
  // Stopped before it is registered, so the relay holds a window whose posts fail. The loop then
  // makes 200 failed posts, two in each of 100 rounds.
  rx.window.Stop();
  CAGEngineEventHandler::Instance().SetMsgHwnd(&rx.window);
  agora::rtc::AudioVolumeInfo speakers[2] = {{0, 10}, {7, 20}};
  for (int i = 0; i < 100; ++i) {
    CAGEngineEventHandler::Instance().onAudioVolumeIndication(speakers, 2, 50);
    CAGEngineEventHandler::Instance().onLastmileQuality(3);
  }
  // Post reports the failure to its caller, although it has already taken over the pointer.
  EXPECT_FALSE(
      CAGEngineEventHandler::Instance().Post<AgoraLastmileMessage>(std::make_unique<int>(1)));
  CAGEngineEventHandler::Instance().SetMsgHwnd(nullptr);
  EXPECT_EQ(rx.Count(WM_AGORA_VOLUME_INDICATION), 0u);
}

// Follows one engine through three steps: created without an app id, refused with a malformed one,
// then initialised with a valid one. The wrapper object and the engine stay the same throughout,
// which the creation count of before + 1 confirms at both ends.
TEST_F(AgoraServices, EngineIsMadeBeforeItIsInitialisedAndTheResultIsKept) {
  const int before = agora_testing::EnginesCreated();
  CAgoraObject* o = CAgoraObject::GetAgoraObject();
  ASSERT_NE(o->GetEngine(), nullptr);
  EXPECT_FALSE(o->IsInitialized());
  EXPECT_EQ(agora_testing::EnginesCreated(), before + 1);
  // A refused app id still returns the same wrapper; the failure shows only in IsInitialized and
  // in the log, with code -101.
  EXPECT_EQ(CAgoraObject::GetAgoraObject(L"not-an-app-id"), o);
  EXPECT_FALSE(o->IsInitialized());
  EXPECT_NE(Log().find("initialize is fail, errorCode = -101"), std::string::npos);
  CAgoraObject::GetAgoraObject(L"00112233445566778899aabbccddeeff");
  EXPECT_TRUE(o->IsInitialized());
  // The media engine and the renderer parameter are checked only now, after initialisation has
  // succeeded.
  EXPECT_NE(o->GetMediaEngine(), nullptr);
  EXPECT_EQ(agora_testing::Parameter("che.video.renderer.type"), "9");
  EXPECT_EQ(agora_testing::EnginesCreated(), before + 1);
}

TEST_F(AgoraServices, WithoutAnAppIdTheListsAreEmptyAndLogged) {
  // Replaces the fixture's settings with ones that hold no app id. This has to come before the
  // first GetInstance, so that the manager sets up its devices without one.
  testsupport::WriteFile(data.path() + "/settings.json", "{}");
  platform::ReloadSettingsForTesting();
  auto* m = CAgoraAvManager::GetInstance();
  EXPECT_EQ(m->GetPlayBackDeviceCount(), 0);
  EXPECT_EQ(m->GetVideoDeviceCount(), 0);
  std::string log = Log();
  EXPECT_NE(log.find("<CAgoraAvManager::InitDevice>: _ptrVideoDeviceManager is null"),
            std::string::npos);
  EXPECT_NE(log.find("<CAgoraAvManager::InitDevice>: _ptrAudioDeviceManager is null"),
            std::string::npos);
  EXPECT_NE(
      log.find("<CAgoraAvManager::GetPlayBackDeviceCount>: _ptrPlayBackCollection is null return"),
      std::string::npos);
}

// Expects exactly one output and one input, tavrix_null and tavrix_sine, so it depends on the
// PulseAudio setup of the test run.
TEST_F(AgoraServices, ListsNamesAndSelectionOfTheMachine) {
  auto* m = CAgoraAvManager::GetInstance();
  ASSERT_EQ(m->GetPlayBackDeviceCount(), 1);
  std::wstring name, id;
  ASSERT_EQ(m->GetPlayBackDevice(0, name, id), 1);
  EXPECT_EQ(name, L"Null_Output");
  EXPECT_EQ(id, L"tavrix_null");
  // With one device, index 1 is just past the end; the getter answers 0 instead of 1.
  EXPECT_EQ(m->GetPlayBackDevice(1, name, id), 0);
  ASSERT_EQ(m->GetRecordingDeviceCount(), 1);
  ASSERT_EQ(m->GetRecordingDevice(0, name, id), 1);
  EXPECT_EQ(id, L"tavrix_sine");
  EXPECT_EQ(m->SetCurRecordingDevice(id), 1);
  // An id that is not in the list is refused with 0.
  EXPECT_EQ(m->SetCurRecordingDevice(L"gone"), 0);
  // Volumes must read back exactly as they were set, here 51 and 204, with no rounding on the way.
  EXPECT_EQ(m->SetPlayBackVolume(51), 1);
  EXPECT_EQ(m->GetPlayBackVolume(), 51);
  EXPECT_EQ(m->SetRecordingVolume(204), 1);
  EXPECT_EQ(m->GetRecordingVolume(), 204);
}

// The injected list takes the place of the machine's outputs. Indexes 0 to 2 are valid and 3 is
// refused; the second name also checks the conversion from UTF-8 to wide characters.
TEST_F(AgoraServices, ThreeSpeakersGiveThreeEntries) {
  agora_testing::SetDevices(agora_testing::kPlayback,
                            {{"Speakers", "spk-1"}, {"耳机", "spk-2"}, {"HDMI", "spk-3"}});
  auto* m = CAgoraAvManager::GetInstance();
  ASSERT_EQ(m->GetPlayBackDeviceCount(), 3);
  std::wstring name, id;
  ASSERT_EQ(m->GetPlayBackDevice(1, name, id), 1);
  EXPECT_EQ(name, L"耳机");
  EXPECT_EQ(id, L"spk-2");
  ASSERT_EQ(m->GetPlayBackDevice(2, name, id), 1);
  EXPECT_EQ(name, L"HDMI");
  EXPECT_EQ(m->GetPlayBackDevice(3, name, id), 0);
}

// Takes each id from the list as a wide string, selects the device with it and compares what the
// SDK received with the original UTF-8. A fixed buffer or a narrowing conversion on either way
// would cut or change it.
TEST_F(AgoraServices, LongAndNonAsciiIdsReachTheSdkWhole) {
  const std::string longId(200, 'd');
  // 158 characters but 164 bytes in UTF-8, since the three Chinese characters take three bytes
  // each; a length counted in the wrong unit would show.
  const std::string wideId = "USB\\摄像头\\" + std::string(150, '7');
  agora_testing::SetDevices(agora_testing::kRecording, {{"Mic", longId}});
  agora_testing::SetDevices(agora_testing::kPlayback, {{"Out", wideId}});
  agora_testing::SetDevices(agora_testing::kCamera, {{"Cam", longId + "-cam"}});
  auto* m = CAgoraAvManager::GetInstance();
  std::wstring name, id;
  ASSERT_EQ(m->GetRecordingDevice(0, name, id), 1);
  EXPECT_EQ(id.size(), 200u);
  EXPECT_EQ(m->SetCurRecordingDevice(id), 1);
  EXPECT_EQ(agora_testing::CurrentDevice(agora_testing::kRecording), longId);
  ASSERT_EQ(m->GetPlayBackDevice(0, name, id), 1);
  EXPECT_EQ(m->SetCurPlayBackDevice(id), 1);
  EXPECT_EQ(agora_testing::CurrentDevice(agora_testing::kPlayback), wideId);
  ASSERT_EQ(m->GetVideoDevice(0, name, id), 1);
  EXPECT_EQ(m->SetCurVideoDevice(id), 1);
  EXPECT_EQ(agora_testing::CurrentDevice(agora_testing::kCamera), longId + "-cam");
}

TEST_F(AgoraServices, SpeakerVolumeOutsideTheScaleIsAFailure) {
  // The third field is the volume the device reports, here 300. The getter must return 0 and log
  // the value it refused as the error code.
  agora_testing::SetDevices(agora_testing::kPlayback, {{"Loud", "loud", 300}});
  auto* m = CAgoraAvManager::GetInstance();
  EXPECT_EQ(m->GetPlayBackVolume(), 0);
  std::string log = Log();
  const std::string line =
      "<CAgoraAvManager::GetPlayBackVolume>: getPlaybackDeviceVolume is fail ,error code = 300";
  ASSERT_NE(log.find(line), std::string::npos);
  // The first and the last match are at the same place, so the line was logged exactly once.
  EXPECT_EQ(log.find(line), log.rfind(line));
}

// After ReleaseDevice, counts, getters and selection all answer 0 and do not fetch the lists again
// by themselves; only InitDevice brings them back.
TEST_F(AgoraServices, AfterReleaseEveryListIsEmptyUntilInitDevice) {
  agora_testing::SetDevices(agora_testing::kCamera, {{"Cam", "cam"}});
  auto* m = CAgoraAvManager::GetInstance();
  ASSERT_EQ(m->GetVideoDeviceCount(), 1);
  m->ReleaseDevice();
  std::wstring name, id;
  EXPECT_EQ(m->GetVideoDeviceCount(), 0);
  EXPECT_EQ(m->GetPlayBackDeviceCount(), 0);
  EXPECT_EQ(m->GetRecordingDeviceCount(), 0);
  EXPECT_EQ(m->GetVideoDevice(0, name, id), 0);
  EXPECT_EQ(m->GetPlayBackDevice(0, name, id), 0);
  EXPECT_EQ(m->GetRecordingDevice(0, name, id), 0);
  EXPECT_EQ(m->SetCurVideoDevice(L"cam"), 0);
  m->InitDevice();
  EXPECT_EQ(m->GetVideoDeviceCount(), 1);
  // The outputs were not injected, so this one is the machine's own null sink.
  EXPECT_EQ(m->GetPlayBackDeviceCount(), 1);
}

TEST_F(AgoraServices, NoCameraMeansAnEmptyList) {
  agora_testing::SetDevices(agora_testing::kCamera, {});
  auto* m = CAgoraAvManager::GetInstance();
  std::wstring name, id;
  EXPECT_EQ(m->GetVideoDeviceCount(), 0);
  EXPECT_EQ(m->GetVideoDevice(0, name, id), 0);
  // Index 5 lies outside the empty list; the start must be ignored and leave no test marked as
  // running.
  m->TestCameraDevice(5, true, 0);
  EXPECT_FALSE(m->CameraTestRunning());  // nothing could start
}

// Runs a synthetic camera for about a second and compares the messages received with the camera's
// own record of the frames it delivered, so a lost or a doubled frame shows.
TEST_F(AgoraServices, SyntheticCameraAtThirtyFramesGivesAboutThirtyFrameMessagesASecond) {
  agora_testing::SetDevices(agora_testing::kCamera, {{"Synthetic", "synthetic:0"}});
  agora_testing::SetSyntheticCamera(30, 320, 240);
  Receiver rx;
  auto* m = CAgoraAvManager::GetInstance();
  m->SetMsgHwnd(&rx.window);
  m->TestCameraDevice(0, true, 2);
  m->TestCameraDevice(0, true, 2);  // a second start only replaces the window
  EXPECT_TRUE(m->CameraTestRunning());
  EXPECT_EQ(agora_testing::Parameter("che.video.videoCaptureType"), "2");
  // The second of running time starts only after the first frame has arrived, so a slow camera
  // start does not shorten it.
  ASSERT_TRUE(rx.WaitCount(WM_AGORA_CAPTURE_FRAME, 1));
  std::this_thread::sleep_for(1s);
  m->TestCameraDevice(0, false, 0);
  EXPECT_FALSE(m->CameraTestRunning());
  // Read after the stop, when the camera adds no more frames to the numbers.
  const auto schedule = agora_testing::LastCameraSchedule();
  // Every frame the camera delivered became one message 1570.
  ASSERT_TRUE(rx.WaitCount(WM_AGORA_CAPTURE_FRAME, size_t(schedule.delivered)));
  rx.window.Send(0);  // handled after everything posted before it
  // The wait above is satisfied by too many messages as well; this exact comparison would catch
  // frames posted twice, for instance by the second start.
  EXPECT_EQ(rx.Count(WM_AGORA_CAPTURE_FRAME), size_t(schedule.delivered));
  // The camera keeps 30 frames a second: those delivered and those a starved machine made it
  // drop follow the clock, about 30 in the second it ran.
  EXPECT_GE(schedule.runMs, 1000);
  // For a run of 1000 ms the expected number is 1000 * 30 / 1000 = 30, so 28 to 32 frames pass.
  EXPECT_NEAR(schedule.delivered + schedule.dropped, schedule.runMs * 30 / 1000, 2);
  EXPECT_FALSE(agora_testing::CameraTestRunning());
}

TEST_F(AgoraServices, MicrophoneLevelFollowsTheSource) {
  Receiver rx;
  auto* m = CAgoraAvManager::GetInstance();
  m->SetMsgHwnd(&rx.window);
  m->TestRecordingDevice(true);
  EXPECT_EQ(agora_testing::RecordingTestInterval(), 200);
  // A machine too busy to feed the sine source reads an interval of silence now and then, which
  // is right: the tone only has to show.
  auto loud = [&] {
    auto all = rx.Of(WM_AGORA_VOLUME_INDICATION);
    return std::count_if(all.begin(), all.end(), [](auto& r) { return r.value > 0; });
  };
  EXPECT_TRUE(testsupport::Eventually([&] { return loud() >= 3; }, 30s)) << loud();
  m->TestRecordingDevice(false);
  // Readings already on their way arrive before a marker sent through the SDK's event thread.
  agora_testing::Raise([](agora::rtc::IRtcEngineEventHandler& h) { h.onLastmileQuality(5); });
  // Once the marker is here, the readings of the sine source are in the list too, and none of them
  // can slip in behind the baseline taken below.
  ASSERT_TRUE(rx.WaitCount(WM_AGORA_LASTMILE_QUALITY, 1, 30s));

  // A silent microphone reads zero.
  pulse_probe::Module quiet("module-null-source source_name=quiet_mic");
  ASSERT_FALSE(quiet.index.empty());
  // The device lists are rebuilt after the new source has been loaded; otherwise quiet_mic would
  // not be found and could not be selected.
  m->ReleaseDevice();
  m->InitDevice();
  ASSERT_EQ(m->SetCurRecordingDevice(L"quiet_mic"), 1);
  // Marks where the readings of the silent microphone begin; the loop at the end checks from this
  // index on and leaves out the earlier, loud ones.
  const size_t before = rx.Count(WM_AGORA_VOLUME_INDICATION);
  m->TestRecordingDevice(true);
  ASSERT_TRUE(rx.WaitCount(WM_AGORA_VOLUME_INDICATION, before + 3, 30s));
  m->TestRecordingDevice(false);
  auto all = rx.Of(WM_AGORA_VOLUME_INDICATION);
  for (size_t i = before; i < all.size(); ++i) EXPECT_EQ(all[i].value, 0);
}

TEST_F(AgoraServices, PlaybackTestPlaysTheSoundOnTheSpeaker) {
  auto* m = CAgoraAvManager::GetInstance();
  // Stopping with no test running must be harmless and must not start one.
  m->TestPlaybackDevice(false);  // nothing runs: nothing to stop
  EXPECT_FALSE(agora_testing::PlaybackTestRunning());
  m->TestPlaybackDevice(true);
  ASSERT_TRUE(m->PlaybackTestRunning());
  EXPECT_EQ(agora_testing::PlaybackTestFile(), CAgoraAvManager::TestSoundPath());
  // Listens on the monitor of the null sink, which carries whatever is played there, so the sound
  // is shown to reach the output and not just to have been requested.
  EXPECT_GT(pulse_probe::Loudness("tavrix_null.monitor"), 300);
  m->TestPlaybackDevice(false);
  // The manager's own flag and the SDK's state are checked separately, since one could change
  // without the other.
  EXPECT_FALSE(m->PlaybackTestRunning());
  EXPECT_FALSE(agora_testing::PlaybackTestRunning());
}

TEST_F(AgoraServices, AFailedStartLeavesTheTestStopped) {
  // Makes the SDK's device tests fail with -1. Both starts must then leave their running flags
  // false, so that a later stop or start does not act on a test that does not exist.
  agora_testing::Fail("deviceTest", -1);
  auto* m = CAgoraAvManager::GetInstance();
  m->TestPlaybackDevice(true);
  m->TestRecordingDevice(true);
  EXPECT_FALSE(m->PlaybackTestRunning());
  EXPECT_FALSE(m->RecordingTestRunning());
  EXPECT_NE(Log().find("startPlaybackDeviceTest is fail ,error code = -1"), std::string::npos);
}
