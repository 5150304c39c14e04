// A second engine for the media tests, in a process of its own (the engine and the WebRTC
// manager are one per process). It joins a room and publishes on command; commands arrive as
// JSON lines on standard input and each is answered by one JSON line {"event":<cmd>,...} on
// standard output. The end of input leaves the room, stops the engine and ends the process.
//
//   qvrtc_media_peer --url <signalling server> --ca <ca.pem> --room <name> --uid <n>
//                    --appdata <folder>
//
// Commands: {"cmd":"join"}; {"cmd":"publish","custom":true|false} (custom: marked frames from
// the host, see testing/marked_frames.h); {"cmd":"unpublish"}; {"cmd":"sent","packets":
// [[seq,ts],...]} (how many of these video packets this publisher sent); {"cmd":"drop",
// "every":n} (drop every n-th video packet before it is sent); {"cmd":"status"}; {"cmd":"leave"}.
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine_internal.h"
#include "engine_test_access.h"
#include "peerconnection/peerconnection_testing.h"
#include "platform/json.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "test_host.h"
#include "testing/marked_frames.h"

namespace {

using namespace qvrtc;
namespace pct = peerconnection_testing;
using Clock = std::chrono::steady_clock;

constexpr int kW = 320, kH = 240, kFps = 15;
const QVRTC::RtcVideoAttribute kAttr{kW, kW, kH, kH, 20, kFps};

void Emit(const Json::Value& v) {
  const std::string line = platform::ToCompactJsonLine(v) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

// Outgoing video packets of this process, by (sequence, timestamp).
class SentPackets {
 public:
  void Add(uint16_t seq, uint32_t ts) {
    std::lock_guard<std::mutex> g(m_);
    if (sent_.size() < 200000) sent_.insert({seq, ts});
  }
  bool Has(uint16_t seq, uint32_t ts) {
    std::lock_guard<std::mutex> g(m_);
    return sent_.count({seq, ts}) != 0;
  }

 private:
  std::mutex m_;
  std::set<std::pair<uint16_t, uint32_t>> sent_;
};

// Pushes marked frames at the frame rate while it lives.
class FramePusher {
 public:
  ~FramePusher() { Stop(); }
  void Start() {
    if (thread_.joinable()) return;
    run_ = true;
    thread_ = std::thread([this] {
      auto next = Clock::now();
      for (int i = 0; run_; ++i) {
        auto f = testsupport::MarkedFrame(i, kW, kH);
        pct::PushVideoFrame(f.data(), kW, kH);
        next += std::chrono::milliseconds(1000 / kFps);
        std::this_thread::sleep_until(next);
      }
    });
  }
  void Stop() {
    run_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> run_{false};
  std::thread thread_;
};

struct Options {
  std::string url, ca, room, appdata;
  unsigned uid = 0;
};

bool ParseArgs(int argc, char** argv, Options* o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i], v = argv[i + 1];
    if (k == "--url")
      o->url = v;
    else if (k == "--ca")
      o->ca = v;
    else if (k == "--room")
      o->room = v;
    else if (k == "--uid")
      o->uid = static_cast<unsigned>(std::strtoul(v.c_str(), nullptr, 10));
    else if (k == "--appdata")
      o->appdata = v;
    else
      return false;
  }
  return !o->url.empty() && !o->ca.empty() && !o->room.empty() && o->uid && !o->appdata.empty();
}

int Run(const Options& opt) {
  setenv("APPDATA", opt.appdata.c_str(), 1);
  pct::Reset();
  pct::ForceSimulatedDevices(true);
  pct::SetIceAddresses({"127.0.0.1"});
  qvlibwebsocket_testing::Reset();
  qvlibwebsocket_testing::SetCaFile(opt.ca);
  SentPackets sent;
  pct::SetPacketTap([&sent](const pct::PacketInfo& p) {
    if (p.outgoing && p.kind == WEBRTC_MEDIA_VIDEO) sent.Add(p.sequence, p.timestamp);
  });

  qvrtc_test::TestHost host;
  FramePusher pusher;
  auto engine = std::make_unique<CQvRtcEngineInternal>();
  engine->setCallback(&host, &host.observer);
  if (!engine->initEngine() || !engine->initModule() ||
      Peek(*engine).moduleState() != module_initialized) {
    Json::Value failed;
    failed["event"] = "failed";
    Emit(failed);
    return 1;
  }
  Json::Value ready;
  ready["event"] = "ready";
  Emit(ready);

  std::string line;
  while (std::getline(std::cin, line)) {
    Json::Value c;
    if (!platform::ParseJson(line, c) || !c.isObject()) continue;
    const std::string cmd = c["cmd"].asString();
    Json::Value r;
    r["event"] = cmd;
    if (cmd == "join") {
      const bool ok = engine->joinRoom(opt.url.c_str(), "https", opt.room.c_str(), 1,
                                       std::to_string(opt.uid).c_str(), static_cast<int>(opt.uid),
                                       1, 45, "linux", "5.2.0", "media-peer");
      r["ok"] = ok && host.WaitFor("onJoinRoom", nullptr, 10000);
    } else if (cmd == "publish") {
      pct::UseCustomCapture(c["custom"].asBool());
      if (c["custom"].asBool()) pusher.Start();
      const int before = host.CountOf("onPublished");
      r["ok"] =
          engine->publish(nullptr, &kAttr) && host.WaitCount("onPublished", before + 1, 15000);
      r["peerId"] = Peek(*engine).localStream().peerId;
    } else if (cmd == "unpublish") {
      const int before = host.CountOf("onUnPublished");
      r["ok"] = engine->unPublish() && host.WaitCount("onUnPublished", before + 1, 10000);
    } else if (cmd == "sent") {
      int matched = 0;
      for (const auto& p : c["packets"])
        matched += sent.Has(static_cast<uint16_t>(p[0].asUInt()), p[1].asUInt());
      r["matched"] = matched;
    } else if (cmd == "drop") {
      pct::DropEveryNthVideoPacket(c["every"].asInt());
    } else if (cmd == "status") {
      int length = 0;
      const QVRTC::RtcFrameInfo v = host.observer.LastFrame(true, &length);
      r["capturedVideo"] = host.observer.Frames(1);
      r["capturedAudio"] = host.observer.Frames(0);
      r["width"] = v.word[1];
      r["height"] = v.word[2];
      r["length"] = length;
      r["sentVideo"] = Json::UInt64(pct::VideoPackets(Peek(*engine).localStream().peerId));
      Json::Value reports(Json::objectValue);
      for (const auto& e : Peek(*engine).reports().Snapshot())
        reports[e.eventName] = reports.get(e.eventName, 0).asInt() + 1;
      r["reports"] = reports;
    } else if (cmd == "leave") {
      r["ok"] = engine->leaveRoom();
    } else {
      r["error"] = "unknown command";
    }
    Emit(r);
  }

  pusher.Stop();
  if (Peek(*engine).clientState() == client_joined) engine->leaveRoom();
  engine->unInitModule();
  engine->unInitEngine();
  engine.reset();
  pct::SetPacketTap(nullptr);
  pct::Reset();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!ParseArgs(argc, argv, &opt)) {
    std::fprintf(stderr, "usage: %s --url URL --ca CA --room ROOM --uid UID --appdata FOLDER\n",
                 argv[0]);
    return 2;
  }
  return Run(opt);
}
