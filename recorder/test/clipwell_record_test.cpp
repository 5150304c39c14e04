// Records the Xvfb screen and the PulseAudio sine source through the real plug-in.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "clipwell/clipwell.h"
#include "testing/child_process.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using testsupport::ReadFile;

std::string Shell(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

struct Stream {
  std::string codec, type;
  int width = 0, height = 0;
  double duration = 0;
  long frames = 0;
};

// ffprobe's flat output, one map entry per stream.
std::map<int, Stream> Probe(const fs::path& file) {
  std::string out = Shell(
      "ffprobe -v error -show_entries "
      "stream=index,codec_name,codec_type,width,height,duration,nb_frames"
      " -of flat '" +
      file.string() + "'");
  std::map<int, Stream> streams;
  std::istringstream lines(out);
  std::string line;
  while (std::getline(lines, line)) {
    int index;
    char key[64], value[256];
    if (std::sscanf(line.c_str(), "streams.stream.%d.%63[^=]=%255[^\n]", &index, key, value) != 3)
      continue;
    std::string v = value;
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    Stream& s = streams[index];
    std::string k = key;
    if (k == "codec_name") s.codec = v;
    if (k == "codec_type") s.type = v;
    if (k == "width") s.width = std::atoi(v.c_str());
    if (k == "height") s.height = std::atoi(v.c_str());
    if (k == "duration") s.duration = std::atof(v.c_str());
    if (k == "nb_frames") s.frames = std::atol(v.c_str());
  }
  return streams;
}

// The plug-in as its callers use it: loaded from the program folder by absolute path.
class Clipwell {
 public:
  Clipwell() {
    handle_ = dlopen(CLIPWELL_LIBRARY_PATH, RTLD_NOW);
    if (handle_) {
      start = reinterpret_cast<StartMediaRecordFn>(dlsym(handle_, "StartMediaRecord"));
      stop = reinterpret_cast<StopMediaRecordFn>(dlsym(handle_, "StopMediaRecord"));
      failed = reinterpret_cast<MediaRecordFailedFn>(dlsym(handle_, "MediaRecordFailed"));
    }
  }
  StartMediaRecordFn start = nullptr;
  StopMediaRecordFn stop = nullptr;
  MediaRecordFailedFn failed = nullptr;

 private:
  void* handle_ = nullptr;  // stays loaded, like the program's plug-in
};

class ClipwellRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(lib_.start, nullptr) << dlerror();
    ASSERT_NE(lib_.stop, nullptr);
    ASSERT_NE(lib_.failed, nullptr);
  }
  std::string Log() { return ReadFile(dir_ / "TavrixData/log/Record.log"); }

  testsupport::DataFolder data_;  // APPDATA points here while the test runs
  const fs::path dir_{data_.path()};
  Clipwell lib_;
};

// The presentation times of the video stream's pictures, in seconds.
std::vector<double> PictureTimes(const fs::path& file) {
  std::istringstream lines(
      Shell("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" +
            file.string() + "'"));
  std::vector<double> times;
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  return times;
}

// The loudness of the last half second of the file's sound, in dB (-91 for silence).
double TailVolume(const fs::path& file) {
  std::string out = Shell("ffmpeg -hide_banner -nostats -sseof -0.5 -i '" + file.string() +
                          "' -vn -af volumedetect -f null - 2>&1");
  auto at = out.find("mean_volume: ");
  return at == std::string::npos ? -100 : std::atof(out.c_str() + at + 13);
}

struct RecordCase {
  const char* name;
  const char* source;
  bool smallFragments;  // the source hands its sound over in the small fragments asked for
  bool abortNow;        // the device-test program always stops this way
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

class ClipwellRecording : public ClipwellRecord, public ::testing::WithParamInterface<RecordCase> {
 protected:
  static void SetUpTestSuite() {
    // A sine source with no settings at all ("sine_input"): it hands its sound over in blocks
    // of about two seconds, whatever fragments a reader asks for.
    modules_.push_back(Shell("pactl load-module module-sine-source"));
    // A tone played into the null sink: its monitor source, like a microphone, delivers the
    // fragments a reader asks for.
    modules_.push_back(Shell("pactl load-module module-sine sink=tavrix_null frequency=440"));
  }
  static void TearDownTestSuite() {
    for (const std::string& m : modules_) Shell("pactl unload-module " + m);
  }
  static inline std::vector<std::string> modules_;
};

// Picture and sound both last from start to stop, also when the machine is loaded: pictures
// are stamped by their capture time, the sound is read in small fragments up to the stop.
TEST_P(ClipwellRecording, ScreenAndSoundLastFromStartToStop) {
  const RecordCase& c = GetParam();
  for (const std::string& m : modules_) ASSERT_GT(std::atoi(m.c_str()), 0) << m;
  const std::string source = c.source;
  const fs::path file = dir_ / "lesson.mp4";
  // The recording begins somewhere inside start() and ends somewhere inside stop(): its length
  // lies between the time from start's return to the stop call and the time from the start call
  // to stop's return, give or take a picture (1/8 s).
  using Clock = std::chrono::steady_clock;
  const auto startCalled = Clock::now();
  ASSERT_EQ(lib_.start(file.c_str(), source.c_str()), CLIPWELL_OK) << Log();
  const auto started = Clock::now();
  std::this_thread::sleep_for(5s);
  const auto stopCalled = Clock::now();
  lib_.stop(c.abortNow);
  const auto stopped = Clock::now();
  const double shortest = std::chrono::duration<double>(stopCalled - started).count() - 0.125;
  const double longest = std::chrono::duration<double>(stopped - startCalled).count() + 0.125;

  auto streams = Probe(file);
  ASSERT_EQ(streams.size(), 2u) << Log();
  // What the lesson recorded is the user's alone.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const Stream& video = streams[0];
  const Stream& audio = streams[1];
  EXPECT_EQ(video.codec, "h264");
  EXPECT_EQ(video.width, 960);
  EXPECT_EQ(video.height, 540);
  EXPECT_EQ(audio.codec, "aac");
  EXPECT_EQ(audio.type, "audio");
  for (double length : {video.duration, audio.duration}) {
    EXPECT_GE(length, shortest) << Log();
    EXPECT_LE(length, longest) << Log();
  }
  // Both streams span the same stretch, as far as the two calls let it be told.
  EXPECT_NEAR(video.duration, audio.duration, longest - shortest - 0.125);
  // Each picture is shown at its capture time, on the 1/8 s grid, from the start up to the
  // stop: a loaded machine may leave pictures out but never shifts or stretches them.
  std::vector<double> times = PictureTimes(file);
  ASSERT_FALSE(times.empty());
  EXPECT_EQ(times.front(), 0.0);
  for (size_t i = 1; i < times.size(); ++i) {
    EXPECT_GT(times[i], times[i - 1]);
    EXPECT_NEAR(times[i] * 8, std::round(times[i] * 8), 0.01) << times[i];
  }
  EXPECT_GT(times.back(), shortest - 1.0);
  EXPECT_LE(video.frames, std::lround(video.duration * 8) + 1);
  EXPECT_GT(TailVolume(file), -30) << "the sound does not reach the stop";

  std::string log = Log();
  EXPECT_NE(log.find("]: StartRecord filename = " + file.string() + " && audio device = " + source +
                     " \n"),
            std::string::npos);
  EXPECT_NE(log.find("]: start record successful \n"), std::string::npos);
  // With small fragments the audio thread has the sound up to the stop within its wait.
  if (c.smallFragments) {
    EXPECT_NE(log.find("]: StopRecord stop audio capture end ret = 0 \n"), std::string::npos)
        << log;
  }
  EXPECT_EQ(log.find("timeout terminal"), std::string::npos) << log;
  EXPECT_NE(log.find("]: RecordThreadProc finish m_termianl end \n"), std::string::npos);
  EXPECT_NE(log.find("]: StopRecord end \n"), std::string::npos);
  int full = 0;  // the screen and the audio thread each report their drops for a full queue
  for (auto at = log.find("selfdrop = 0 "); at != std::string::npos;
       at = log.find("selfdrop = 0 ", at + 1))
    ++full;
  EXPECT_EQ(full, 2) << log;
}

INSTANTIATE_TEST_SUITE_P(
    Sources, ClipwellRecording,
    ::testing::Values(RecordCase{"MonitorOfAPlayingSink", "tavrix_null.monitor", true, false},
                      RecordCase{"DefaultSineSourceAborted", "sine_input", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct FailureCase {
  const char* name;
  bool dropDisplay;
  const char* device;
  const char* file;  // relative to the test folder
  int code;
  const char* logLine;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class ClipwellFailures : public ClipwellRecord,
                         public ::testing::WithParamInterface<FailureCase> {};

TEST_P(ClipwellFailures, FailedStartReportsItsCodeAndLeavesNoFile) {
  const FailureCase& c = GetParam();
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  if (c.dropDisplay) unsetenv("DISPLAY");
  const fs::path file = dir_ / c.file;
  int code = lib_.start(file.c_str(), c.device);
  if (c.dropDisplay) setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(code, c.code);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NE(Log().find(std::string("]: ") + c.logLine + "\n"), std::string::npos) << Log();

  // Nothing runs, so a stop only says so; and the recorder still works afterwards.
  lib_.stop(true);
  EXPECT_NE(Log().find("]: StopRecord record not start \n"), std::string::npos);
  const fs::path good = dir_ / "after.mp4";
  ASSERT_EQ(lib_.start(good.c_str(), "tavrix_sine"), CLIPWELL_OK);
  std::this_thread::sleep_for(500ms);
  lib_.stop(false);
  EXPECT_EQ(Probe(good).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Codes, ClipwellFailures,
                         ::testing::Values(FailureCase{"NoDisplay", true, "tavrix_sine", "a.mp4", 1,
                                                       "OpenVideoCapture failed "},
                                           FailureCase{"NoSuchMicrophone", false, "no_such_source",
                                                       "b.mp4", 2, "OpenAudioCapture failed "},
                                           FailureCase{"UnwritablePath", false, "tavrix_sine",
                                                       "missing/dir/c.mp4", 3,
                                                       "OpenFileOutput failed "}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the recording runs out of room: a tiny tmpfs (needs root) or a file-size limit.
struct FullDiskCase {
  const char* name;
  bool tmpfs;
};

void PrintTo(const FullDiskCase& c, std::ostream* os) { *os << c.name; }

class ClipwellFullDisk : public ClipwellRecord, public ::testing::WithParamInterface<FullDiskCase> {
 protected:
  static constexpr long kRoom = 96 * 1024;  // a few seconds of sound and pictures
  void TearDown() override {
    if (mounted_) umount2(room_.c_str(), MNT_DETACH);
    if (limited_) {
      setrlimit(RLIMIT_FSIZE, &savedLimit_);
      signal(SIGXFSZ, SIG_DFL);
    }
    ClipwellRecord::TearDown();
  }
  fs::path room_;
  bool mounted_ = false;
  bool limited_ = false;
  rlimit savedLimit_{};
};

// A write that fails ends the recording, is logged and reaches the caller; the fragments
// written until then play, sound and pictures of equal length.
TEST_P(ClipwellFullDisk, WriteFailureEndsTheRecordingAndKeepsWhatWasWritten) {
  const FullDiskCase& c = GetParam();
  room_ = dir_ / "room";
  fs::create_directories(room_);
  if (c.tmpfs) {
    const std::string size = "size=" + std::to_string(kRoom);
    if (geteuid() != 0 || mount("tavrix-full", room_.c_str(), "tmpfs", 0, size.c_str()) != 0)
      GTEST_SKIP() << "mounting a tmpfs needs root";
    mounted_ = true;
  } else {
    // The log and everything else this process writes stays far below the limit.
    signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &savedLimit_);
    rlimit limit = savedLimit_;
    limit.rlim_cur = kRoom;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    limited_ = true;
  }
  const fs::path file = room_ / "lesson.mp4";
  ASSERT_EQ(lib_.start(file.c_str(), "tavrix_sine"), CLIPWELL_OK) << Log();
  EXPECT_EQ(lib_.failed(), 0);
  ASSERT_TRUE(testsupport::Eventually([&] { return lib_.failed() == CLIPWELL_WRITE_FAILED; }, 60s))
      << Log();
  lib_.stop(true);
  EXPECT_EQ(lib_.failed(), CLIPWELL_WRITE_FAILED) << "the failure stays known after the stop";
  if (limited_) {
    setrlimit(RLIMIT_FSIZE, &savedLimit_);
    limited_ = false;
  }

  const std::string log = Log();
  EXPECT_NE(log.find("]: RecordThreadProc the file could not be written, the recording ended: "),
            std::string::npos)
      << log;
  // The capture ends with it (the sound thread may still wait for its source's last block).
  EXPECT_NE(log.find("]: ScreenCapThreadProc finish"), std::string::npos) << log;
  EXPECT_TRUE(testsupport::Eventually(
      [&] { return Log().find("]: AudioCapThreadProc finish") != std::string::npos; }, 10s));
  auto streams = Probe(file);
  ASSERT_EQ(streams.size(), 2u) << Shell("ffprobe -v error '" + file.string() + "' 2>&1");
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(streams[1].codec, "aac");
  EXPECT_GT(streams[0].duration, 1.0);
  EXPECT_NEAR(streams[0].duration, streams[1].duration, 1.0);
  // The whole file decodes, with no packet cut short.
  EXPECT_EQ(Shell("ffmpeg -v error -nostdin -i '" + file.string() + "' -f null - 2>&1 | head -3"),
            "");

  // The next recording starts afresh, with no failure to report.
  fs::remove(file);
  const fs::path next = dir_ / "next.mp4";
  ASSERT_EQ(lib_.start(next.c_str(), "tavrix_sine"), CLIPWELL_OK);
  EXPECT_EQ(lib_.failed(), 0);
  std::this_thread::sleep_for(500ms);
  lib_.stop(false);
  EXPECT_EQ(lib_.failed(), 0);
  EXPECT_EQ(Probe(next).size(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Room, ClipwellFullDisk,
                         ::testing::Values(FullDiskCase{"FullTmpfs", true},
                                           FullDiskCase{"FileSizeLimit", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClipwellRecord, StopWithoutStartLogsNothing) {
  lib_.stop(true);
  lib_.stop(false);
  EXPECT_FALSE(fs::exists(dir_ / "TavrixData/log/Record.log") && !Log().empty()) << Log();
}

TEST_F(ClipwellRecord, RestartWithShorterNameUsesExactlyTheNewName) {
  const fs::path longName = dir_ / "a_much_longer_recording_name.mp4";
  const fs::path shortName = dir_ / "b.mp4";
  ASSERT_EQ(lib_.start(longName.c_str(), "tavrix_sine"), CLIPWELL_OK);
  std::this_thread::sleep_for(800ms);
  lib_.stop(true);
  ASSERT_EQ(lib_.start(shortName.c_str(), "tavrix_sine"), CLIPWELL_OK);
  std::this_thread::sleep_for(800ms);
  lib_.stop(false);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_))
    if (e.is_regular_file()) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"a_much_longer_recording_name.mp4", "b.mp4"}));
  EXPECT_EQ(Probe(shortName).size(), 2u);
}

TEST_F(ClipwellRecord, LongDeviceNameIsCutTo128Bytes) {
  std::string name(200, 'm');
  EXPECT_EQ(lib_.start((dir_ / "x.mp4").c_str(), name.c_str()), CLIPWELL_MICROPHONE_FAILED);
  EXPECT_NE(Log().find("<CInterviewRecord::OpenAudioCapture>:" + std::string(128, 'm') + "\n"),
            std::string::npos);
}

// The plug-in's test build: its audio thread can be held before a read, as one stuck in a
// device read that never returns.
class HeldClipwell {
 public:
  HeldClipwell() {
    handle_ = dlopen(CLIPWELL_TESTING_LIBRARY_PATH, RTLD_NOW);
    if (handle_) {
      start = reinterpret_cast<StartMediaRecordFn>(dlsym(handle_, "StartMediaRecord"));
      stop = reinterpret_cast<StopMediaRecordFn>(dlsym(handle_, "StopMediaRecord"));
      hold = reinterpret_cast<void (*)(bool)>(dlsym(handle_, "ClipwellTestHoldAudioRead"));
    }
  }
  StartMediaRecordFn start = nullptr;
  StopMediaRecordFn stop = nullptr;
  void (*hold)(bool) = nullptr;

 private:
  void* handle_ = nullptr;
};

TEST_F(ClipwellRecord, StartFailsWhileTheLastRecordingsAudioThreadHangs) {
  HeldClipwell lib;
  ASSERT_NE(lib.hold, nullptr) << dlerror();
  ASSERT_EQ(lib.start((dir_ / "first.mp4").c_str(), "tavrix_sine"), CLIPWELL_OK) << Log();
  lib.hold(true);
  lib.stop(true);  // the audio thread outlives the stop's waits

  // The next start returns while that thread still hangs, with the microphone's failure.
  const fs::path second = dir_ / "second.mp4";
  auto next =
      std::async(std::launch::async, [&] { return lib.start(second.c_str(), "tavrix_sine"); });
  const bool returned = next.wait_for(60s) == std::future_status::ready;
  lib.hold(false);
  const int code = next.get();
  ASSERT_TRUE(returned) << "the start waited for the stuck thread";
  EXPECT_EQ(code, CLIPWELL_MICROPHONE_FAILED);
  EXPECT_NE(Log().find("]: StartRecord the last recording's audio thread has not ended within "),
            std::string::npos)
      << Log();
  EXPECT_FALSE(fs::exists(second));

  // Once the thread has ended, the recorder records again.
  const fs::path third = dir_ / "third.mp4";
  ASSERT_EQ(lib.start(third.c_str(), "tavrix_sine"), CLIPWELL_OK) << Log();
  std::this_thread::sleep_for(500ms);
  lib.stop(false);
  EXPECT_EQ(Probe(third).size(), 2u);
}

// A host process whose recorder has a capture thread stuck in a read ends within a bound,
// whether it stopped the recording first, returns from main while recording, or unloads the
// plug-in first; the file keeps what was recorded until the stop.
struct HostCase {
  const char* mode;
  bool leftStuck;  // the thread is still stuck when the recorder ends
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.mode; }

class ClipwellHost : public ClipwellRecord, public ::testing::WithParamInterface<HostCase> {};

TEST_P(ClipwellHost, WithAHeldCaptureThreadEndsWithinABound) {
  const HostCase& c = GetParam();
  const fs::path file = dir_ / "held.mp4";
  testsupport::ChildProcess host;
  ASSERT_TRUE(host.Start({testsupport::BuildDir() + "/tests/clipwell_host",
                          CLIPWELL_TESTING_LIBRARY_PATH, file.string(), "tavrix_sine", c.mode}));
  const auto began = std::chrono::steady_clock::now();
  // The stop's own waits take ~5 s and the end 1 s more; a host that hangs is killed here.
  const int status = host.Stop(60000);
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  std::string lines;
  for (const std::string& l : host.Lines()) lines += l + "\n";
  ASSERT_EQ(status, 0) << "ended after " << took << " s\n" << lines << Log();
  EXPECT_NE(lines.find("returning from main"), std::string::npos) << lines;

  const std::string log = Log();
  EXPECT_NE(log.find("]: StopRecord end \n"), std::string::npos) << log;
  const bool left =
      log.find(
          "]: CInterviewRecord end: threads still running (screen 0 audio 1 record 0) are "
          "left to the process's end \n") != std::string::npos;
  EXPECT_EQ(left, c.leftStuck) << log;
  // The record thread finished the file: both streams, with what came before the hold.
  auto streams = Probe(file);
  ASSERT_EQ(streams.size(), 2u) << Log();
  EXPECT_EQ(streams[0].codec, "h264");
  EXPECT_EQ(streams[1].codec, "aac");
  EXPECT_GT(streams[0].duration, 1.0);
  EXPECT_GT(streams[1].duration, 1.0);
}

INSTANTIATE_TEST_SUITE_P(Ends, ClipwellHost,
                         ::testing::Values(HostCase{"stop", true}, HostCase{"running", true},
                                           HostCase{"unloaded", false}),
                         [](const auto& info) { return std::string(info.param.mode); });

}  // namespace
