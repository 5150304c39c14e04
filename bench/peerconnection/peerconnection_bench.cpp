// Publishing one 640x480 30 fps stream through the WebRTC wrapper, against the same pipeline
// built directly from GStreamer elements, in the same run and on loopback: time from the offer
// to the first frame decoded by a receiving webrtcbin (median, p95), and the processor time of
// the whole process (sender and receiver) per second of steady streaming.
//
//   bench_peerconnection [rounds=5] [seconds=3]
#define GST_USE_UNSTABLE_API 1
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "peerconnection/peerconnection_testing.h"
#include "peerconnection/webrtc_manager.h"

namespace {

using Clock = std::chrono::steady_clock;

// User plus system time of the whole process, so the GStreamer and wrapper threads count as well
// as this one. Only differences between two calls mean anything: 1.25 s user and 0.50 s system
// read as 1.75.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec +
         u.ru_stime.tv_usec / 1e6;
}

void LoopbackOnly(GstElement* webrtc) {
  GstObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  gboolean ok = FALSE;
  g_signal_emit_by_name(ice, "add-local-ip-address", "127.0.0.1", &ok);
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  gst_object_unref(ice);
}

// A receiving webrtcbin that decodes video: answers an offer (with its candidates inline),
// takes trickled candidates, notes its first decoded frame.
class Receiver {
 public:
  Receiver() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtc_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 100,
                 nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    LoopbackOnly(webrtc_);
    // The signal handlers run on GStreamer threads and carry this as a bare pointer, so the object
    // must stay at one address until its destructor has stopped the pipeline.
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer u) {
                       static_cast<Receiver*>(u)->OnPad(pad);
                     }),
                     this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state",
                     G_CALLBACK(+[](GstElement* e, GParamSpec*, gpointer u) {
                       GstWebRTCICEGatheringState st;
                       g_object_get(e, "ice-gathering-state", &st, nullptr);
                       if (st == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE)
                         static_cast<Receiver*>(u)->Gathered();
                     }),
                     this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Receiver() {
    // Going to NULL stops the streaming threads before the mutex and the other members they use
    // are destroyed. webrtc_ needs no release of its own, since the pipeline owns it.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  // Returns the answer (empty on failure).
  std::string Answer(const std::string& offer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    // The description takes over sdp, so freeing desc frees both.
    auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    GstPromise* p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "set-remote-description", desc, p);
    // The answer is made from the remote description, so that has to be applied before
    // create-answer is emitted.
    gst_promise_wait(p);
    gst_promise_unref(p);
    gst_webrtc_session_description_free(desc);
    p = gst_promise_new();
    g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
    gst_promise_wait(p);
    GstWebRTCSessionDescription* answer = nullptr;
    // The structure gives out a copy, which outlives the promise. If the reply has no answer
    // field, the pointer stays null and the caller gets an empty string.
    gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &answer, nullptr);
    gst_promise_unref(p);
    if (!answer) return {};
    // Setting the local description starts candidate gathering, and Gathered() ends the wait
    // below. No promise is needed because the wait is on gathered_, which also covers gathering
    // that finishes before the wait begins.
    g_signal_emit_by_name(webrtc_, "set-local-description", answer, nullptr);
    gst_webrtc_session_description_free(answer);
    std::unique_lock<std::mutex> l(m_);
    if (!cv_.wait_for(l, std::chrono::seconds(5), [&] { return gathered_; })) return {};
    GstWebRTCSessionDescription* local = nullptr;
    // Read back from the element instead of reusing the answer from above: by now the local
    // description also holds the gathered candidates, so the sender gets them inline.
    g_object_get(webrtc_, "local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }
  void AddCandidate(unsigned mline, const std::string& c) {
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", mline, c.c_str());
  }
  // Returns at once if a frame has already been decoded, and false if none comes within the bound.
  bool WaitFirstFrame(std::chrono::seconds bound) {
    std::unique_lock<std::mutex> l(m_);
    return cv_.wait_for(l, bound, [&] { return frames_ > 0; });
  }
  Clock::time_point firstFrame() {
    std::lock_guard<std::mutex> g(m_);
    return first_;
  }
  int frames() {
    std::lock_guard<std::mutex> g(m_);
    return frames_;
  }

 private:
  GstElement* pipeline_;
  GstElement* webrtc_;
  std::mutex m_;
  std::condition_variable cv_;
  // gathered_, frames_ and first_ are written on GStreamer threads and read on the main one, so
  // each access holds m_. gathered_ is never reset, so a Receiver serves one offer.
  bool gathered_ = false;
  int frames_ = 0;
  // Holds a time only once frames_ is above 0.
  Clock::time_point first_{};

  void Gathered() {
    std::lock_guard<std::mutex> g(m_);
    gathered_ = true;
    cv_.notify_all();
  }
  // Runs for each stream webrtcbin exposes. Video is decoded into an appsink; other media goes to
  // a fakesink, because a pad left unlinked would answer its stream with a not-linked error.
  void OnPad(GstPad* pad) {
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    const bool video =
        !g_strcmp0(gst_structure_get_string(gst_caps_get_structure(caps, 0), "media"), "video");
    gst_caps_unref(caps);
    // sync=false delivers frames as soon as they are decoded instead of at their clock time, which
    // would add to the delay measured. async=false lets the sink join a running pipeline without
    // waiting for a first buffer.
    const char* desc = video
                           ? "queue ! rtpvp8depay ! vp8dec ! appsink name=s sync=false async=false"
                           : "queue ! fakesink sync=false async=false";
    // TRUE gives the bin a ghost pad for the queue's open input; that is the "sink" pad looked up
    // below.
    GstElement* bin = gst_parse_bin_from_description(desc, TRUE, nullptr);
    if (video) {
      GstElement* s = gst_bin_get_by_name(GST_BIN(bin), "s");
      GstAppSinkCallbacks cb{};
      cb.new_sample = [](GstAppSink* sink, gpointer u) -> GstFlowReturn {
        auto* self = static_cast<Receiver*>(u);
        // The sample itself isn't used, but it has to be pulled or decoded frames would pile up in
        // the sink.
        gst_sample_unref(gst_app_sink_pull_sample(sink));
        std::lock_guard<std::mutex> g(self->m_);
        if (self->frames_++ == 0) self->first_ = Clock::now();
        self->cv_.notify_all();
        return GST_FLOW_OK;
      };
      gst_app_sink_set_callbacks(GST_APP_SINK(s), &cb, this, nullptr);
      gst_object_unref(s);
    }
    gst_bin_add(GST_BIN(pipeline_), bin);
    // A new bin starts in the NULL state. It is brought up to the pipeline's state before linking,
    // so that it can take the first packets.
    gst_element_sync_state_with_parent(bin);
    GstPad* sink = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sink);
    gst_object_unref(sink);
  }
};

// -1 means not measured; main drops a round in which either side has no first frame.
struct Round {
  double firstFrameMs = -1;
  double cpuPerSecond = -1;
};

// The first frame's delay since t0, then the processor time of a steady stretch.
void Measure(Receiver& rx, Clock::time_point t0, double seconds, Round* r) {
  // On a timeout both figures keep their -1.
  if (!rx.WaitFirstFrame(std::chrono::seconds(10))) return;
  r->firstFrameMs = std::chrono::duration<double, std::milli>(rx.firstFrame() - t0).count();
  // Half a second is left out so that the burst of connecting and starting up doesn't count as
  // steady streaming. Then 0.9 s of processor time over a 3 s stretch gives 0.3.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double c0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  r->cpuPerSecond = (CpuSeconds() - c0) / seconds;
}

// -- the wrapper -------------------------------------------------------------------------
class Events final : public CWebrtc_ManagerObserver {
 public:
  std::function<void(int, void*)> fn;
  bool onEvent(int code, void* data) override {
    if (fn) fn(code, data);
    return true;
  }
  bool onState(tFrontState*, int) override { return true; }
  bool onReserved2() override { return true; }
  bool onReserved3() override { return true; }
};
// Registered once in main and kept for the whole run; each wrapper round puts in its own handler.
Events g_events;

Round WrapperRound(int peerId, double seconds) {
  Round r;
  CWebrtc_Manager* m = GetWebrtcManager();
  Receiver rx;
  std::mutex mu;
  std::condition_variable cv;
  bool started = false;
  std::string offer;
  std::vector<std::pair<unsigned, std::string>> cands;
  // The handler only stores what it is given and wakes the waits below; mu guards all it stores,
  // since events may come from another thread.
  g_events.fn = [&](int code, void* data) {
    std::lock_guard<std::mutex> g(mu);
    if (code == WEBRTC_EVENT_PEER_STARTED) started = true;
    if (code == WEBRTC_EVENT_OFFER) offer = static_cast<TWebrtc_SessionDescription*>(data)->sdp;
    if (code == WEBRTC_EVENT_ICE_CANDIDATE) {
      auto* c = static_cast<TWebrtc_IceCandidate*>(data);
      cands.emplace_back(c->mlineIndex, c->candidate);
    }
    cv.notify_all();
  };
  // The same size and frame rate as the caps in DirectRound, so both sides encode the same load.
  TWebrtc_VideoSetting v{640, 480, 30, {}};
  m->SetVideoAttribute(&v, &v, 0);
  if (!m->StartPeerConnection(peerId, 1, 0, 0)) return r;
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return started; });
  }
  // The clock starts once the peer has started, so building it isn't counted. DirectRound likewise
  // starts its clock after its pipeline is running.
  const auto t0 = Clock::now();
  m->CreateOffer(peerId);
  {
    std::unique_lock<std::mutex> l(mu);
    cv.wait_for(l, std::chrono::seconds(5), [&] { return !offer.empty(); });
  }
  std::string answer = rx.Answer(offer);
  TWebrtc_SessionDescription d{};
  d.peerId = peerId;
  snprintf(d.type, sizeof d.type, "answer");
  snprintf(d.sdp, sizeof d.sdp, "%s", answer.c_str());
  m->SetSdpInfo(2, &d);
  {
    // Candidates were held back until here because the receiver can place them only after Answer()
    // has applied the offer.
    std::lock_guard<std::mutex> g(mu);
    for (auto& [ml, c] : cands) rx.AddCandidate(ml, c);
    cands.clear();
  }
  Measure(rx, t0, seconds, &r);
  m->StopPeerConnection(peerId);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  g_events.fn = nullptr;
  return r;
}

// -- the same pipeline, built directly ---------------------------------------------------
Round DirectRound(double seconds) {
  Round r;
  Receiver rx;
  // The final "w." joins the audio branch to the same webrtcbin, giving it two inputs, sink_0 and
  // sink_1. The short leaky queue drops old frames when the encoder falls behind. With
  // keyframe-max-dist=300 at 30 fps, key frames are at most 10 s apart.
  GstElement* pipe = gst_parse_launch(
      "videotestsrc is-live=true pattern=ball motion=sweep ! "
      "video/x-raw,format=I420,width=640,height=480,framerate=30/1 ! "
      "queue max-size-buffers=3 leaky=downstream ! vp8enc deadline=1 cpu-used=8 "
      "keyframe-max-dist=300 target-bitrate=921600 error-resilient=partitions ! "
      "rtpvp8pay pt=96 picture-id-mode=15-bit mtu=1200 ! "
      "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000 ! "
      "webrtcbin name=w bundle-policy=max-bundle latency=100 "
      "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=960 ! "
      "audioconvert ! audioresample ! volume ! audioconvert ! "
      "audio/x-raw,format=S16LE,rate=48000,channels=1 ! queue ! opusenc bitrate=32000 ! "
      "rtpopuspay pt=111 mtu=1200 ! application/x-rtp,media=audio,encoding-name=OPUS,payload=111,"
      "clock-rate=48000,encoding-params=(string)2 ! w.",
      nullptr);
  GstElement* w = gst_bin_get_by_name(GST_BIN(pipe), "w");
  LoopbackOnly(w);
  struct Cands {
    std::mutex m;
    std::vector<std::pair<unsigned, std::string>> list;
  } cands;
  g_signal_connect(w, "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint ml, gchar* c, gpointer u) {
                     auto* k = static_cast<Cands*>(u);
                     std::lock_guard<std::mutex> g(k->m);
                     k->list.emplace_back(ml, c);
                   }),
                   &cands);
  gst_element_set_state(pipe, GST_STATE_PLAYING);
  // As the wrapper does: the offer once both inputs carry caps.
  for (int i = 0; i < 500; ++i) {
    GArray* ts = nullptr;
    g_signal_emit_by_name(w, "get-transceivers", &ts);
    // One transceiver for video and one for audio; an offer made earlier could lack a media
    // section.
    bool ready = ts && ts->len == 2;
    if (ts) g_array_unref(ts);
    GstPad* p0 = gst_element_get_static_pad(w, "sink_0");
    GstPad* p1 = gst_element_get_static_pad(w, "sink_1");
    GstCaps* c0 = p0 ? gst_pad_get_current_caps(p0) : nullptr;
    GstCaps* c1 = p1 ? gst_pad_get_current_caps(p1) : nullptr;
    ready = ready && c0 && c1;
    for (GstCaps* c : {c0, c1})
      if (c) gst_caps_unref(c);
    for (GstPad* p : {p0, p1})
      if (p) gst_object_unref(p);
    if (ready) break;
    // 500 tries 10 ms apart bound the wait to about 5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto t0 = Clock::now();
  GArray* ts = nullptr;
  g_signal_emit_by_name(w, "get-transceivers", &ts);
  // This side only sends, so the offer must not ask for media back.
  for (guint i = 0; ts && i < ts->len; ++i)
    g_object_set(g_array_index(ts, GstWebRTCRTPTransceiver*, i), "direction",
                 GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY, nullptr);
  if (ts) g_array_unref(ts);
  GstPromise* p = gst_promise_new();
  g_signal_emit_by_name(w, "create-offer", nullptr, p);
  gst_promise_wait(p);
  GstWebRTCSessionDescription* offer = nullptr;
  gst_structure_get(gst_promise_get_reply(p), "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer,
                    nullptr);
  gst_promise_unref(p);
  // Starts gathering, which fills cands through the signal while rx.Answer() blocks. The text sent
  // is the offer as created, without candidates, so they are added separately below.
  g_signal_emit_by_name(w, "set-local-description", offer, nullptr);
  gchar* text = gst_sdp_message_as_text(offer->sdp);
  std::string answer = rx.Answer(text);
  g_free(text);
  gst_webrtc_session_description_free(offer);
  GstSDPMessage* sdp = nullptr;
  gst_sdp_message_new_from_text(answer.c_str(), &sdp);
  auto* desc = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
  g_signal_emit_by_name(w, "set-remote-description", desc, nullptr);
  gst_webrtc_session_description_free(desc);
  {
    std::lock_guard<std::mutex> g(cands.m);
    for (auto& [ml, c] : cands.list) rx.AddCandidate(ml, c);
  }
  Measure(rx, t0, seconds, &r);
  // Stops the pipeline before cands goes out of scope, as the signal handler holds a pointer to
  // it.
  gst_element_set_state(pipe, GST_STATE_NULL);
  gst_object_unref(w);
  gst_object_unref(pipe);
  return r;
}

// Nearest rank on a sorted copy. With 5 values, q = 0.5 gives index 2.5, cut to 2, the middle one;
// q = 0.95 gives 4.3, cut to 4, so p95 is then simply the largest.
double Percentile(std::vector<double> v, double q) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(q * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

}  // namespace

int main(int argc, char** argv) {
  // Text that isn't a number becomes 0 rounds, which ends in exit code 1 below.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 3.0;
  gst_init(nullptr, nullptr);
  peerconnection_testing::ForceSimulatedDevices(true);
  peerconnection_testing::SetIceAddresses({"127.0.0.1"});
  CWebrtc_Manager* m = GetWebrtcManager();
  m->RegisterObserver(&g_events);
  m->ManagerInit(GetWebrtcAudio(), GetWebrtcVideo());
  m->KernelCreate(0, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));

  // Rounds alternate so that both sides meet the same machine state.
  std::vector<double> wFirst, dFirst, wCpu, dCpu;
  for (int i = 0; i < rounds; ++i) {
    Round w = WrapperRound(i + 1, seconds);
    Round d = DirectRound(seconds);
    // Both sides are dropped together, so the four lists stay the same length and checking one for
    // emptiness is enough.
    if (w.firstFrameMs < 0 || d.firstFrameMs < 0) {
      std::fprintf(stderr, "round %d: no frame (wrapper %.0f ms, direct %.0f ms)\n", i,
                   w.firstFrameMs, d.firstFrameMs);
      continue;
    }
    wFirst.push_back(w.firstFrameMs);
    dFirst.push_back(d.firstFrameMs);
    wCpu.push_back(w.cpuPerSecond);
    dCpu.push_back(d.cpuPerSecond);
  }
  m->KernelDestroy();
  m->ManagerUnInit();
  if (wCpu.empty()) return 1;
  const double wc = Percentile(wCpu, 0.5), dc = Percentile(dCpu, 0.5);
  std::printf(
      "offer to first decoded frame, wrapper: median %.0f ms, p95 %.0f ms (goal: median <= 500 "
      "ms)\n",
      Percentile(wFirst, 0.5), Percentile(wFirst, 0.95));
  std::printf("offer to first decoded frame, direct:  median %.0f ms, p95 %.0f ms\n",
              Percentile(dFirst, 0.5), Percentile(dFirst, 0.95));
  std::printf(
      "processor time per second of one 640x480 30 fps stream (sender and receiver): "
      "wrapper %.3f s, direct %.3f s\n",
      wc, dc);
  // Both sides carry the same receiver's cost, which pulls the ratio towards 1: senders at 0.10
  // and 0.08 s with a receiver at 0.05 s give 0.15 / 0.13 = 1.15, not 1.25. The goals are only
  // printed; they don't change the exit code.
  std::printf("ratio wrapper/direct: %.2f (goal: <= 1.20)\n", wc / dc);
  return 0;
}
