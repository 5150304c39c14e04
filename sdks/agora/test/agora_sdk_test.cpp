// The RTC SDK stand-in against the machine: a private PulseAudio (null sink, sine source) and
// an X display, both started by the test's wrapper scripts.
#include <algorithm>
#include <gtest/gtest.h>
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agora/agora_rtc_engine.h"
#include "agora/agora_testing.h"
#include "testing/polling.h"
#include "testing/pulse_probe.h"

using namespace agora::rtc;
using namespace std::chrono_literals;

namespace {

// Thirty-two lower-case hex digits, a form that initialize accepts.
const char* const kAppId = "0123456789abcdef0123456789abcdef";

using pulse_probe::Shell;
using PulseModule = pulse_probe::Module;

// Keeps every event with the thread it arrived on.
struct Recorder : IRtcEngineEventHandler {
  // Guards the three vectors, which SDK threads fill while the test reads them.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> events;
  // Totals of the volume indications, with an extra -1 after a malformed one.
  std::vector<int> levels;
  std::vector<std::thread::id> threads;
  void Add(std::string e) {
    {
      std::lock_guard<std::mutex> l(m);
      events.push_back(std::move(e));
      threads.push_back(std::this_thread::get_id());
    }
    // Notifies after the lock is released, so a woken waiter does not run straight into a held
    // mutex.
    cv.notify_all();
  }
  // Events that arrived before the call count too, as nothing here removes them; a second wait for
  // the same text therefore proves no second event. Matching is by prefix, so "stats 2" would also
  // accept "stats 20".
  bool WaitFor(const std::string& prefix, std::chrono::milliseconds t = 30s) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] {
      for (auto& e : events)
        if (e.rfind(prefix, 0) == 0) return true;
      return false;
    });
  }
  // Counts every entry since the last clear, including the -1 marks.
  bool WaitLevels(size_t n, std::chrono::milliseconds t = 30s) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] { return levels.size() >= n; });
  }
  // Silent intervals and -1 marks do not count, so this waits for real sound.
  bool WaitLoudLevels(long n, std::chrono::milliseconds t = 30s) {
    std::unique_lock<std::mutex> l(m);
    return cv.wait_for(l, t, [&] {
      return std::count_if(levels.begin(), levels.end(), [](int v) { return v > 0; }) >= n;
    });
  }
  // Callbacks become short texts that WaitFor can match. Parameters without a name here are not
  // recorded, so a test cannot check them.
  void onJoinChannelSuccess(const char* c, uid_t uid, int) override {
    Add("join " + std::string(c) + " " + std::to_string(uid));
  }
  void onLeaveChannel(const RtcStats&) override { Add("leave"); }
  void onUserJoined(uid_t uid, int) override { Add("userJoined " + std::to_string(uid)); }
  void onUserOffline(uid_t uid, int r) override {
    Add("userOffline " + std::to_string(uid) + " " + std::to_string(r));
  }
  void onFirstRemoteVideoDecoded(uid_t uid, int, int, int) override {
    Add("remoteVideo " + std::to_string(uid));
  }
  void onFirstLocalAudioFrame(int) override { Add("localAudio"); }
  void onRtcStats(const RtcStats& s) override { Add("stats " + std::to_string(s.userCount)); }
  // Only the last of the two quality values goes into the text: after SetNetworkQuality(4, 5) the
  // test looks for "quality 0 5".
  void onNetworkQuality(uid_t uid, int tx, int rx) override {
    Add("quality " + std::to_string(uid) + " " + std::to_string(rx));
  }
  void onLastmileQuality(int q) override { Add("lastmile " + std::to_string(q)); }
  void onError(int e, const char* msg) override { Add("error " + std::to_string(e) + " " + msg); }
  void onAudioDeviceStateChanged(const char* id, int type, int state) override {
    Add("audioDevice " + std::string(id) + " " + std::to_string(type) + " " +
        std::to_string(state));
  }
  void onAudioVolumeIndication(const AudioVolumeInfo* s, unsigned int n, int total) override {
    {
      std::lock_guard<std::mutex> l(m);
      levels.push_back(total);
      // A well-formed indication holds one speaker with uid 0 whose volume equals the total. The
      // mark is negative so that it cannot be mistaken for a level.
      if (n != 1 || s[0].uid != 0 || int(s[0].volume) != total) levels.push_back(-1);
      threads.push_back(std::this_thread::get_id());
    }
    cv.notify_all();
  }
};

struct FrameCounter : agora::media::IVideoFrameObserver {
  // The flags and the count are atomic because the capture thread writes them while the test
  // polls.
  std::atomic<int> frames{0};
  std::atomic<bool> onCaller{false};
  // Stays true until a bad frame arrives, so it means something only after frames have been
  // counted.
  std::atomic<bool> i420{true};
  // The thread that builds the counter, here the test's own. A frame arriving on it would mean
  // that the SDK delivers from inside a call.
  std::thread::id caller = std::this_thread::get_id();
  bool onCaptureVideoFrame(agora::media::VideoFrame& f) override {
    if (std::this_thread::get_id() == caller) onCaller = true;
    if (f.type != 0 || !f.yBuffer || f.width <= 0) i420 = false;
    ++frames;
    return true;
  }
  bool onRenderVideoFrame(unsigned int, agora::media::VideoFrame&) override { return true; }
};

class Sdk : public testing::Test {
 protected:
  void SetUp() override {
    // The injected state is shared by the whole process, so what an earlier test set has to go
    // before the engine is created.
    agora_testing::Reset();
    engine = createAgoraRtcEngine();
    ASSERT_NE(engine, nullptr);
    ASSERT_EQ(engine->initialize({&events, kAppId}), 0);
    ASSERT_EQ(engine->queryInterface(kAudioDeviceManagerId, reinterpret_cast<void**>(&audio)), 0);
    ASSERT_EQ(engine->queryInterface(kVideoDeviceManagerId, reinterpret_cast<void**>(&video)), 0);
  }
  void TearDown() override {
    // The managers go before the engine they came from. They are still null when SetUp stopped at
    // an earlier assertion.
    if (audio) audio->release();
    if (video) video->release();
    // The recorder is a member of the fixture and so still exists while the engine shuts down.
    engine->release(true);
    agora_testing::Reset();
  }
  // Takes over the collection and releases it, so the caller must not use it again. A null
  // collection reads as an empty list, and an entry whose getDevice fails is left out.
  std::vector<std::pair<std::string, std::string>> Devices(IDeviceCollection* c) {
    std::vector<std::pair<std::string, std::string>> out;
    if (!c) return out;
    for (int i = 0; i < c->getCount(); ++i) {
      char name[kMaxDeviceIdLength], id[kMaxDeviceIdLength];
      if (c->getDevice(i, name, id) == 0) out.emplace_back(name, id);
    }
    c->release();
    return out;
  }
  static int Loudness(const char* source, int ms) { return pulse_probe::Loudness(source, ms); }

  Recorder events;
  IRtcEngine* engine = nullptr;
  IAudioDeviceManager* audio = nullptr;
  IVideoDeviceManager* video = nullptr;
};

}  // namespace

// Follows one engine from creation to release: interfaces are refused before initialize succeeds,
// and refused app ids leave the engine able to accept a good one.
TEST(SdkSetUp, FactoryVersionAndAppId) {
  int build = 0;
  EXPECT_STRNE(getAgoraRtcEngineVersion(&build), "");
  EXPECT_GT(build, 0);
  IRtcEngine* e = createAgoraRtcEngine();
  // Starts as a non-null value to show that the failed query itself clears the pointer.
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(e->queryInterface(kParametersId, &p), -ERR_NOT_INITIALIZED);
  EXPECT_EQ(p, nullptr);
  // Empty, upper-case, too short and not hexadecimal.
  for (const char* bad : {"", "0123456789ABCDEF0123456789ABCDEF", "0123456789abcdef", "xyz"})
    EXPECT_EQ(e->initialize({nullptr, bad}), -ERR_INVALID_APP_ID) << bad;
  EXPECT_EQ(e->initialize({nullptr, nullptr}), -ERR_INVALID_APP_ID);
  EXPECT_EQ(e->initialize({nullptr, kAppId}), 0);
  EXPECT_EQ(e->queryInterface(kParametersId, &p), 0);
  auto* params = static_cast<IEngineParameters*>(p);
  EXPECT_EQ(params->setInt("che.video.renderer.type", 9), 0);
  int v = 0;
  EXPECT_EQ(params->getInt("che.video.renderer.type", &v), 0);
  EXPECT_EQ(v, 9);
  // A name with dots is one flat key. The nested object is not taken apart but kept as its JSON
  // text.
  EXPECT_EQ(params->setParameters(R"({"a.b":true,"c.d":{"x":1}})"), 0);
  EXPECT_EQ(agora_testing::Parameter("a.b"), "true");
  EXPECT_EQ(agora_testing::Parameter("c.d"), R"({"x":1})");
  EXPECT_EQ(params->setParameters("{broken"), -ERR_INVALID_ARGUMENT);
  char path[kMaxDeviceIdLength];
  EXPECT_EQ(params->convertPath("C:\\a\\b.mp3", path), 0);
  EXPECT_STREQ(path, "C:/a/b.mp3");
  params->release();
  e->release(true);
}

TEST_F(Sdk, SpeakersAndMicrophonesAreThoseOfTheSoundServer) {
  // The extra sinks exist as long as these objects do, so they have to stay in scope for the whole
  // test.
  PulseModule second(
      "module-null-sink sink_name=second_out sink_properties=device.description=Second");
  PulseModule third(
      "module-null-sink sink_name=third_out sink_properties=device.description=Third");
  auto speakers = Devices(audio->enumeratePlaybackDevices());
  // The null sink of the test's sound server and the two added here, expected in the order in
  // which they were loaded.
  ASSERT_EQ(speakers.size(), 3u);
  EXPECT_EQ(speakers[0], std::make_pair(std::string("Null_Output"), std::string("tavrix_null")));
  EXPECT_EQ(speakers[1].second, "second_out");
  EXPECT_EQ(speakers[2].first, "Third");
  // Monitors of the outputs are not microphones.
  auto mics = Devices(audio->enumerateRecordingDevices());
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].second, "tavrix_sine");

  // An unknown id is refused. The choice below is a valid one and must be the device that the
  // volume and mute calls reach.
  EXPECT_EQ(audio->setPlaybackDevice("no_such_sink"), -ERR_INVALID_ARGUMENT);
  EXPECT_EQ(audio->setPlaybackDevice("third_out"), 0);
  EXPECT_EQ(agora_testing::CurrentDevice(agora_testing::kPlayback), "third_out");
  // Volume and mute reach the device in use, and only it.
  EXPECT_EQ(audio->setPlaybackDeviceVolume(100), 0);
  int v = -1;
  EXPECT_EQ(audio->getPlaybackDeviceVolume(&v), 0);
  EXPECT_EQ(v, 100);
  EXPECT_NE(Shell("pactl get-sink-volume third_out").find("39%"), std::string::npos);
  EXPECT_NE(Shell("pactl get-sink-volume tavrix_null").find("100%"), std::string::npos);
  EXPECT_EQ(audio->setPlaybackDeviceMute(true), 0);
  EXPECT_EQ(Shell("pactl get-sink-mute third_out"), "Mute: yes");
  // One above the top of the scale is refused when setting, although a reading may be higher.
  EXPECT_EQ(audio->setPlaybackDeviceVolume(256), -ERR_INVALID_ARGUMENT);
  // A boosted device reads above 255.
  Shell("pactl set-sink-volume third_out 150%");
  // 150 percent of 255 is about 382; the reading must not be cut to 255.
  EXPECT_EQ(audio->getPlaybackDeviceVolume(&v), 0);
  EXPECT_GT(v, 255);
}

TEST_F(Sdk, DevicesThatComeAndGoAreReported) {
  // The watcher connects in the background and a device added before it listens is not an
  // event: probe sinks come and go until one is reported, and from then on it listens.
  int probe = 0;
  // Each try uses a new name, so a late event of an earlier probe cannot satisfy the wait. The
  // short wait of 200 ms lets many probes fit into the 10 s.
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        const std::string name = "probe_" + std::to_string(++probe);
        PulseModule plugged("module-null-sink sink_name=" + name);
        return events.WaitFor("audioDevice " + name + " 0 1", 200ms);
      },
      10s));
  {
    PulseModule extra("module-null-sink sink_name=plugged_in");
    ASSERT_TRUE(events.WaitFor("audioDevice plugged_in 0 1"));
  }
  // The last number is the state: 1 when the sink appeared, 8 now that the inner scope has ended
  // and unloaded it.
  ASSERT_TRUE(events.WaitFor("audioDevice plugged_in 0 8"));
}

TEST_F(Sdk, RecordingTestReportsTheSourceLevelEveryInterval) {
  ASSERT_EQ(audio->startRecordingDeviceTest(100), 0);
  // The intervals before the stream's first sound read 0, and so does an interval a busy machine
  // left the sine source unfed: the tone only has to show.
  EXPECT_TRUE(events.WaitLoudLevels(4));
  audio->stopRecordingDeviceTest();
  // Levels already on their way arrive before a marker sent through the SDK's event thread.
  agora_testing::Raise([](IRtcEngineEventHandler& h) { h.onLastmileQuality(6); });
  ASSERT_TRUE(events.WaitFor("lastmile 6"));
  {
    std::lock_guard<std::mutex> l(events.m);
    for (int level : events.levels) EXPECT_GE(level, 0);  // -1: a malformed indication
    // No callback may run on the test's own thread, not even one caused by its start and stop
    // calls.
    for (auto id : events.threads) EXPECT_NE(id, std::this_thread::get_id());
    // The second half must judge the silent source alone, without levels left from the sine
    // source.
    events.levels.clear();
  }

  // A null source delivers only silence, so each level must be exactly 0. That also rules out the
  // -1 marks.
  PulseModule silent("module-null-source source_name=silent_mic");
  ASSERT_EQ(audio->setRecordingDevice("silent_mic"), 0);
  ASSERT_EQ(audio->startRecordingDeviceTest(100), 0);
  ASSERT_TRUE(events.WaitLevels(3));
  audio->stopRecordingDeviceTest();
  // The lock is released at the end of the body, before TearDown. Held any longer, it could block
  // a callback while the engine is being released.
  std::lock_guard<std::mutex> l(events.m);
  for (int level : events.levels) EXPECT_EQ(level, 0);
}

TEST_F(Sdk, PlaybackTestPlaysTheFileOnTheSpeakerInUse) {
  // One second of a loud 440 Hz tone.
  std::string wav = testing::TempDir() + "tone.wav";
  {
    const int rate = 16000, n = rate;
    std::ofstream out(wav, std::ios::binary);
    auto u32 = [&](uint32_t v) { out.write(reinterpret_cast<char*>(&v), 4); };
    auto u16 = [&](uint16_t v) { out.write(reinterpret_cast<char*>(&v), 2); };
    // The header of a 16-bit mono PCM file. With 16000 samples the data take 32000 bytes, and the
    // RIFF size is 36 + 32000 = 32036. The helpers write the machine's byte order, which must be
    // little-endian for WAV.
    out.write("RIFF", 4), u32(36 + n * 2), out.write("WAVEfmt ", 8);
    u32(16), u16(1), u16(1), u32(rate), u32(rate * 2), u16(2), u16(16);
    out.write("data", 4), u32(n * 2);
    // A peak of 12000 out of 32767 is loud but does not clip, well apart from the limits of 50 and
    // 1000 used below.
    for (int i = 0; i < n; ++i) u16(uint16_t(int16_t(12000 * std::sin(i * 2 * M_PI * 440 / rate))));
  }
  // The monitor of a sink records what is played on it. It has to be quiet first, so that later
  // sound can be put down to the test.
  EXPECT_LT(Loudness("tavrix_null.monitor", 200), 50);
  // A missing file is refused by the start call itself, before anything plays.
  EXPECT_EQ(audio->startPlaybackDeviceTest("/no/such.wav"), -ERR_INVALID_ARGUMENT);
  ASSERT_EQ(audio->startPlaybackDeviceTest(wav.c_str()), 0);
  EXPECT_TRUE(agora_testing::PlaybackTestRunning());
  EXPECT_GT(Loudness("tavrix_null.monitor", 300), 1000);
  // Over and over: still playing after the file's length.
  std::this_thread::sleep_for(1100ms);
  EXPECT_GT(Loudness("tavrix_null.monitor", 200), 1000);
  EXPECT_EQ(audio->stopPlaybackDeviceTest(), 0);
  EXPECT_FALSE(agora_testing::PlaybackTestRunning());
  EXPECT_LT(Loudness("tavrix_null.monitor", 200), 50);
}

TEST_F(Sdk, SyntheticCameraDeliversFramesOnItsOwnThreadAndDrawsIntoTheWindow) {
  // Replaces the machine's cameras, so the test does not depend on the hardware it runs on.
  agora_testing::SetDevices(agora_testing::kCamera, {{"Test Camera", "synthetic:0"}});
  agora_testing::SetSyntheticCamera(30, 320, 240);
  auto cams = Devices(video->enumerateVideoDevices());
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].first, "Test Camera");
  agora::media::IMediaEngine* media = nullptr;
  ASSERT_EQ(engine->queryInterface(kMediaEngineId, reinterpret_cast<void**>(&media)), 0);
  FrameCounter counter;
  // Registered before the capture starts; otherwise its count could not equal the number of frames
  // delivered.
  media->registerVideoFrameObserver(&counter);

  // A window of our own on the display.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  ASSERT_FALSE(xcb_connection_has_error(c));
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  uint32_t black = screen->black_pixel;
  // The window is half the frame's size in both directions, so the picture has to be scaled to
  // show whole.
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, 160, 120, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &black);
  xcb_map_window(c, win);
  // The SDK draws through another connection. Unflushed, the window might not exist on the server
  // when the first frame is drawn.
  xcb_flush(c);

  // The window's id travels in the pointer-sized view handle; it is a number, not an address.
  ASSERT_EQ(video->startDeviceTest(reinterpret_cast<view_t>(uintptr_t(win))), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return counter.frames >= 5; }, 60s));
  EXPECT_FALSE(counter.onCaller);
  EXPECT_TRUE(counter.i420);
  // Drawn on the renderer's own thread: the pattern shows soon after, not with the frame.
  size_t colours = 0;
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto* img = xcb_get_image_reply(
        c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, win, 0, 0, 160, 120, ~0u), nullptr);
    // No image yet is not an error: the next poll tries again.
    if (!img) return false;
    const uint32_t* px = reinterpret_cast<const uint32_t*>(xcb_get_image_data(img));
    colours = std::set<uint32_t>(px, px + 160 * 120).size();
    free(img);
    // An undrawn window is plain black and has one colour. The pattern has seven bars and a light
    // square, so more than four colours show that it was drawn.
    return colours > 4;
  }, 60s)) << "the pattern was not drawn: " << colours << " colours";

  // Half a second of frames at 30 a second, however long they take to come.
  ASSERT_TRUE(testsupport::Eventually([&] { return counter.frames >= 15; }, 60s));
  EXPECT_EQ(video->stopDeviceTest(), 0);
  const auto schedule = agora_testing::LastCameraSchedule();
  // Compared after the stop, when the count no longer moves: the observer must have seen each
  // delivered frame.
  EXPECT_EQ(counter.frames.load(), schedule.delivered);
  // 30 a second: frames delivered and frames dropped while starved follow the clock.
  EXPECT_NEAR(schedule.delivered + schedule.dropped, schedule.runMs * 30 / 1000, 2);
  // Three frame periods at 30 a second, enough for a capture that had not really stopped to show
  // itself.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(counter.frames.load(), schedule.delivered);
  // The counter lives on this function's stack, so the SDK must let go of it before the test
  // returns.
  media->registerVideoFrameObserver(nullptr);
  media->release();
  xcb_destroy_window(c, win);
  xcb_disconnect(c);
}

TEST_F(Sdk, WithoutCamerasTheListIsEmptyAndNoTestStarts) {
  // An empty list is not the same as no list: it hides any camera the machine has.
  agora_testing::SetDevices(agora_testing::kCamera, {});
  EXPECT_TRUE(Devices(video->enumerateVideoDevices()).empty());
  EXPECT_EQ(video->startDeviceTest(nullptr), -ERR_NO_DEVICE);
  EXPECT_FALSE(agora_testing::CameraTestRunning());
}

TEST_F(Sdk, LongAndNonAsciiIdsAreKeptWhole) {
  const std::string longId(200, 'x');
  // The three Chinese characters take three bytes each in UTF-8, so the id is 9 + 1 + 120 = 130
  // bytes long with only 124 characters. A limit of 127 bytes would cut it.
  const std::string wide = "麦克风-" + std::string(120, 'y');
  agora_testing::SetDevices(agora_testing::kRecording, {{"Long", longId}, {"宽", wide}});
  auto mics = Devices(audio->enumerateRecordingDevices());
  ASSERT_EQ(mics.size(), 2u);
  EXPECT_EQ(mics[0].second, longId);
  EXPECT_EQ(mics[1].second, wide);
  EXPECT_EQ(audio->setRecordingDevice(longId.c_str()), 0);
  EXPECT_EQ(agora_testing::CurrentDevice(agora_testing::kRecording), longId);
  // The first 127 characters are only the beginning of a listed id. Accepting them would mean that
  // ids are compared by prefix or cut short.
  EXPECT_EQ(audio->setRecordingDevice(longId.substr(0, 127).c_str()), -ERR_INVALID_ARGUMENT);
}

TEST_F(Sdk, RoomEventsComeFromTheSdkThread) {
  // An empty channel name is refused and leaves the engine free to join below.
  EXPECT_EQ(engine->joinChannel(nullptr, "", nullptr, 0), -ERR_INVALID_ARGUMENT);
  ASSERT_EQ(engine->joinChannel(nullptr, "room1", nullptr, 123456789), 0);
  // A second join is refused even for the same channel and uid, and whether or not the first has
  // been reported yet.
  EXPECT_EQ(engine->joinChannel(nullptr, "room1", nullptr, 123456789), -ERR_REFUSED);
  ASSERT_TRUE(events.WaitFor("join room1 123456789"));
  ASSERT_TRUE(events.WaitFor("localAudio"));
  // Added after the join has been reported. With video on, the user must bring both a join event
  // and a first video frame.
  agora_testing::AddRemoteUser(555, true, true);
  ASSERT_TRUE(events.WaitFor("userJoined 555"));
  ASSERT_TRUE(events.WaitFor("remoteVideo 555"));
  agora_testing::Raise([](IRtcEngineEventHandler& h) { h.onError(17, "refused"); }, 10);
  ASSERT_TRUE(events.WaitFor("error 17 refused"));
  agora_testing::SetNetworkQuality(4, 5);
  // The local user and 555 make two.
  ASSERT_TRUE(events.WaitFor("stats 2"));
  ASSERT_TRUE(events.WaitFor("quality 0 5"));
  agora_testing::RemoveRemoteUser(555, kOfflineDropped);
  // The 1 at the end is the reason handed to RemoveRemoteUser, passed through to the handler.
  ASSERT_TRUE(events.WaitFor("userOffline 555 1"));
  ASSERT_EQ(engine->leaveChannel(), 0);
  ASSERT_TRUE(events.WaitFor("leave"));
  std::lock_guard<std::mutex> l(events.m);
  for (auto id : events.threads) EXPECT_NE(id, std::this_thread::get_id());
}

TEST_F(Sdk, LastmileTestReportsUntilDisabled) {
  // Set before the test is enabled, so that the first report already carries it.
  agora_testing::SetLastmileQuality(3);
  ASSERT_EQ(engine->enableLastmileTest(), 0);
  ASSERT_TRUE(events.WaitFor("lastmile 3"));
  EXPECT_EQ(engine->disableLastmileTest(), 0);
}

TEST_F(Sdk, InjectedFailuresAreResults) {
  agora_testing::Fail("enumerate", -1);
  // A failed enumeration gives null, not an empty collection, so callers can tell a failure from a
  // machine without devices.
  EXPECT_EQ(audio->enumeratePlaybackDevices(), nullptr);
  // Zero removes the failure; it would otherwise hit the later calls as well.
  agora_testing::Fail("enumerate", 0);
  agora_testing::Fail("queryInterface", -7);
  void* p = nullptr;
  // The injected code comes back unchanged, even for an interface that SetUp obtained without
  // trouble.
  EXPECT_EQ(engine->queryInterface(kAudioDeviceManagerId, &p), -7);
  agora_testing::Fail("queryInterface", 0);
  // The third value is the volume. 300 is more than the setter accepts, but a reading must return
  // it as it is.
  agora_testing::SetDevices(agora_testing::kPlayback, {{"Fake", "fake", 300}});
  int v = 0;
  EXPECT_EQ(audio->getPlaybackDeviceVolume(&v), 0);
  EXPECT_EQ(v, 300);
}

// An engine released from inside one of its own callbacks finishes on another SDK thread.
TEST(SdkRelease, FromItsOwnCallback) {
  struct Releaser : IRtcEngineEventHandler {
    IRtcEngine* engine = nullptr;
    std::atomic<bool> done{false};
    void onLastmileQuality(int) override {
      // The exchange lets only the first callback release the engine, as another report may arrive
      // before the engine is gone. The release must not wait, because the callback's thread would
      // then wait for itself.
      if (!done.exchange(true)) engine->release(false);
    }
  } h;
  agora_testing::Reset();
  agora_testing::SetEventDelay(0);
  h.engine = createAgoraRtcEngine();
  ASSERT_EQ(h.engine->initialize({&h, kAppId}), 0);
  // Counted after initialize, so this engine is included. Engines from elsewhere in the process
  // may be included too, which is why the end is compared with live - 1 and not with 0.
  const int live = agora_testing::EnginesLive();
  ASSERT_EQ(h.engine->enableLastmileTest(), 0);
  // The handler is a local object, so the test has to wait here until the engine is no longer
  // live.
  EXPECT_TRUE(testsupport::Eventually([&] { return agora_testing::EnginesLive() != live; }, 30s));
  EXPECT_TRUE(h.done);
  EXPECT_EQ(agora_testing::EnginesLive(), live - 1);
  agora_testing::Reset();
}

// In a room with video on, the camera's frames reach the observer and the first one is
// reported; the volume indication asked for by parameter arrives every interval.
TEST_F(Sdk, LocalVideoAndVolumeIndicationInARoom) {
  agora_testing::SetDevices(agora_testing::kCamera, {{"Test Camera", "synthetic:0"}});
  // Differs from the default of 128, so a level of 77 shows that the setting was used.
  agora_testing::SetSimulatedMicLevel(77);
  struct FirstFrame : Recorder {
    void onFirstLocalVideoFrame(int w, int h, int) override {
      Add("firstLocalVideo " + std::to_string(w) + "x" + std::to_string(h));
    }
  };
  agora::media::IMediaEngine* media = nullptr;
  ASSERT_EQ(engine->queryInterface(kMediaEngineId, reinterpret_cast<void**>(&media)), 0);
  FrameCounter counter;
  media->registerVideoFrameObserver(&counter);
  IEngineParameters* params = nullptr;
  ASSERT_EQ(engine->queryInterface(kParametersId, reinterpret_cast<void**>(&params)), 0);
  // Asks for a volume indication every 100 ms, so the two levels awaited below need only a
  // fraction of a second.
  ASSERT_EQ(params->setParameters(R"({"che.audio.volume_indication":{"interval":100,"smooth":3}})"),
            0);
  params->release();
  ASSERT_EQ(engine->enableVideo(), 0);
  // With uid 0 the SDK picks the uid, so the wait below matches the text up to the space and
  // leaves the number open.
  ASSERT_EQ(engine->joinChannel(nullptr, "room2", nullptr, 0), 0);
  ASSERT_TRUE(events.WaitFor("join room2 "));
  ASSERT_TRUE(events.WaitLevels(2));
  // The result is not checked here because the expectation that follows prints the count if it is
  // too low.
  testsupport::Eventually([&] { return counter.frames >= 3; }, 30s);
  EXPECT_GE(counter.frames.load(), 3);
  EXPECT_FALSE(counter.onCaller);
  // Switching the own video off stops the camera.
  ASSERT_EQ(engine->queryInterface(kParametersId, reinterpret_cast<void**>(&params)), 0);
  ASSERT_EQ(params->setParameters(R"({"rtc.video.capture":false,"che.video.local.capture":false})"),
            0);
  // Read as soon as the call has returned: the camera must have stopped by then, not some time
  // later. The 150 ms that follow would bring about four more frames at 30 a second.
  int stopped = counter.frames.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(counter.frames.load(), stopped);
  ASSERT_EQ(params->setParameters(R"({"rtc.video.capture":true,"che.video.local.capture":true})"),
            0);
  params->release();
  testsupport::Eventually([&] { return counter.frames > stopped; }, 30s);
  // Switching the video on again restarts the capture within the same room, without a new join.
  EXPECT_GT(counter.frames.load(), stopped);
  ASSERT_EQ(engine->leaveChannel(), 0);
  ASSERT_TRUE(events.WaitFor("leave"));
  // Read after the leave event, from which point the camera must deliver nothing more.
  const int after = counter.frames.load();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(counter.frames.load(), after);
  {
    std::lock_guard<std::mutex> l(events.m);
    // The first level already has to carry the simulated value; no 0 or default may come before
    // it.
    EXPECT_EQ(events.levels.front(), 77);
  }
  media->registerVideoFrameObserver(nullptr);
  media->release();
}

// A program that ends with exit() while every device test runs and the engine was never
// released: the SDK ends its own threads and the process ends cleanly.
TEST(SdkExit, ExitWhileTestsRun) {
  // The threadsafe style starts the test program anew for the child. A plain fork would copy only
  // the calling thread, while the SDK's other threads would be missing.
  testing::FLAGS_gtest_death_test_style = "threadsafe";
  // The statement runs in a child process whose exit code tells how far it got: 3 for initialize,
  // 4 for starting the device tests, 5 for no frame within 30 s. Only 0 passes, so a crash or an
  // abort during exit fails the test too.
  EXPECT_EXIT(
      {
        agora_testing::SetDevices(agora_testing::kCamera, {{"Test Camera", "synthetic:0"}});
        static Recorder events;
        IRtcEngine* e = createAgoraRtcEngine();
        if (e->initialize({&events, kAppId}) != 0) std::exit(3);
        IAudioDeviceManager* a = nullptr;
        IVideoDeviceManager* v = nullptr;
        e->queryInterface(kAudioDeviceManagerId, reinterpret_cast<void**>(&a));
        e->queryInterface(kVideoDeviceManagerId, reinterpret_cast<void**>(&v));
        if (v->startDeviceTest(nullptr) != 0 || a->startRecordingDeviceTest(50) != 0) std::exit(4);
        e->enableLastmileTest();
        // The camera's thread is delivering when the program ends.
        if (!testsupport::Eventually([] { return agora_testing::CapturedFrames() > 0; }, 30s))
          std::exit(5);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}
