// Publishing and subscribing against devcloud's signalling server and the WebRTC stand-in:
// the step reports in order, the manager calls with their arguments, every failure the
// stand-in's switches can produce, the stream stops, the masked session texts in the log and
// devices arriving and going on the private sound server.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <thread>

#include "engine_fixture.h"
#include "engine_internal.h"
#include "engine_test_access.h"
#include "log_mgr.h"
#include "peerconnection/peerconnection_testing.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "signalling_setup.h"
#include "test_host.h"
#include "testing/devcloud_signalling.h"
#include "testing/pulse_probe.h"
#include "testing/temp_dir.h"

namespace {

using namespace qvrtc;
namespace pct = peerconnection_testing;
namespace wst = qvlibwebsocket_testing;
using qvrtc_test::HostEvent;

using qvrtc_test::kCaDir;
using qvrtc_test::kPeer;
using qvrtc_test::kUid;
const QVRTC::RtcVideoAttribute kAttr{320, 640, 240, 480, 20, 15};
// A window word that only travels: the manager refuses the start before drawing anything.
const auto kWindow = reinterpret_cast<QVRTC::HWND>(static_cast<uintptr_t>(0x5a5a));

// Each test gets its own signalling server and a started engine that is not yet in a room, so a
// test that needs one calls JoinAndWait first, and AddPeer after that.
class PublishTest : public qvrtc_test::EngineFixture {
 protected:
  // The server has to be listening before a test joins through its url, and the ICE address is set
  // before the engine exists. A failed ASSERT here keeps the test body from running.
  void SetUp() override {
    ASSERT_TRUE(qvrtc_test::StartSignalling(server_));
    pct::SetIceAddresses({"127.0.0.1"});
    MakeEngine(5000, 3000);
    StartEngine();
  }
  void TearDown() override {
    EndEngine();
    server_.Stop();
    pct::SetIceAddresses({});
  }

  // joinRoom returning true means no more than that the request was accepted; the room is usable
  // once onJoinRoom arrives. An ASSERT failing in here leaves this helper but not the test that
  // called it.
  void JoinAndWait() {
    ASSERT_TRUE(engine_->joinRoom(server_.url().c_str(), "https", "lesson-p", 1,
                                  std::to_string(kUid).c_str(), kUid, 2, 45, "linux", "5.2.0",
                                  "b"));
    ASSERT_TRUE(host_.WaitFor("onJoinRoom"));
  }
  // A remote user's stream in the room.
  void AddPeer() {
    // The room has to be the one JoinAndWait joins, and the uid has to equal kPeer, since the
    // tests look the stream up by that constant.
    ASSERT_TRUE(server_.Command(R"({"cmd":"addStream","room":"lesson-p","uid":900000002})"));
    ASSERT_TRUE(host_.WaitFor("onRemoteJoined"));
  }
  // Publishes all the way to the host's onPublished; the local peerId.
  int PublishAndWait() {
    // EXPECT is used because gtest's fatal assertions need a function returning void. After a
    // failed wait the returned peerId may therefore not be that of a live publication.
    EXPECT_TRUE(engine_->publish(nullptr, &kAttr));
    EXPECT_TRUE(host_.WaitFor("onPublished"));
    return Peek(*engine_).localStream().peerId;
  }
  // Looks through the log as it stands at the moment of the call and does not wait. A line written
  // by another thread needs an earlier wait or Eventually around this call.
  bool Logged(const std::string& text) { return Log().find(text) != std::string::npos; }
  std::vector<EventReports::Report> Reports() { return Peek(*engine_).reports().Snapshot(); }
  // The names of the reports whose name is one of `names`, in the order queued.
  std::vector<std::string> ReportsAmong(const std::vector<std::string>& names,
                                        const std::string& para = "") {
    // `para` has to match from the start of the report's text, and the empty default matches
    // everything. Repeats are kept, so a step reported twice makes a comparison with the expected
    // list fail.
    std::vector<std::string> out;
    for (const auto& r : Reports())
      if (std::count(names.begin(), names.end(), r.eventName) && r.para.find(para) == 0)
        out.push_back(r.eventName);
    return out;
  }
  // Keeps the journal's order, so the first entry belongs to the stream started first. Being
  // static, it can be called from lambdas that capture nothing.
  static std::vector<pct::CallRecord> CallsOf(std::initializer_list<int> ops) {
    std::vector<pct::CallRecord> out;
    for (const auto& c : pct::CallJournal())
      if (std::count(ops.begin(), ops.end(), c.op)) out.push_back(c);
    return out;
  }
  // Code and text must both match exactly. An onError with another code or text does not end the
  // wait, so a test can look for its error among several.
  bool HostError(int code, const std::string& text, int ms = 30000) {
    return host_.WaitFor("onError", nullptr, ms,
                         [&](const HostEvent& e) { return e.code == code && e.text == text; });
  }
  testsupport::DevcloudSignalling server_;
};

// The eight calls that follow every offer request, whatever its result.
const std::vector<std::pair<int, std::vector<long long>>> kAfterOffer = {
    {16, {1, 1}}, {16, {1, 16}}, {18, {1, 1, 1}}, {18, {1, 16, 1}},
    {19, {1, 1}}, {19, {1, 16}}, {20, {1, 16}},   {20, {1, 1}},
};

// Looks for the first offer request of this peer and compares the entries right behind it. Another
// manager call slipping in between shifts the sequence and fails. The table is the same whichever
// peer made the offer.
void ExpectEightCallsAfterOffer(const std::vector<pct::CallRecord>& calls, int peerId) {
  auto offer = std::find_if(calls.begin(), calls.end(), [&](const pct::CallRecord& c) {
    return c.op == 10 && c.args == std::vector<long long>{peerId};
  });
  ASSERT_NE(offer, calls.end());
  // The distance counts the offer itself, so nine means the offer and its eight followers. Without
  // this check the loop could read past the end of the journal.
  ASSERT_GE(calls.end() - offer, 9);
  for (size_t i = 0; i < kAfterOffer.size(); ++i) {
    EXPECT_EQ(offer[i + 1].op, kAfterOffer[i].first) << i;
    EXPECT_EQ(offer[i + 1].args, kAfterOffer[i].second) << i;
  }
}

// The subscription is complete before the publication begins. That fixed order is what lets the
// checks below treat index 0 as the subscription and index 1 as the publication.
TEST_F(PublishTest, PublishAndSubscribeRunTheirStepsInOrder) {
  JoinAndWait();
  AddPeer();
  // Marks where the reports of joining end, so the search for errorInfo further down covers the
  // two streams' steps and not the join.
  const size_t joined = Reports().size();
  ASSERT_TRUE(engine_->subscribe(nullptr, kPeer, &kAttr));
  HostEvent sub;
  ASSERT_TRUE(host_.WaitFor("onSubscribed", &sub));
  EXPECT_EQ(sub.uid, kPeer);
  ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
  ASSERT_TRUE(host_.WaitFor("onPublished"));

  EXPECT_EQ(
      ReportsAmong({"P1.publish", "P1.publishSuccess", "P2.started", "P3.sendOffer",
                    "P3.sendOfferSuccess", "P4.answer", "P5.ready"}),
      (std::vector<std::string>{"P1.publish", "P1.publishSuccess", "P2.started", "P3.sendOffer",
                                "P3.sendOfferSuccess", "P4.answer", "P5.ready"}));
  // Subscribe steps: those with a uid carry it; the two success steps carry nothing.
  const std::string uidPara = "{\"uid\":900000002}";
  // The uid text acts as a filter here: a step reported without it, or with another user's uid,
  // would drop out of the list and break the comparison.
  EXPECT_EQ(ReportsAmong({"S1.subscribe", "S2.started", "S3.sendOffer", "S4.answer", "S5.ready"},
                         uidPara),
            (std::vector<std::string>{"S1.subscribe", "S2.started", "S3.sendOffer", "S4.answer",
                                      "S5.ready"}));
  EXPECT_EQ(ReportsAmong({"S1.subscribeSuccess", "S3.sendOfferSuccess"}),
            (std::vector<std::string>{"S1.subscribeSuccess", "S3.sendOfferSuccess"}));
  const auto reports = Reports();
  for (size_t i = joined; i < reports.size(); ++i)
    EXPECT_NE(reports[i].eventName, "errorInfo") << reports[i].para;

  // The manager heard the two video formats, the start with its mode, the offer with its eight
  // follow-up calls and the answer, for each direction.
  const int subPeer = Peek(*engine_).remoteStreams()[0].peerId;
  const int pubPeer = Peek(*engine_).localStream().peerId;
  // Peer ids are handed out one after another, so the publication, started second, gets the number
  // following the subscription's.
  EXPECT_EQ(pubPeer, subPeer + 1);
  auto calls = pct::CallJournal();
  auto starts = CallsOf({8});
  ASSERT_EQ(starts.size(), 2u);
  // The second argument is the mode, 2 for subscribing and 1 for publishing. The last two are the
  // window words, both 0 because nullptr was passed as the window.
  EXPECT_EQ(starts[0].args, (std::vector<long long>{subPeer, 2, 0, 0}));
  EXPECT_EQ(starts[1].args, (std::vector<long long>{pubPeer, 1, 0, 0}));
  ExpectEightCallsAfterOffer(calls, subPeer);
  ExpectEightCallsAfterOffer(calls, pubPeer);
  auto answers = CallsOf({12});
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[1].args, (std::vector<long long>{2, pubPeer, 0, 0}));
  EXPECT_EQ(answers[1].sdpType, "answer");
  // rfind with position 0 can match at the very start and nowhere else, so this checks that the
  // text begins with v=0.
  EXPECT_EQ(answers[1].sdp.rfind("v=0", 0), 0u);
  EXPECT_TRUE(Peek(*engine_).localStream().ready);
  EXPECT_TRUE(Peek(*engine_).remoteStreams()[0].ready);
}

// Takes the real secrets from the line the server received and searches the log for them, so the
// check does not depend on which password or fingerprint this run produced.
TEST_F(PublishTest, SessionTextsReachTheLogWithTheirSecretsMasked) {
  JoinAndWait();
  PublishAndWait();
  std::string offerLine;
  ASSERT_TRUE(server_.WaitLine(
      [](const std::string& l) { return l.find("\"type\":\"offer\"") != std::string::npos; },
      &offerLine));
  ASSERT_TRUE(server_.WaitMessage("\"type\":\"candidate\""));
  // The log is read once further down, so the candidate's line has to be in it by then; otherwise
  // the search for the address could pass merely because nothing had been written yet.
  ASSERT_TRUE(Eventually([&] { return Logged("Candidate = a=candidate:"); }));
  // What was sent on the wire is whole; the log keeps the lines but not the secrets.
  std::smatch pwd, fp;
  // On the wire the session text sits inside a JSON string, where its line end is a backslash
  // escape. The capture stops at a backslash or a quote and so holds the password alone.
  ASSERT_TRUE(std::regex_search(offerLine, pwd, std::regex("a=ice-pwd:([^\\\\\"]+)")));
  ASSERT_TRUE(std::regex_search(offerLine, fp, std::regex("a=fingerprint:sha-256 ([0-9A-F:]+)")));
  const std::string log = Log();
  EXPECT_EQ(log.find(pwd[1].str()), std::string::npos);
  EXPECT_EQ(log.find(fp[1].str()), std::string::npos);
  EXPECT_EQ(log.find("127.0.0.1"), std::string::npos);
  // The log is JSON lines: the line feed before the text stands escaped.
  EXPECT_NE(log.find("Offer = \\n"), std::string::npos);
  EXPECT_NE(log.find("a=ice-pwd:***"), std::string::npos);
  EXPECT_NE(log.find("a=fingerprint:sha-256 ***"), std::string::npos);
  EXPECT_NE(log.find("Answer = \\nv=0"), std::string::npos);
  // Just the address becomes asterisks. Component, priority, port and candidate type stay
  // readable, and the foundation is still there as the non-blank text after the colon.
  EXPECT_TRUE(std::regex_search(log, std::regex("Candidate = a=candidate:\\S+ 1 UDP \\d+ \\*\\*\\* "
                                                "\\d+ typ host")));
}

TEST_F(PublishTest, MaskingKeepsEveryLineAndItsShape) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"a=ice-pwd:s3cr3tpassw0rd\r\n", "a=ice-pwd:***\r\n"},
      {"a=fingerprint:sha-256 AB:CD:EF", "a=fingerprint:sha-256 ***"},
      {"c=IN IP4 192.168.1.20", "c=IN IP4 ***"},
      {"o=- 4611731400430051336 2 IN IP4 10.0.0.7", "o=- 4611731400430051336 2 IN IP4 ***"},
      {"a=rtcp:9 IN IP6 fe80::1", "a=rtcp:9 IN IP6 ***"},
      {"a=candidate:1 1 UDP 2015363327 10.1.2.3 41234 typ srflx raddr 192.168.0.2 rport 5000",
       "a=candidate:1 1 UDP 2015363327 *** 41234 typ srflx raddr *** rport 5000"},
      {"a=ice-ufrag:abcd\na=mid:video0\nm=video 9 UDP/TLS/RTP/SAVPF 96",
       "a=ice-ufrag:abcd\na=mid:video0\nm=video 9 UDP/TLS/RTP/SAVPF 96"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskSessionText(c.in), c.out) << c.in;
}

TEST_F(PublishTest, APeerThatCannotStartIsError33) {
  JoinAndWait();
  AddPeer();
  // Refused at once: the window words travel in the mode's place.
  pct::SetResult(pct::OP_START_PEER, false);
  // publish still returns true: the refusal comes later in the steps, and the host learns of it
  // through onError.
  ASSERT_TRUE(engine_->publish(kWindow, &kAttr));
  EXPECT_TRUE(HostError(33, "call m_pManager->StartPeerConnection() failed"));
  ASSERT_TRUE(engine_->subscribe(kWindow, kPeer, &kAttr));
  // The subscription's failure is awaited by count, because the publication's error is already
  // recorded and a plain wait for onError could be met by that one.
  EXPECT_TRUE(host_.WaitCount("onError", 2));
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::onStarted - m_pManager->StartPeerConnection() "
                       "failed!"));
  auto starts = CallsOf({8});
  ASSERT_EQ(starts.size(), 2u);
  // The window word's place depends on the direction: third argument for a publication, fourth for
  // a subscription, with 0 in the other place. Here 0x5a5a gives {peerId, 1, 0x5a5a, 0} for
  // publishing and {peerId, 2, 0, 0x5a5a} for subscribing.
  EXPECT_EQ(starts[0].args,
            (std::vector<long long>{Peek(*engine_).localStream().peerId, 1, 0x5a5a, 0}));
  EXPECT_EQ(starts[1].args,
            (std::vector<long long>{Peek(*engine_).remoteStreams()[0].peerId, 2, 0, 0x5a5a}));
  EXPECT_TRUE(
      Logged("CQvRtcEngineInternal::onStarted - m_pManager->SetPublishMode() called! "
             "return value = 1"));

  // Failed later, by the manager's event.
  pct::SetResult(pct::OP_START_PEER, true);
  // The start call has to be accepted again for this path, since the failure is now to come from
  // the event that follows an accepted start. The error code is 33 both times; the text tells the
  // two apart.
  pct::SetEventMode(WEBRTC_EVENT_PEER_STARTED, pct::EventMode::Fail);
  ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
  EXPECT_TRUE(HostError(33,
                        "onStartPeerConnectionFailed - init peer connection failed, may be "
                        "occupied or no device detected!"));
  EXPECT_TRUE(Reported("errorInfo", "@@ CQvRtcEngineInternal::onStartPeerConnectionFailed @@"));
  EXPECT_TRUE(CallsOf({10}).empty());  // no offer without a peer connection
}

TEST_F(PublishTest, AnOfferThatCannotBeMadeIsError36AndTheEightCallsFollow) {
  JoinAndWait();
  // The start succeeds and the offer request is what fails, so the error comes from the handler of
  // the successful start.
  pct::SetResult(pct::OP_CREATE_OFFER, false);
  ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
  EXPECT_TRUE(HostError(36, "m_pManager->CreateOffer() failed!"));
  EXPECT_TRUE(Reported(
      "errorInfo",
      "CQvRtcEngineInternal::onStartPeerConnectionSuccess - m_pManager->CreateOffer() failed!"));
  // The host hears of the failure before the eight calls are made.
  ASSERT_TRUE(Eventually([] { return CallsOf({20}).size() == 2; }));
  // The table of eight ends with its two op 20 calls, so once two of them are in the journal the
  // whole sequence is there to compare.
  ExpectEightCallsAfterOffer(pct::CallJournal(), Peek(*engine_).localStream().peerId);
  // The step is reported for an offer that was made, and here none was.
  EXPECT_FALSE(Reported("P3.sendOffer"));
}

TEST_F(PublishTest, AnAnswerTheManagerRefusesIsError35) {
  JoinAndWait();
  pct::SetResult(pct::OP_SET_SDP, false);
  ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
  EXPECT_TRUE(HostError(35, "m_pManager->SetSdpInfo() failed!"));
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::onAnswer - m_pManager->SetSdpInfo() "
                       "failed!"));
  // The answer's arrival is reported even though the manager then refuses it, so this step alone
  // does not show that the answer was applied.
  EXPECT_TRUE(Reported("P4.answer"));
  EXPECT_TRUE(Logged("m_pManager->SetSdpInfo() called! return value = 0, uid = 900000001"));
}

TEST_F(PublishTest, AnswersWithoutAPeerConnectionAndOverlongAnswers) {
  JoinAndWait();
  AddPeer();
  // A remote stream nobody subscribed to has no peer connection: nothing reaches the manager.
  SocketAnswerInfo early{"answer", "v=0\r\n", kPeer};
  // The handler is called directly with an answer the server never sent. The stream is known from
  // AddPeer but has no peerId, which gives a different report from the unknown uid tried next.
  engine_->onAnswer(engine_.get(), &early);
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::onAnswer - no corresponding peerId find When "
                       "receive answer"));
  SocketAnswerInfo stranger{"answer", "v=0\r\n", 424242};
  engine_->onAnswer(engine_.get(), &stranger);
  EXPECT_TRUE(Reported("errorInfo", "No corresponding stream was found. uid = 424242"));
  EXPECT_TRUE(CallsOf({12}).empty());

  // An answer longer than its field is cut to 5119 bytes and keeps its terminating NUL.
  pct::SetResult(pct::OP_START_PEER, false);  // the peerId is taken, no media starts
  // The refused start still leaves a peerId on the local stream, and that is all onAnswer needs to
  // pass an answer on to the manager.
  ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
  ASSERT_TRUE(host_.WaitFor("onError"));
  // Both texts are longer than their fields. 6000 characters come out as 5119 and 40 as 23, each
  // one less than the field's size because the last byte holds the NUL.
  SocketAnswerInfo big{std::string(40, 't'), std::string(6000, 'x'), kUid};
  engine_->onAnswer(engine_.get(), &big);
  auto answers = CallsOf({12});
  // Exactly one call also shows that the two earlier answers stayed out of the manager.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].sdp, std::string(5119, 'x'));
  EXPECT_EQ(answers[0].sdpType, std::string(23, 't'));
  EXPECT_EQ(answers[0].args[1], Peek(*engine_).localStream().peerId);
}

TEST_F(PublishTest, AnOfferOrCandidateOfAnUnknownPeerIsNotSent) {
  JoinAndWait();
  // Remembers how many lines the server already has, so the search at the end looks at what came
  // after this point.
  const size_t mark = server_.Lines().size();
  TWebrtc_IceCandidate cand{};
  cand.peerId = 999;
  std::snprintf(cand.candidate, sizeof cand.candidate,
                "candidate:1 1 UDP 2015363327 10.9.8.7 41234 typ host");
  // The event counts as handled and returns true although no stream has peerId 999; the failure
  // shows in the report and not in the return value.
  EXPECT_TRUE(engine_->onEvent(WEBRTC_EVENT_ICE_CANDIDATE, &cand));
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::onCandidate - No corresponding stream was found. "
                       "peerId = 999"));
  // The candidate is logged, masked and with a= put in front, even though it is not sent.
  EXPECT_TRUE(Logged("Candidate = a=candidate:1 1 UDP 2015363327 *** 41234 typ host"));
  auto desc = std::make_unique<TWebrtc_SessionDescription>();
  *desc = {};
  desc->peerId = 999;
  std::snprintf(desc->type, sizeof desc->type, "offer");
  std::snprintf(desc->sdp, sizeof desc->sdp, "v=0\r\n");
  EXPECT_TRUE(engine_->onEvent(WEBRTC_EVENT_OFFER, desc.get()));
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::onOffer - No corresponding stream was found. "
                       "peerId = 999"));
  // Absence can be shown only by waiting: for 200 ms after both events no offer or candidate may
  // turn up among the new lines.
  EXPECT_FALSE(server_.WaitLine(
      [](const std::string& l) {
        return l.find("\"type\":\"offer\"") != std::string::npos ||
               l.find("\"type\":\"candidate\"") != std::string::npos;
      },
      nullptr, 200, mark));
  EXPECT_FALSE(Reported("P3.sendOffer"));
  EXPECT_FALSE(Reported("S3.sendOffer"));
}

TEST_F(PublishTest, CandidatesAreReportedUntilTheStreamIsReady) {
  JoinAndWait();
  pct::SetResult(pct::OP_START_PEER, false);  // the stream's steps run, no media starts
  ASSERT_TRUE(engine_->publish(nullptr, &kAttr));
  ASSERT_TRUE(host_.WaitFor("onError"));
  // A copy taken after the refused start. It already holds the peerId that ties the candidate
  // events to this stream and the streamId that onReady needs below.
  const RtcStreamInfo local = Peek(*engine_).localStream();
  TWebrtc_IceCandidate cand{};
  cand.peerId = local.peerId;
  cand.mlineIndex = 1;
  std::snprintf(cand.mid, sizeof cand.mid, "video1");
  std::snprintf(cand.candidate, sizeof cand.candidate,
                "candidate:2 1 UDP 2015363327 10.9.8.7 41235 typ host");
  // Counts afresh on each call by adding the comparison's result, 1 or 0, for each report.
  auto candidates = [&] {
    int n = 0;
    for (const auto& r : Reports()) n += r.eventName == "P.candidate";
    return n;
  };
  EXPECT_TRUE(engine_->onEvent(WEBRTC_EVENT_ICE_CANDIDATE, &cand));
  EXPECT_EQ(candidates(), 1);
  // The server gets the address in full; masking applies to the log.
  EXPECT_TRUE(server_.WaitMessage("a=candidate:2 1 UDP 2015363327 10.9.8.7 41235 typ host"));
  EXPECT_TRUE(server_.WaitMessage("\"sdpMid\":\"video1\""));
  // Readiness is delivered by hand because no media runs here. This call is what separates the
  // reported candidate before it from the unreported one after it.
  engine_->onReady(engine_.get(), QVSOCKET_KIND_PUBLISH, local.streamId, kUid);
  ASSERT_TRUE(host_.WaitFor("onPublished"));
  std::snprintf(cand.candidate, sizeof cand.candidate,
                "candidate:3 1 UDP 2015363327 10.9.8.7 41236 typ host");
  // The new port, 41236 in place of 41235, keeps the next wait from being met by the first
  // candidate's message.
  EXPECT_TRUE(engine_->onEvent(WEBRTC_EVENT_ICE_CANDIDATE, &cand));
  EXPECT_TRUE(server_.WaitMessage("41236 typ host"));
  EXPECT_EQ(candidates(), 1);  // sent, no longer reported
}

TEST_F(PublishTest, EventsWithoutTheirRecordAreRefusedAndNoneWritesToStandardOutput) {
  // These codes come with a record the engine has to read, so a null one is refused with false.
  // Output is captured separately for each code, which lets a failure name the code that printed.
  for (int code : {96, 97, 4113, 4114, 4129, 4130}) {
    testing::internal::CaptureStdout();
    EXPECT_FALSE(engine_->onEvent(code, nullptr)) << code;
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << code;
  }
  // No host: a device event only writes its lines.
  engine_->setCallback(nullptr, nullptr);
  testing::internal::CaptureStdout();
  // In contrast to the codes above, a device event needs no record and returns true, and so does
  // the code 7777.
  EXPECT_TRUE(engine_->onEvent(WEBRTC_EVENT_AUDIO_DEVICE_ARRIVED, nullptr));
  EXPECT_TRUE(engine_->onEvent(7777, nullptr));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_TRUE(Logged("@@ CQvRtcEngineInternal::onAudioDeviceInserted @@"));
  EXPECT_EQ(host_.CountOf("onAudioDeviceInserted"), 0);
}

TEST_F(PublishTest, TheServerEndingAPublicationStopsItsPeerConnection) {
  JoinAndWait();
  const int peerId = PublishAndWait();
  // Both ids are read before the publication ends, because the engine sets the stream's peerId
  // back to 0 when it does.
  const int64_t streamId = Peek(*engine_).localStream().streamId;
  // The stop comes back failed: error 34 after the host heard of the end.
  pct::SetEventMode(WEBRTC_EVENT_PEER_STOPPED, pct::EventMode::Fail);
  ASSERT_TRUE(engine_->unPublish());
  EXPECT_TRUE(Reported("unpublish"));
  EXPECT_TRUE(server_.WaitMessage("\"type\":\"unpublish\""));
  EXPECT_TRUE(server_.WaitMessage("\"streamId\":" + std::to_string(streamId)));
  ASSERT_TRUE(host_.WaitFor("onUnPublished"));
  EXPECT_TRUE(HostError(34, "onStopPeerConnectionFailed"));
  EXPECT_TRUE(
      Reported("errorInfo", "@@ CQvRtcEngineInternal::onStopPeerConnectionFailed peerId = " +
                                std::to_string(peerId) + " @@"));
  EXPECT_TRUE(Logged("Active destroy local peerId, peerId = " + std::to_string(peerId)));
  EXPECT_TRUE(Logged("peerId Destroy Completed Failure. peerId = " + std::to_string(peerId)));
  // The stream is reset even though the stop failed, so a failed stop does not leave the engine
  // holding an old peerId.
  EXPECT_EQ(Peek(*engine_).localStream().peerId, 0);
  EXPECT_FALSE(Peek(*engine_).localStream().ready);
  EXPECT_TRUE(pct::LivePeers().empty());
  // Nobody waited for that stop.
  EXPECT_FALSE(Logged("set SetEvent signed, peerId = " + std::to_string(peerId)));
}

TEST_F(PublishTest, TheServerEndingASubscriptionStopsItsPeerConnection) {
  JoinAndWait();
  AddPeer();
  ASSERT_TRUE(engine_->subscribe(nullptr, kPeer, &kAttr));
  ASSERT_TRUE(host_.WaitFor("onSubscribed"));
  const int peerId = Peek(*engine_).remoteStreams()[0].peerId;
  // The manager refuses the stop: an info line, no report, error 34.
  pct::SetResult(pct::OP_STOP_PEER, false);
  ASSERT_TRUE(engine_->unSubscribe(kPeer));
  // The report comes from the request itself, before the server's confirmation leads to the stop
  // that fails.
  EXPECT_TRUE(Reported("unsubscribe", "{\"uid\":900000002}"));
  HostEvent ended;
  ASSERT_TRUE(host_.WaitFor("onUnSubscribed", &ended));
  EXPECT_EQ(ended.uid, kPeer);
  EXPECT_TRUE(HostError(34, "m_pManager->StopPeerConnection() failed"));
  EXPECT_TRUE(
      Logged("CQvRtcEngineInternal::onUnSubscribed - m_pManager->StopPeerConnection() "
             "failed!"));
  EXPECT_FALSE(Reported("errorInfo", "StopPeerConnection() failed!"));
  EXPECT_TRUE(Logged("Active destroy remote peerId, peerId = " + std::to_string(peerId)));
  ASSERT_EQ(Peek(*engine_).remoteStreams().size(), 1u);
  EXPECT_EQ(Peek(*engine_).remoteStreams()[0].peerId, 0);
  EXPECT_FALSE(Peek(*engine_).remoteStreams()[0].ready);
  EXPECT_EQ(pct::LivePeers(), std::vector<int>{peerId});  // refused: still there

  // An end for a stream the engine does not know.
  engine_->onUnSubscribed(engine_.get(), 123456);
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::onUnSubscribed - No corresponding "
                       "stream was found. streamId = 123456"));
  // The unknown stream was reported but not passed to the host, so the count stays at the one real
  // end.
  EXPECT_EQ(host_.CountOf("onUnSubscribed"), 1);
}

TEST_F(PublishTest, EndingStreamsNeedsAJoinedRoomAndAKnownUser) {
  // Neither call may do anything before a room is joined; both return false and leave a report
  // naming the current state.
  EXPECT_FALSE(engine_->unPublish());
  EXPECT_FALSE(engine_->unSubscribe(kPeer));
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::unPublish - error : m_client_state != "
                       "client_state::client_joined, current m_client_state = client_leaved"));
  EXPECT_TRUE(Reported("errorInfo", "CQvRtcEngineInternal::unSubscribe - error : m_client_state"));
  JoinAndWait();
  EXPECT_FALSE(engine_->unSubscribe(kPeer));
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::unSubscribe - No corresponding stream "
                       "was found. uid = 900000002"));
  // The refused call returns before its step is reported, so no unsubscribe shows up for a user
  // nobody knows.
  EXPECT_FALSE(Reported("unsubscribe"));
  // Nothing published yet: the request still goes out, with the unknown streamId.
  EXPECT_TRUE(engine_->unPublish());
  EXPECT_TRUE(server_.WaitMessage("\"streamId\":-1"));
}

TEST_F(PublishTest, LeavingWaitsForEachStopResult) {
  JoinAndWait();
  AddPeer();
  ASSERT_TRUE(engine_->subscribe(nullptr, kPeer, &kAttr));
  ASSERT_TRUE(host_.WaitFor("onSubscribed"));
  const int pub = PublishAndWait();
  const int sub = Peek(*engine_).remoteStreams()[0].peerId;
  // leaveRoom returns after both stops have come back, so the log lines and the empty peer list
  // can be checked at once, with no further waiting.
  ASSERT_TRUE(engine_->leaveRoom());
  for (int peerId : {pub, sub}) {
    const std::string id = std::to_string(peerId);
    EXPECT_TRUE(
        Logged(" -- Step (4). OnStopPeerConnectionSuccess - set SetEvent signed, peerId = " + id +
               " \","));
    EXPECT_TRUE(Logged("peerId Destroy Completed Successful. peerId = " + id));
    EXPECT_TRUE(Logged(" -- Step (7) StopPeerConnectionSync finish, peerId = " + id));
  }
  EXPECT_TRUE(pct::LivePeers().empty());

  // A stop that comes back failed also ends the wait at once; the host hears error 34.
  host_.Clear();
  // The host's recorded events were cleared first; otherwise the waits for onJoinRoom and
  // onPublished would be met by those of the first round.
  JoinAndWait();
  const std::string id = std::to_string(PublishAndWait());
  pct::SetEventMode(WEBRTC_EVENT_PEER_STOPPED, pct::EventMode::Fail);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(engine_->leaveRoom());
  // Measured from just before the call: the failed event has to release the wait, so leaving must
  // take less than 2.5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2500));
  EXPECT_TRUE(Logged(
      " -- Step (4). OnStopPeerConnectionFailed - set SetEvent signed, peerId = " + id + " \","));
  EXPECT_TRUE(HostError(34, "onStopPeerConnectionFailed"));
}

TEST_F(PublishTest, AModuleThatFailsToStopIsError32) {
  pct::SetEventMode(WEBRTC_EVENT_MODULE_STOPPED, pct::EventMode::Fail);
  // unInitModule returns true although the stop failed. The failure reaches the host as error 32,
  // and the module counts as uninitialized all the same.
  EXPECT_TRUE(engine_->unInitModule());
  EXPECT_TRUE(HostError(32, "onUninitWebRtcModuleFailed"));
  EXPECT_TRUE(Reported("errorInfo", "@@ CQvRtcEngineInternal::onUninitWebRtcModuleFailed @@"));
  EXPECT_TRUE(Logged("> 4. OnUninitWebRtcModuleFailed - SetEvent signed"));
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  // Started again, it stops normally.
  pct::SetEventMode(WEBRTC_EVENT_MODULE_STOPPED, pct::EventMode::Normal);
  ASSERT_TRUE(engine_->initModule());
  EXPECT_TRUE(engine_->unInitModule());
  EXPECT_TRUE(Logged("> 4. OnUninitWebRtcModuleSuccess - SetEvent signed"));
  // The one error is that of the first stop; the normal stop after the restart adds none.
  EXPECT_EQ(host_.CountOf("onError"), 1);
}

TEST_F(PublishTest, EventsThatCannotBeCreated) {
  JoinAndWait();
  const std::string id = std::to_string(PublishAndWait());
  // Switched on after publishing, because starting the module needs an event of its own and would
  // already have been refused.
  Peek(*engine_).failEventCreation(true);
  // The synchronous stop goes on without its event: the stop is still made, the wait fails
  // at once.
  EXPECT_TRUE(engine_->leaveRoom());
  // The escaped bytes are the UTF-8 form of the fullwidth exclamation mark, so an ASCII one would
  // not match here.
  EXPECT_TRUE(Reported("errorInfo", "CreateEvent failed\xEF\xBC\x81 peerId = " + id));
  EXPECT_TRUE(Logged("WaitForSingleObject returned. errInfo = WAIT_FAILED, peerId = " + id));
  EXPECT_TRUE(Eventually([] { return pct::LivePeers().empty(); }));
  // The module's stop and start have no event to wait on: both refuse.
  EXPECT_FALSE(engine_->unInitModule());
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::unInitModule - m_hEventUnitWebrtcModule == nullptr"));
  // The call returned false and the state is uninitialized nonetheless, which is why initModule
  // can be tried straight afterwards.
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  EXPECT_FALSE(engine_->initModule());
  EXPECT_TRUE(Reported("errorInfo",
                       "CQvRtcEngineInternal::initModule - m_hEventInitWebrtcModule == nullptr"));
  EXPECT_EQ(Peek(*engine_).moduleState(), module_uninitialized);
  Peek(*engine_).failEventCreation(false);
  // The same engine starts again once events can be created, so the refused attempts left nothing
  // behind that blocks it.
  EXPECT_TRUE(engine_->initModule());
}

TEST_F(PublishTest, PassThroughGoesToTheSocketUnchanged) {
  EXPECT_FALSE(engine_->signalPassThrough("before any room"));  // no connection yet
  JoinAndWait();
  EXPECT_TRUE(engine_->signalPassThrough("{\"board\":7}"));
  EXPECT_TRUE(server_.WaitMessage("\"type\":\"passThrough\""));
  // The wait is for the bare word, which appears in the message however the payload's own quotes
  // are escaped inside it.
  EXPECT_TRUE(server_.WaitMessage("board"));
  EXPECT_TRUE(Logged("## CQvRtcEngineInternal::signalPassThrough ##"));
}

// Devices plugged in and out on the private sound server, and video nodes appearing in the
// watched folder, reach the host.
TEST_F(PublishTest, DevicesArrivingAndGoingReachTheHost) {
  testsupport::TempDir nodes;
  // The module is stopped first so that the watched folder and the switch to real devices are in
  // place when initModule runs again.
  engine_->unInitModule();
  pct::SetVideoDeviceFolder(nodes.path());
  pct::ForceSimulatedDevices(false);
  ASSERT_TRUE(engine_->initModule());
  {
    // The module is loaded on the private sound server for the length of this block; leaving the
    // block unloads it and causes the removal awaited below.
    pulse_probe::Module sink("module-null-sink sink_name=plug_test_sink");
    ASSERT_FALSE(sink.index.empty());
    EXPECT_TRUE(host_.WaitFor("onAudioDeviceInserted"));
  }
  EXPECT_TRUE(host_.WaitFor("onAudioDeviceRemoved"));
  {
    pulse_probe::Module source("module-sine-source source_name=plug_test_source");
    // The count runs over the whole test, so the second arrival is the source, after the sink's.
    EXPECT_TRUE(host_.WaitCount("onAudioDeviceInserted", 2));
  }
  EXPECT_TRUE(host_.WaitCount("onAudioDeviceRemoved", 2));
  const std::string node = nodes.path() + "/video7";
  // Written before the video node, so an event wrongly raised for it would push the final count of
  // inserted video devices above one.
  testsupport::WriteFile(nodes.path() + "/audio1", "");  // not a video node
  testsupport::WriteFile(node, "");
  EXPECT_TRUE(host_.WaitFor("onVideoDeviceInserted"));
  ::unlink(node.c_str());
  EXPECT_TRUE(host_.WaitFor("onVideoDeviceRemoved"));
  // A sink's monitor source is not a device of its own; nothing else arrived.
  EXPECT_EQ(host_.CountOf("onAudioDeviceInserted"), 2);
  EXPECT_EQ(host_.CountOf("onVideoDeviceInserted"), 1);
  EXPECT_TRUE(Logged("@@ CQvRtcEngineInternal::onVideoDeviceRemoved @@"));
  engine_->unInitModule();
  pct::ForceSimulatedDevices(true);
  pct::SetVideoDeviceFolder("/dev");
}

// The device report lists at most five devices of a kind, read from the wrapper's device
// modules, with the current one's id.
TEST_F(PublishTest, TheDeviceReportListsFiveDevicesOfAKindAtMost) {
  pct::ForceSimulatedDevices(false);
  std::vector<std::unique_ptr<pulse_probe::Module>> sinks;
  // Six sinks are one more than the report may list. They must exist before the join, after which
  // the report is read, and they stay loaded until the test ends.
  for (int i = 0; i < 6; ++i)
    sinks.push_back(std::make_unique<pulse_probe::Module>(
        "module-null-sink sink_name=report_sink_" + std::to_string(i)));
  JoinAndWait();
  std::string para;
  // The loop keeps the last deviceInfo report; if there was none, para stays empty and the check
  // below fails.
  for (const auto& r : Reports())
    if (r.eventName == "deviceInfo") para = r.para;
  // Simulated devices are restored before the first ASSERT, since a failing one would leave the
  // test and skip the reset.
  pct::ForceSimulatedDevices(true);
  ASSERT_FALSE(para.empty());
  std::smatch m;
  // Captures what stands between the brackets of the speaker list, up to the first closing
  // bracket, so braces from the microphone list are not counted.
  ASSERT_TRUE(std::regex_search(para, m, std::regex("\"speaker_devices\":\\[([^\\]]*)\\]")));
  const std::string speakers = m[1].str();
  // Each device is one JSON object, so the opening braces give the number listed: the six sinks
  // and tavrix_null are cut to five.
  EXPECT_EQ(std::count(speakers.begin(), speakers.end(), '{'), 5);
  EXPECT_NE(speakers.find("\"id\":\"tavrix_null\""), std::string::npos);
  EXPECT_NE(para.find("\"cur_speaker_id\":\"tavrix_null\""), std::string::npos);
  // The bracket closing right after this entry means the list holds one microphone, so the
  // monitors of the six sinks are not in it.
  EXPECT_NE(para.find("\"microphone_devices\":[{\"id\":\"tavrix_sine\",\"name\":\"Sine "
                      "Microphone\"}]"),
            std::string::npos);
}

}  // namespace
