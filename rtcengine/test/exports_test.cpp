// The library as the host sees it: exported names, one engine, the version, the host log line
// and the slot order of the three interfaces.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "qvrtc/IRtcEngine.h"

namespace {

std::string BuildDir() { return QVRTC_TEST_BUILD_DIR; }

// The library is opened at run time, after APPDATA points at a folder of this test: the engine
// and its log are built while the library loads.
struct Library {
  void* handle = nullptr;
  std::string appdata;
  QVRTC::IRtcEngine* (*create)() = nullptr;
  void (*destroy)() = nullptr;
  const char* (*version)() = nullptr;
  bool (*logWrite)(const char*, ...) = nullptr;
  bool (*toRgb)(unsigned char*, unsigned char*, unsigned char*, unsigned char*, int, int) = nullptr;
  bool (*toYuv)(unsigned char*, int, unsigned char*, int, int) = nullptr;

  // The folder and APPDATA have to be in place before dlopen, because nothing set afterwards
  // reaches the load-time code. RTLD_NOW resolves the library's undefined functions during the
  // load, so a missing one shows up as a null handle and not in a later call.
  Library() {
    char tmpl[] = "/tmp/qvrtc-exports-XXXXXX";
    appdata = mkdtemp(tmpl);
    mkdir((appdata + "/TavrixData").c_str(), 0755);
    setenv("APPDATA", appdata.c_str(), 1);
    handle = dlopen((BuildDir() + "/bin/libqvlibclient.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return;
    create = reinterpret_cast<decltype(create)>(dlsym(handle, "QvRtcCreateEngine"));
    destroy = reinterpret_cast<decltype(destroy)>(dlsym(handle, "QvRtcDestroyEngine"));
    version = reinterpret_cast<decltype(version)>(dlsym(handle, "QvRtcGetEngineVersion"));
    logWrite = reinterpret_cast<decltype(logWrite)>(dlsym(handle, "QvRtcLogWrite"));
    // These two are C++ functions, so they are looked up by mangled name, which encodes the
    // parameters: PhS0_S0_S0_ii is four unsigned char* and two int. A changed parameter type gives
    // another name, and dlsym then returns null.
    toRgb =
        reinterpret_cast<decltype(toRgb)>(dlsym(handle, "_ZN5QVRTC13YUV420ToRGB24EPhS0_S0_S0_ii"));
    toYuv = reinterpret_cast<decltype(toYuv)>(dlsym(handle, "_ZN5QVRTC13RGB24ToYUV420EPhiS0_ii"));
  }
  std::string Log() const {
    std::ifstream in(appdata + "/TavrixData/log/qvrtc.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
};

// The first call loads the library. The tests that use it share one handle, engine and log file,
// so they search the log for their own text and don't count its lines.
Library& Lib() {
  static Library lib;  // the library stays loaded until the process ends
  return lib;
}

// Returns the command's standard output. The exit status is dropped with pclose, so a failed
// command shows only as empty or short output, which the caller has to check.
std::string Shell(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// Examines the library file through nm without loading it. -D reads the dynamic symbol table,
// which is what a host can link to, and --defined-only leaves out names the library imports.
TEST(Exports, PlainAndQualifiedNamesAreExported) {
  const std::string lib = BuildDir() + "/bin/libqvlibclient.so";
  std::string plain = Shell("nm -D --defined-only " + lib);
  std::string demangled = Shell("nm -D -C --defined-only " + lib);
  ASSERT_FALSE(plain.empty());
  // The T (a global code symbol) and the line end frame the whole plain name, so a longer or
  // mangled name that contains it doesn't match.
  for (const char* name : {" T QvRtcCreateEngine\n", " T QvRtcDestroyEngine\n",
                           " T QvRtcGetEngineVersion\n", " T QvRtcLogWrite\n"})
    EXPECT_NE(plain.find(name), std::string::npos) << name;
  // Searched without nm's type letter, since inline members and vtables are usually weak symbols,
  // listed under W or V.
  for (const char* name : {"QVRTC::YUV420ToRGB24(unsigned char*, unsigned char*, unsigned char*, "
                           "unsigned char*, int, int)",
                           "QVRTC::RGB24ToYUV420(unsigned char*, int, unsigned char*, int, int)",
                           "QVRTC::IRtcEngine::IRtcEngine()",
                           "QVRTC::IRtcEngine::IRtcEngine(QVRTC::IRtcEngine const&)",
                           "QVRTC::IRtcEngine::operator=(QVRTC::IRtcEngine const&)",
                           "QVRTC::IRtcEngine::~IRtcEngine()", "vtable for QVRTC::IRtcEngine",
                           "QVRTC::IPacketObserver::IPacketObserver()",
                           "QVRTC::IPacketObserver::IPacketObserver(QVRTC::IPacketObserver const&)",
                           "QVRTC::IPacketObserver::operator=(QVRTC::IPacketObserver const&)",
                           "vtable for QVRTC::IPacketObserver"})
    EXPECT_NE(demangled.find(name), std::string::npos) << name;
  // Nothing of the engine's inside leaks out.
  EXPECT_EQ(demangled.find("qvrtc::"), std::string::npos);
}

TEST(Exports, OneEnginePerProcessThatDestroyDoesNotRelease) {
  Library& lib = Lib();
  ASSERT_NE(lib.handle, nullptr) << dlerror();
  ASSERT_TRUE(lib.create && lib.destroy && lib.version && lib.logWrite && lib.toRgb && lib.toYuv);
  QVRTC::IRtcEngine* a = lib.create();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(lib.create(), a);
  lib.destroy();
  // The pointer has to be the same after destroy; the virtual calls further down still use it.
  EXPECT_EQ(lib.create(), a);
  EXPECT_STREQ(lib.version(), "1.0.1.5");
  const std::string log = lib.Log();
  EXPECT_NE(log.find(std::string(65, '*')), std::string::npos);
  // The build time is compared as fixed text, so a library that printed its real compile time
  // would fail here.
  EXPECT_NE(log.find("*    welcome qvrtc :)   AppVer:, qvrtcSDKVer:1.0.1.5, build time : Apr 10 "
                     "2019 17:11:56"),
            std::string::npos);
  EXPECT_NE(log.find("QvRtcDestroyEngine() called !"), std::string::npos);
  EXPECT_NE(log.find("version: 1.0.1.5"), std::string::npos);
  // A 2x2 picture in 4:2:0 has four luma bytes and one byte each of U and V, and gives 2 * 2 * 3 =
  // 12 output bytes. Full luma with neutral chroma (128) is white, so the first byte is 255
  // whichever colour comes first.
  uint8_t y[4] = {255, 255, 255, 255}, u = 128, v = 128, bgr[12];
  EXPECT_TRUE(lib.toRgb(y, &u, &v, bgr, 2, 2));
  EXPECT_EQ(bgr[0], 255);
  EXPECT_TRUE(a->reserved17());
  EXPECT_TRUE(a->reserved18());
  EXPECT_TRUE(a->reserved23(7));
  EXPECT_TRUE(a->reserved24(-1));
  EXPECT_TRUE(a->setCallback(nullptr, nullptr));
}

// The text is 12 + 20000 bytes, and 4095 of them remain in info: the marker and 4083 times h. Only
// this final length is checked.
TEST(Exports, HostLogLinesAreCutTwice) {
  Library& lib = Lib();
  ASSERT_NE(lib.logWrite, nullptr);
  std::string marker = "host-marker-";
  std::string text = marker + std::string(20000, 'h');
  ASSERT_TRUE(lib.logWrite("%s", text.c_str()));
  std::istringstream in(lib.Log());
  std::string line, found;
  while (std::getline(in, line))
    if (line.find(marker) != std::string::npos) found = line;
  ASSERT_FALSE(found.empty());
  Json::Value v;
  Json::CharReaderBuilder b;
  std::istringstream is(found);
  std::string errs;
  // Parsing succeeds only if the message was cut before it was wrapped in JSON; cutting the
  // finished line would lose the closing quote and brace.
  ASSERT_TRUE(Json::parseFromStream(b, is, &v, &errs));
  EXPECT_EQ(v["info"].asString().size(), 4095u);
  EXPECT_EQ(v["logType"].asString(), "info");
  EXPECT_EQ(v["module"].asString(), "qvrtc");
}

// On this ABI a pointer to a virtual member holds 1 + its byte offset in the table.
template <class F>
long Slot(F f) {
  static_assert(sizeof(F) == 2 * sizeof(void*));
  uintptr_t raw[2];
  std::memcpy(raw, &f, sizeof raw);
  // The low bit marks a virtual member; without it the word is a code address and the result means
  // nothing. EXPECT is used because ASSERT can't leave a function that returns a value.
  EXPECT_EQ(raw[0] & 1, 1u);
  // With 8-byte pointers a raw word of 17 gives (17 - 1) / 8 = entry 2.
  return static_cast<long>((raw[0] - 1) / sizeof(void*));
}

// A host built against the header calls by table position, so inserting, removing or moving a
// virtual function breaks it without a link error. The checks run from setConnectRateSvrInfo at
// entry 2 to sendSessionState at entry 31.
TEST(SlotOrder, EngineInterface) {
  using E = QVRTC::IRtcEngine;
  // The destructor takes table entries 0 and 1, so slot n sits at entry n + 1.
  const long base = 1;
  EXPECT_EQ(Slot(&E::setConnectRateSvrInfo), base + 1);
  EXPECT_EQ(Slot(&E::setGrsUrl), base + 2);
  EXPECT_EQ(Slot(&E::initEngine), base + 3);
  EXPECT_EQ(Slot(&E::initModule), base + 4);
  EXPECT_EQ(Slot(&E::unInitEngine), base + 5);
  EXPECT_EQ(Slot(&E::unInitModule), base + 6);
  EXPECT_EQ(Slot(&E::setCallback), base + 7);
  EXPECT_EQ(Slot(&E::setNetworkNodePerfList), base + 8);
  EXPECT_EQ(Slot(&E::joinRoom), base + 9);
  EXPECT_EQ(Slot(&E::leaveRoom), base + 10);
  EXPECT_EQ(Slot(&E::leaveRoomSync), base + 11);
  EXPECT_EQ(Slot(&E::signalPassThrough), base + 12);
  EXPECT_EQ(Slot(&E::publish), base + 13);
  EXPECT_EQ(Slot(&E::unPublish), base + 14);
  EXPECT_EQ(Slot(&E::subscribe), base + 15);
  EXPECT_EQ(Slot(&E::unSubscribe), base + 16);
  EXPECT_EQ(Slot(&E::reserved17), base + 17);
  EXPECT_EQ(Slot(&E::reserved18), base + 18);
  EXPECT_EQ(Slot(&E::muteLocalVideo), base + 19);
  EXPECT_EQ(Slot(&E::muteRemoteVideo), base + 20);
  EXPECT_EQ(Slot(&E::muteLocalAudio), base + 21);
  EXPECT_EQ(Slot(&E::muteRemoteAudio), base + 22);
  EXPECT_EQ(Slot(&E::reserved23), base + 23);
  EXPECT_EQ(Slot(&E::reserved24), base + 24);
  EXPECT_EQ(Slot(&E::setTimerInterval), base + 25);
  EXPECT_EQ(Slot(&E::getTimerInterval), base + 26);
  EXPECT_EQ(Slot(&E::startStateRequest), base + 27);
  EXPECT_EQ(Slot(&E::stopStateRequest), base + 28);
  EXPECT_EQ(Slot(&E::isStateRequesting), base + 29);
  EXPECT_EQ(Slot(&E::sendSessionState), base + 30);
}

TEST(SlotOrder, EventHandler) {
  using H = QVRTC::IRtcEngineEventHandler;
  // Counting starts at 0 with no base, so no virtual destructor may be declared ahead of
  // onJoinRoom: it would move each entry by two.
  EXPECT_EQ(Slot(&H::onJoinRoom), 0);
  EXPECT_EQ(Slot(&H::onLeaveRoom), 1);
  EXPECT_EQ(Slot(&H::onNeedReJoinRoom), 2);
  EXPECT_EQ(Slot(&H::onRemoteJoined), 3);
  EXPECT_EQ(Slot(&H::onRemoteLeaved), 4);
  EXPECT_EQ(Slot(&H::onExpiredUidDeleted), 5);
  EXPECT_EQ(Slot(&H::onPublished), 6);
  EXPECT_EQ(Slot(&H::onSubscribed), 7);
  EXPECT_EQ(Slot(&H::onUnPublished), 8);
  EXPECT_EQ(Slot(&H::onUnSubscribed), 9);
  EXPECT_EQ(Slot(&H::onReserved10), 10);
  EXPECT_EQ(Slot(&H::onReserved11), 11);
  EXPECT_EQ(Slot(&H::onAudioDeviceInserted), 12);
  EXPECT_EQ(Slot(&H::onAudioDeviceRemoved), 13);
  EXPECT_EQ(Slot(&H::onVideoDeviceInserted), 14);
  EXPECT_EQ(Slot(&H::onVideoDeviceRemoved), 15);
  EXPECT_EQ(Slot(&H::onReserved16), 16);
  // Entries 17, 18, 21 and 22 have no check of their own, but 19 and 23 hold only if exactly two
  // entries fill each gap.
  EXPECT_EQ(Slot(&H::onReserved19), 19);
  EXPECT_EQ(Slot(&H::onReserved20), 20);
  EXPECT_EQ(Slot(&H::onReserved23), 23);
  EXPECT_EQ(Slot(&H::onError), 24);
  EXPECT_EQ(Slot(&H::onRtcStats), 25);
  EXPECT_EQ(Slot(&H::onReserved26), 26);
  EXPECT_EQ(Slot(&H::onMediaMuted), 27);
}

TEST(SlotOrder, PacketObserver) {
  using O = QVRTC::IPacketObserver;
  EXPECT_EQ(Slot(&O::onReserved0), 0);
  EXPECT_EQ(Slot(&O::onReserved1), 1);
  EXPECT_EQ(Slot(&O::onLocalCaptureAudioFrame), 2);
  EXPECT_EQ(Slot(&O::onLocalCaptureVideoFrame), 3);
  EXPECT_EQ(Slot(&O::onRemoteRenderAudioFrame), 4);
  EXPECT_EQ(Slot(&O::onRemoteRenderVideoFrame), 5);
  EXPECT_EQ(Slot(&O::onRemoteRecvAudioFrame), 6);
  EXPECT_EQ(Slot(&O::onRemoteRecvVideoFrame), 7);
  EXPECT_EQ(Slot(&O::onReserved8), 8);
  // Holds only if exactly two entries, 9 and 10, lie between this one and onReserved8.
  EXPECT_EQ(Slot(&O::onReserved11), 11);
}

}  // namespace
