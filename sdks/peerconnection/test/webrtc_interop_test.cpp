// The WebRTC wrapper against a second, independent WebRTC stack (aiortc, aiortc_peer.py) through
// devcloud's media server, driven here over its JSON lines. aiortc numbers VP8 and Opus otherwise
// than webrtcbin does (120 and 109 in place of 96 and 111).
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "peerconnection/peerconnection_testing.h"
#include "peerconnection/webrtc_manager.h"
#include "quiet_observers.h"
#include "testing/child_process.h"
#include "testing/polling.h"
#include "testing/temp_dir.h"

namespace {

namespace pct = peerconnection_testing;
using testsupport::Eventually;
using namespace std::chrono_literals;

constexpr int kVp8 = 120, kOpus = 109;

std::string Line(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v) + "\n";
}

bool Parse(const std::string& text, Json::Value* out) {
  Json::CharReaderBuilder b;
  std::string errors;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  return r->parse(text.data(), text.data() + text.size(), out, &errors) && out->isObject();
}

int PayloadOf(const std::string& sdp, const std::string& encoding) {
  for (size_t at = sdp.find("a=rtpmap:"); at != std::string::npos;
       at = sdp.find("a=rtpmap:", at + 1)) {
    const size_t space = sdp.find(' ', at);
    if (space != std::string::npos &&
        sdp.compare(space + 1, encoding.size() + 1, encoding + "/") == 0)
      return std::stoi(sdp.substr(at + 9, space - at - 9));
  }
  return -1;
}

// The media server as signalling.js runs it; the wrapper's peers are wired to its streams as the
// engine wires them to signalling: start result -> offer, offer and candidates -> the server.
class MediaServer final : public CWebrtc_ManagerObserver, public QuietFrameObserver {
 public:
  struct Target {
    int stream;
    int subscriber;  // 0 for a publisher
  };
  bool Start() {
    if (!proc_.Start({testsupport::BuildDir() + "/bin/devcloud_media_server"})) return false;
    return proc_.WaitLine(
        [](const std::string& l) { return l.find("\"ready\"") != std::string::npos; });
  }
  int Stop() { return proc_.Stop(10000); }
  void Route(int peerId, int stream, int subscriber) {
    std::lock_guard<std::mutex> g(m_);
    routes_[peerId] = {stream, subscriber};
  }
  // The peer's offer and candidates go to `to` in place of the server.
  void Divert(int peerId, std::function<void(const std::string&)> to) {
    std::lock_guard<std::mutex> g(m_);
    diverted_[peerId] = std::move(to);
  }
  bool Offer(int stream, int subscriber, const std::string& sdp) {
    Json::Value c;
    c["cmd"] = subscriber ? "subscribe" : "publish";
    c["stream"] = stream;
    if (subscriber) c["subscriber"] = subscriber;
    c["sdp"] = sdp;
    std::lock_guard<std::mutex> g(m_);
    return proc_.Send(Line(c));
  }
  // The server's answer (or refusal) for the stream, null after the bound.
  Json::Value Answer(int stream, int subscriber, int timeoutMs = 20000) {
    Json::Value found;
    proc_.WaitLine(
        [&](const std::string& l) {
          Json::Value v;
          if (!Parse(l, &v) || v["stream"].asInt() != stream ||
              v.get("subscriber", 0).asInt() != subscriber)
            return false;
          found = v;
          return true;
        },
        nullptr, timeoutMs);
    return found;
  }
  pid_t pid() const { return proc_.pid(); }

  bool onEvent(int code, void* data) override {
    if (!data || !(code == WEBRTC_EVENT_OFFER || code == WEBRTC_EVENT_ICE_CANDIDATE ||
                   code == WEBRTC_EVENT_PEER_STARTED))
      return true;
    const int peerId = *static_cast<int32_t*>(data);
    Target r;
    std::function<void(const std::string&)> divert;
    {
      std::lock_guard<std::mutex> g(m_);
      auto d = diverted_.find(peerId);
      if (d != diverted_.end()) divert = d->second;
    }
    if (divert && code == WEBRTC_EVENT_PEER_STARTED) {
      GetWebrtcManager()->CreateOffer(peerId);
      return true;
    }
    if (divert) {
      Json::Value v;
      if (code == WEBRTC_EVENT_OFFER) {
        v["offer"] = static_cast<TWebrtc_SessionDescription*>(data)->sdp;
      } else {
        v["candidate"] = static_cast<TWebrtc_IceCandidate*>(data)->candidate;
        v["mline"] = static_cast<TWebrtc_IceCandidate*>(data)->mlineIndex;
      }
      divert(Line(v));
      return true;
    }
    {
      std::lock_guard<std::mutex> g(m_);
      auto it = routes_.find(peerId);
      if (it == routes_.end()) return true;
      r = it->second;
    }
    if (code == WEBRTC_EVENT_PEER_STARTED) {
      GetWebrtcManager()->CreateOffer(peerId);
    } else if (code == WEBRTC_EVENT_OFFER) {
      Offer(r.stream, r.subscriber, static_cast<TWebrtc_SessionDescription*>(data)->sdp);
    } else {
      auto* cand = static_cast<TWebrtc_IceCandidate*>(data);
      Json::Value c;
      c["cmd"] = "candidate";
      c["stream"] = r.stream;
      if (r.subscriber) c["subscriber"] = r.subscriber;
      c["candidate"] = cand->candidate;
      c["mline"] = cand->mlineIndex;
      std::lock_guard<std::mutex> g(m_);
      proc_.Send(Line(c));
    }
    return true;
  }
  bool onState(tFrontState*, int) override { return true; }
  bool onReserved2() override { return true; }
  bool onReserved3() override { return true; }

 private:
  testsupport::ChildProcess proc_;
  std::mutex m_;  // one writer of the server's input at a time
  std::map<int, Target> routes_;
  std::map<int, std::function<void(const std::string&)>> diverted_;
};

// aiortc_peer.py in one mode.
class Aiortc {
 public:
  bool Start(const char* mode) {
    return proc_.Start(
        {"/usr/bin/python3", AIORTC_PEER, mode, std::to_string(kVp8), std::to_string(kOpus)});
  }
  bool Send(const std::string& line) {
    std::lock_guard<std::mutex> g(sendMutex_);
    return proc_.Send(line);
  }
  std::string Answer() {
    Json::Value v;
    std::string line;
    proc_.WaitLine([](const std::string& l) { return l.find("\"answer\"") != std::string::npos; },
                   &line, 30000);
    return Parse(line, &v) ? v["answer"].asString() : std::string();
  }
  std::string Offer() {
    Json::Value v;
    std::string line;
    proc_.WaitLine([](const std::string& l) { return l.find("\"offer\"") != std::string::npos; },
                   &line, 30000);
    return Parse(line, &v) ? v["offer"].asString() : std::string();
  }
  bool Answer(const std::string& sdp) {
    Json::Value v;
    v["answer"] = sdp;
    return proc_.Send(Line(v));
  }
  Json::Value Received() {
    Json::Value v;
    std::string line;
    if (proc_.WaitLine(
            [](const std::string& l) { return l.find("\"video\"") != std::string::npos; }, &line,
            40000))
      Parse(line, &v);
    return v;
  }
  int Stop() { return proc_.Stop(10000); }

 private:
  std::mutex sendMutex_;
  testsupport::ChildProcess proc_;
};

// What a receiving peer of the wrapper decoded and the payload numbers its packets carried. Held
// by the taps, which may still run on a media thread as a test ends.
struct Received {
  std::mutex m;
  int frames = 0;                         // decoded 640x480 pictures
  std::map<int, std::set<int>> payloads;  // kind -> numbers
  int Frames() {
    std::lock_guard<std::mutex> g(m);
    return frames;
  }
  std::set<int> Payloads(int kind) {
    std::lock_guard<std::mutex> g(m);
    return payloads[kind];
  }
};

class InteropTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pct::Reset();
    pct::ForceSimulatedDevices(true);
    pct::SetIceAddresses({"127.0.0.1"});
    ASSERT_TRUE(server_.Start());
    m_ = GetWebrtcManager();
    m_->RegisterObserver(&server_);
    m_->SetFrameCallback(&server_);
    ASSERT_TRUE(m_->ManagerInit(GetWebrtcAudio(), GetWebrtcVideo()));
    ASSERT_TRUE(m_->KernelCreate(0, 0));
    TWebrtc_VideoSetting v{320, 240, 15, {}};
    m_->SetVideoAttribute(&v, &v, 0);
  }
  void TearDown() override {
    pct::SetRemoteFrameTap(nullptr);
    pct::SetPacketTap(nullptr);
    m_->KernelDestroy();
    m_->ManagerUnInit();
    EXPECT_FALSE(pct::WorkerRunning());
    m_->RegisterObserver(nullptr);
    m_->SetFrameCallback(nullptr);
    EXPECT_EQ(server_.Stop(), 0) << "the media server ended by itself";
    pct::Reset();
  }
  // Starts the wrapper's peer and applies the server's answer to its offer.
  bool Connect(int peerId, int mode, int stream, int subscriber) {
    server_.Route(peerId, stream, subscriber);
    if (!m_->StartPeerConnection(peerId, mode, 0, 0)) return false;
    Json::Value a = server_.Answer(stream, subscriber);
    if (a["event"].asString() != "answer") {
      ADD_FAILURE() << "no answer: " << a.toStyledString();
      return false;
    }
    TWebrtc_SessionDescription d;
    std::memset(&d, 0, sizeof d);
    d.peerId = peerId;
    snprintf(d.type, sizeof d.type, "answer");
    snprintf(d.sdp, sizeof d.sdp, "%s", a["sdp"].asCString());
    return m_->SetSdpInfo(2, &d);
  }

  std::shared_ptr<Received> Watch(int peer) {
    auto r = std::make_shared<Received>();
    pct::SetRemoteFrameTap([r, peer](int peerId, const uint8_t*, int w, int h) {
      std::lock_guard<std::mutex> g(r->m);
      if (peerId == peer && w == 640 && h == 480) ++r->frames;
    });
    pct::SetPacketTap([r, peer](const pct::PacketInfo& p) {
      std::lock_guard<std::mutex> g(r->m);
      if (!p.outgoing && p.peerId == peer) r->payloads[p.kind].insert(p.payloadType);
    });
    return r;
  }

  MediaServer server_;
  CWebrtc_Manager* m_ = nullptr;
};

// aiortc publishes VP8 on 120 and Opus on 109; the wrapper subscribes with its own offer and
// decodes both, on the payload numbers of the answer it was given.
TEST_F(InteropTest, TheWrapperReceivesAStreamNumberedByAnotherStack) {
  auto got = Watch(2);

  Aiortc pub;
  ASSERT_TRUE(pub.Start("publish"));
  const std::string offer = pub.Offer();
  ASSERT_EQ(PayloadOf(offer, "VP8"), kVp8) << offer;
  ASSERT_EQ(PayloadOf(offer, "opus"), kOpus) << offer;
  ASSERT_TRUE(server_.Offer(1, 0, offer));
  Json::Value a = server_.Answer(1, 0);
  ASSERT_EQ(a["event"].asString(), "answer") << a.toStyledString();
  ASSERT_TRUE(pub.Answer(a["sdp"].asString()));

  ASSERT_TRUE(Connect(2, 2, 1, 2));
  EXPECT_TRUE(Eventually([&] { return got->Frames() >= 10 && pct::AudioPackets(2) >= 25; }, 30s))
      << got->Frames() << " frames, " << pct::AudioPackets(2) << " sound packets";
  EXPECT_EQ(got->Payloads(WEBRTC_MEDIA_VIDEO), std::set<int>{96});
  EXPECT_EQ(got->Payloads(WEBRTC_MEDIA_AUDIO), std::set<int>{111});
  EXPECT_EQ(pub.Stop(), 0);
}

// aiortc answers the wrapper's receiving offer (VP8 on 96, Opus on 111) with numbers of its own
// and sends on them: the wrapper decodes by the answer's numbers, not its offer's.
TEST_F(InteropTest, TheWrapperFollowsTheNumbersOfTheAnswer) {
  auto got = Watch(2);
  // Held by the diversion too: the manager's worker may still hand it a candidate late.
  auto peer = std::make_shared<Aiortc>();
  ASSERT_TRUE(peer->Start("answer"));
  server_.Divert(2, [peer](const std::string& line) { peer->Send(line); });
  ASSERT_TRUE(m_->StartPeerConnection(2, 2, 0, 0));
  const std::string answer = peer->Answer();
  ASSERT_EQ(PayloadOf(answer, "VP8"), kVp8) << answer;
  ASSERT_EQ(PayloadOf(answer, "opus"), kOpus) << answer;
  TWebrtc_SessionDescription d;
  std::memset(&d, 0, sizeof d);
  d.peerId = 2;
  snprintf(d.type, sizeof d.type, "answer");
  snprintf(d.sdp, sizeof d.sdp, "%s", answer.c_str());
  ASSERT_TRUE(m_->SetSdpInfo(2, &d));
  EXPECT_TRUE(Eventually([&] { return got->Frames() >= 10 && pct::AudioPackets(2) >= 25; }, 30s))
      << got->Frames() << " frames, " << pct::AudioPackets(2) << " sound packets";
  EXPECT_EQ(got->Payloads(WEBRTC_MEDIA_VIDEO), std::set<int>{kVp8});
  EXPECT_EQ(got->Payloads(WEBRTC_MEDIA_AUDIO), std::set<int>{kOpus});
  ASSERT_TRUE(m_->StopPeerConnection(2));
  EXPECT_EQ(peer->Stop(), 0);
}

// The reverse: the wrapper publishes, aiortc subscribes wanting VP8 on 120 and Opus on 109 and
// decodes pictures of the wrapper's size and sound.
TEST_F(InteropTest, AnotherStackReceivesTheWrappersStreamInItsOwnNumbers) {
  ASSERT_TRUE(Connect(1, 1, 1, 0));
  ASSERT_TRUE(Eventually([] { return pct::VideoPackets(1) > 0 && pct::AudioPackets(1) > 0; }));
  Aiortc sub;
  ASSERT_TRUE(sub.Start("subscribe"));
  const std::string offer = sub.Offer();
  ASSERT_TRUE(server_.Offer(1, 3, offer));
  Json::Value a = server_.Answer(1, 3);
  ASSERT_EQ(a["event"].asString(), "answer") << a.toStyledString();
  EXPECT_EQ(PayloadOf(a["sdp"].asString(), "VP8"), kVp8);
  EXPECT_EQ(PayloadOf(a["sdp"].asString(), "OPUS"), kOpus);
  ASSERT_TRUE(sub.Answer(a["sdp"].asString()));
  Json::Value got = sub.Received();
  EXPECT_GE(got["video"].asInt(), 10) << got.toStyledString();
  EXPECT_GE(got["audio"].asInt(), 10);
  EXPECT_EQ(got["width"].asInt(), 320);
  EXPECT_EQ(got["height"].asInt(), 240);
  EXPECT_EQ(sub.Stop(), 0);
}

}  // namespace
