// A peer connection on webrtcbin. Publishing: source -> I420 -> VP8 -> RTP and source -> S16
// -> Opus -> RTP into a send-only webrtcbin. Subscribing: a receive-only webrtcbin whose
// decoded video goes to an appsink (frame observers) and, where a display and a window exist,
// to an X11 sink; its audio to PulseAudio when a playout device was chosen.
//
// webrtcbin calls back on its own threads. Events go to the manager's worker through
// hooks.event; frame and packet callbacks run on the streaming threads ("media threads").
// The offer is only made once the video input has carried a buffer (an offer made earlier can
// meet a sink pad without caps, which webrtcbin 1.22 does not survive); the sound's pad has its
// codec fixed ahead, so a sound server's first block is not waited for.
#define GST_USE_UNSTABLE_API 1
#include "gst_peer.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <regex>
#include <thread>

#include "peerconnection/nice_agent.h"
#include "x11_renderer.h"

namespace peerconnection {
namespace {

using Clock = std::chrono::steady_clock;

// The steady clock never steps back when the wall clock is set, so differences between two of
// these values can be used as ages. StopLocked turns such a value back into a Clock::time_point,
// which works because both count from the same clock's epoch.
uint64_t NowMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch())
          .count());
}

void Log(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The environment is looked up on each call, so output depends on the variable merely being set,
// whatever its value. The format attribute on the declaration lets the compiler check the
// arguments against the format.
void Log(const char* fmt, ...) {
  if (!std::getenv("PEERCONNECTION_DEBUG")) return;
  va_list ap;
  va_start(ap, fmt);
  std::fprintf(stderr, "[peerconnection] ");
  std::vfprintf(stderr, fmt, ap);
  std::fprintf(stderr, "\n");
  va_end(ap);
}

// Longest wait of a stop for ICE checks in progress to end.
constexpr int kIceSettleMs = 500;

// Both caps serve twice: as the filter behind the publisher's payloaders and as the codec of the
// subscriber's transceivers. Payload 96 must stay equal to pt=96 on the video payloader and 111 to
// pt=111 on the audio payloader, or the filter no longer matches and the pipeline cannot link.
constexpr const char* kVideoRtpCaps =
    "application/x-rtp,media=video,encoding-name=VP8,payload=96,clock-rate=90000";
constexpr const char* kAudioRtpCaps =
    "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,"
    "encoding-params=(string)2";

// A numeric stats field of any integer or floating type.
bool NumField(const GstStructure* s, const char* name, double* out) {
  // The target is written only when the field exists and has one of the types below. On false it
  // keeps its old value, so State leaves a missing number at the zero it started with.
  const GValue* v = gst_structure_get_value(s, name);
  if (!v) return false;
  switch (G_VALUE_TYPE(v)) {
    case G_TYPE_INT:
      *out = g_value_get_int(v);
      return true;
    case G_TYPE_UINT:
      *out = g_value_get_uint(v);
      return true;
    case G_TYPE_INT64:
      *out = static_cast<double>(g_value_get_int64(v));
      return true;
    case G_TYPE_UINT64:
      *out = static_cast<double>(g_value_get_uint64(v));
      return true;
    case G_TYPE_DOUBLE:
      *out = g_value_get_double(v);
      return true;
    case G_TYPE_FLOAT:
      *out = g_value_get_float(v);
      return true;
    default:
      return false;
  }
}

// Setting an unknown property makes GObject print a warning, and element versions differ in what
// they offer, so the class is asked first. The value travels as a vararg of gboolean, so this fits
// boolean properties only. A null element is accepted.
void SetIfExists(GstElement* e, const char* prop, gboolean value) {
  if (e && g_object_class_find_property(G_OBJECT_GET_CLASS(e), prop))
    g_object_set(e, prop, value, nullptr);
}

// A receiver's delay from its parts, each -1 when not measured: the jitter buffer's hold (ms),
// the decoder's time (us) and the round trip (ms). Not measured (-1) while neither the hold nor
// the decoding has been; half the round trip is added where RTCP gave one.
int ReceiveDelayMs(int holdMs, int decodeUs, int rttMs) {
  if (holdMs < 0 && decodeUs < 0) return -1;
  // Unmeasured parts count as zero and the decoder's time is rounded to the nearest millisecond. A
  // hold of 40 ms, a decode of 2600 us and a round trip of 30 ms give 40 + 3 + 15 = 58; a hold of
  // -1 with a decode of 400 us gives 0, which means measured and below half a millisecond.
  return std::max(holdMs, 0) + (std::max(decodeUs, 0) + 500) / 1000 + (rttMs > 0 ? rttMs / 2 : 0);
}

}  // namespace

namespace {
// Atomic, so CertificateReady can be polled from another thread without waiting on a
// PrepareCertificate that is still running.
std::atomic<bool> g_certificateReady{false};
}

void PrepareCertificate() {
  // Every webrtcbin of the process shares one DTLS certificate, made when the first DTLS
  // element is: making it ahead keeps its cost (seconds on a busy machine) out of the first
  // offer, where it would also hold up a stop of that peer.
  static std::once_flag once;
  // Callers that arrive while the first is still at work block until it is done, and later ones
  // return at once. GStreamer must be initialised before, as the element comes from its registry.
  // The flag is set even when the element cannot be made: it says that the attempt is over.
  std::call_once(once, [] {
    if (GstElement* dec = gst_element_factory_make("dtlsdec", nullptr)) gst_object_unref(dec);
    g_certificateReady = true;
  });
}

bool CertificateReady() { return g_certificateReady; }

bool InitGstreamer() {
  // The static local runs the check once, with concurrent first callers waiting for it, and the
  // result then holds for the whole process: a plugin installed later is not noticed.
  static const bool ok = [] {
    if (!gst_init_check(nullptr, nullptr, nullptr)) return false;

    // Checking the factories ahead turns a missing plugin into a plain false from Start. The
    // elements for real devices (v4l2src, pulsesrc, pulsesink) are not listed, since a peer names
    // them only when a device was chosen.
    for (const char* f : {"webrtcbin", "vp8enc", "vp8dec", "rtpvp8pay", "rtpvp8depay", "opusenc",
                          "opusdec", "rtpopuspay", "rtpopusdepay", "videotestsrc", "audiotestsrc",
                          "appsrc", "appsink", "videoconvert"}) {
      GstElementFactory* fac = gst_element_factory_find(f);
      if (!fac) return false;
      gst_object_unref(fac);
    }
    return true;
  }();
  return ok;
}

// Shared by three kinds of threads: callers of Peer's methods, which mostly hold life_,
// webrtcbin's own threads and the streaming threads. What crosses between them without a lock is
// atomic. Pad probes, signals and appsink callbacks carry a raw pointer to this object, so the
// pipeline has to be stopped before it is destroyed.
struct Peer::Impl {
  Peer* owner;
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstElement* appsrc = nullptr;
  GstElement* audioVolume = nullptr;      // local mute (publish) or remote mute (subscribe)
  std::unique_ptr<X11Renderer> renderer;  // made before the pipeline runs, freed after it stops
  std::atomic<bool> videoMuted{false};
  // Set once by StopLocked and not cleared again, so a stopped peer cannot be restarted. Callbacks
  // still under way test it to stay quiet.
  std::atomic<bool> stopped{false};
  // Inputs whose first RTP buffer has left the payloader; OnRtpOut compares it with the number the
  // start waits for.
  std::atomic<int> inputsFlowing{0};
  std::atomic<bool> started{false};      // 4113 or 4114 sent
  std::atomic<bool> answered{false};     // remote description given
  std::atomic<uint64_t> lastHeardMs{0};  // last RTP or RTCP from the remote side
  std::atomic<bool> pathFailed{false};   // ICE failed, or an error after the start
  std::atomic<bool> lostReported{false};
  std::atomic<uint64_t> answeredAtMs{0};
  // Captured frames and sound blocks of a publisher. The counts number the records given to the
  // frame observer, and the video count also feeds the frame rate in State.
  std::atomic<uint32_t> videoFrames{0}, audioFrames{0};
  std::atomic<uint32_t> decodedFrames{0};
  std::atomic<int> recvWidth{0}, recvHeight{0};
  // Counts outgoing video packets only while packets are being dropped on purpose; see OnRtpOut.
  std::atomic<uint32_t> sentSeq{0};
  // Taken by Observe from the packets themselves, 0 until the first one. State needs them to tell
  // which stats entry belongs to which medium.
  std::atomic<uint32_t> audioSsrc{0}, videoSsrc{0};

  // Frame rate over the last state interval.
  uint32_t lastVideoFrames = 0, lastDecoded = 0;
  // Start of the current measuring window, 0 before the first State call. This group is not atomic
  // because State alone uses it, under life_.
  uint64_t lastRateMs = 0;
  int lastFps = 0;

  explicit Impl(Peer* o) : owner(o) {}

  const PeerConfig& cfg() const { return owner->config_; }
  const PeerHooks& hooks() const { return owner->hooks_; }

  void Event(int code, std::shared_ptr<void> record) {
    // Once a stop has begun nothing more is reported. The shared_ptr<void> keeps the deleter of
    // the record's real type, so the receiver can drop it without knowing that type.
    if (!stopped) hooks().event(code, std::move(record));
  }
  void PeerEvent(int code) {
    auto rec = std::make_shared<TWebrtc_PeerEvent>(TWebrtc_PeerEvent{cfg().peerId, 0});
    Event(code, rec);
  }
  void StartResult(bool ok) {
    // Flowing media, a pipeline error and the timeout can each try to decide the start, from
    // different threads. The exchange lets the first one win, so a peer sends one start event at
    // most, and an error after a good start does not send a second.
    if (!started.exchange(true))
      PeerEvent(ok ? WEBRTC_EVENT_PEER_STARTED : WEBRTC_EVENT_PEER_START_FAILED);
  }

  // The names given here (vsrc, cam, vq, venc, vpay, mic, avol, acaps, apay, w) are the handles by
  // which BuildPublisher finds the elements, so both have to change together. Device names are not
  // put into the text but set as properties afterwards, so they need no quoting for the parser.
  std::string PublishDescription(bool preview) const {
    const PeerConfig& c = cfg();
    char caps[160];
    snprintf(caps, sizeof caps, "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1",
             c.width, c.height, c.fps);
    std::string video;
    if (c.customCapture)
      video =
          std::string("appsrc name=vsrc is-live=true format=time do-timestamp=true caps=") + caps;
    else if (!c.camera.empty())
      video = std::string("v4l2src name=cam ! videoconvert ! videoscale ! videorate ! ") + caps;
    else
      video = std::string("videotestsrc is-live=true pattern=ball motion=sweep ! ") + caps;
    // A tenth of a bit per pixel, with a floor for small pictures. 640x480 at 30 gives 921600
    // bit/s; 160x120 at 15 would give 28800 and is raised to 150000.
    const long bitrate = std::max<long>(150000, static_cast<long>(c.width) * c.height * c.fps / 10);
    // The local preview, where the publisher's window exists.
    if (preview) video += " ! tee name=vt vt. ! " + RendererBranch("preview") + " vt.";
    char enc[512];
    // The short leaky queue throws away the oldest pictures when the encoder falls behind, so
    // delay does not build up. deadline=1 asks vp8enc for its real-time speed, and an mtu of 1200
    // leaves room for the outer headers within common path limits.
    snprintf(enc, sizeof enc,
             " ! queue name=vq max-size-buffers=3 leaky=downstream ! "
             "vp8enc name=venc deadline=1 cpu-used=8 keyframe-max-dist=300 target-bitrate=%ld "
             "error-resilient=partitions ! rtpvp8pay name=vpay pt=96 picture-id-mode=15-bit "
             "mtu=1200 ! %s ! webrtcbin name=w bundle-policy=max-bundle latency=100 ",
             bitrate, kVideoRtpCaps);
    std::string audio =
        c.mic.empty()
            ? "audiotestsrc is-live=true wave=sine freq=440 volume=0.3 samplesperbuffer=960"
            : "pulsesrc name=mic provide-clock=false slave-method=re-timestamp";
    // The sender takes nothing until the peers have agreed on the session; the queue before the
    // encoder then drops its oldest sound so the capture (and its frame callbacks) goes on.
    audio +=
        " ! audioconvert ! audioresample ! volume name=avol ! audioconvert ! "
        "capsfilter name=acaps caps=audio/x-raw,format=S16LE,rate=48000,channels=1 ! "
        "queue leaky=downstream ! "
        "opusenc bitrate=32000 ! rtpopuspay name=apay pt=111 mtu=1200 ! ";
    audio += kAudioRtpCaps;
    // Refers to the webrtcbin that ends the video part, so both media enter the same element and,
    // with max-bundle, share one transport.
    audio += " ! w.";
    return video + enc + audio;
  }

  bool BuildPublisher() {
    GError* err = nullptr;
    // Opened before the description is written: a null renderer means no preview branch, and
    // RendererBranch reads the window's size from it.
    renderer = X11Renderer::Open(cfg().renderWindow);
    pipeline = gst_parse_launch(PublishDescription(renderer != nullptr).c_str(), &err);
    if (!pipeline) {
      Log("publish pipeline: %s", err ? err->message : "?");
      g_clear_error(&err);
      return false;
    }
    g_clear_error(&err);
    // The system clock paces the live sources: a sound server that hands out sound in large
    // blocks would otherwise move the clock in jumps, the camera's pictures would come in bursts
    // and the leaky queue before the encoder would keep only a few of each burst. The sound is
    // stamped by that clock as it arrives (slaving to it stalls such a source after one block).
    GstClock* clock = gst_system_clock_obtain();
    gst_pipeline_use_clock(GST_PIPELINE(pipeline), clock);
    gst_object_unref(clock);
    // gst_bin_get_by_name returns a new reference. The ones kept in webrtc, appsrc and audioVolume
    // are released in StopLocked; short-lived lookups such as cam and mic release theirs on the
    // spot. vsrc exists only with custom capture, so appsrc stays null otherwise and
    // PushVideoFrame refuses.
    webrtc = gst_bin_get_by_name(GST_BIN(pipeline), "w");
    appsrc = gst_bin_get_by_name(GST_BIN(pipeline), "vsrc");
    if (appsrc && g_object_class_find_property(G_OBJECT_GET_CLASS(appsrc), "leaky-type")) {
      // A host pushing faster than the encoder keeps only the newest frames.
      g_object_set(appsrc, "max-buffers", static_cast<guint64>(3), nullptr);
      gst_util_set_object_arg(G_OBJECT(appsrc), "leaky-type", "downstream");
    }
    audioVolume = gst_bin_get_by_name(GST_BIN(pipeline), "avol");
    if (GstElement* cam = gst_bin_get_by_name(GST_BIN(pipeline), "cam")) {
      g_object_set(cam, "device", cfg().camera.c_str(), nullptr);
      gst_object_unref(cam);
    }
    ConnectRenderer(GST_BIN(pipeline), "preview");
    if (GstElement* mic = gst_bin_get_by_name(GST_BIN(pipeline), "mic")) {
      g_object_set(mic, "device", cfg().mic.c_str(), nullptr);
      gst_object_unref(mic);
    }
    // Captured frames (and the video mute) before the encoder.
    AddProbe("vq", "sink", &Impl::OnCaptureVideo, GST_PAD_PROBE_TYPE_BUFFER);
    // Placed behind the caps filter, where the sound is known to be mono S16LE at 48 kHz;
    // OnCaptureAudio reads the bytes as such without looking at the caps. It also lies behind the
    // volume element and ahead of the leaky queue, so blocks dropped there have still been
    // reported.
    AddProbe("acaps", "src", &Impl::OnCaptureAudio, GST_PAD_PROBE_TYPE_BUFFER);
    // Encoded frames handed to the sender.
    AddProbe("venc", "src", &Impl::OnSendVideo, GST_PAD_PROBE_TYPE_BUFFER);
    AddProbe("apay", "sink", &Impl::OnSendAudio, GST_PAD_PROBE_TYPE_BUFFER);
    // RTP leaving the payloaders.
    AddProbe(
        "vpay", "src", &Impl::OnRtpOutVideo,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST));
    AddProbe(
        "apay", "src", &Impl::OnRtpOutAudio,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST));
    // PinSinkCodecs walks this element's pads, so it cannot run without it. What has been built up
    // to here is released by Start, which calls StopLocked on false.
    if (!webrtc) return false;
    PinSinkCodecs();
    return true;
  }

  // Each sink pad's transceiver is given the fixed caps of what feeds it, so an offer can be
  // made before a slow input (a sound server handing out its first block late) has carried a
  // buffer: the start waits for the camera only.
  void PinSinkCodecs() {
    GstIterator* it = gst_element_iterate_sink_pads(webrtc);
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
      GstPad* pad = GST_PAD(g_value_get_object(&item));
      GstCaps* caps = gst_pad_peer_query_caps(pad, nullptr);
      GstWebRTCRTPTransceiver* t = nullptr;
      if (g_object_class_find_property(G_OBJECT_GET_CLASS(pad), "transceiver"))
        g_object_get(pad, "transceiver", &t, nullptr);
      // Caps that still leave a choice cannot name one codec, so such a pad is left alone. If that
      // happens to the audio pad, pinnedAudio stays false and the start waits for both inputs.
      if (t && caps && gst_caps_is_fixed(caps)) {
        g_object_set(t, "codec-preferences", caps, nullptr);
        const char* media = gst_structure_get_string(gst_caps_get_structure(caps, 0), "media");
        if (!g_strcmp0(media, "audio")) pinnedAudio = true;
      }
      if (t) gst_object_unref(t);
      if (caps) gst_caps_unref(caps);
      g_value_reset(&item);
    }
    g_value_unset(&item);
    gst_iterator_free(it);
  }
  // Written before the pipeline runs and constant afterwards, so the streaming threads read it
  // without a lock.
  bool pinnedAudio = false;

  // Builds only the receiving element. The decoding branches do not exist yet: OnPadAdded makes
  // one for each usable stream when webrtcbin exposes its pad.
  bool BuildSubscriber() {
    pipeline = gst_pipeline_new(nullptr);
    webrtc = gst_element_factory_make("webrtcbin", "w");
    if (!webrtc) return false;
    g_object_set(webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 100,
                 nullptr);
    gst_bin_add(GST_BIN(pipeline), webrtc);
    // The bin took over the floating reference when the element was added. This second one belongs
    // to the webrtc member, so StopLocked can release it just as it does the publisher's.
    gst_object_ref(webrtc);
    for (const char* caps : {kAudioRtpCaps, kVideoRtpCaps}) {
      GstCaps* c = gst_caps_from_string(caps);
      GstWebRTCRTPTransceiver* t = nullptr;
      // A receiver has no input pads from which webrtcbin could derive media lines, so the
      // transceivers are added by hand, audio first. Without them CreateOffer finds none and
      // returns false. The returned transceiver is a reference of ours and is given back.
      g_signal_emit_by_name(webrtc, "add-transceiver",
                            GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, c, &t);
      gst_caps_unref(c);
      if (t) gst_object_unref(t);
    }
    g_signal_connect(webrtc, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer u) {
                       static_cast<Impl*>(u)->OnPadAdded(pad);
                     }),
                     this);
    // The signal sits on an inner element of webrtcbin, found by its name. It is connected before
    // the pipeline plays, so each jitter buffer is seen from its first packet.
    if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin")) {
      g_signal_connect(rtpbin, "new-jitterbuffer",
                       G_CALLBACK(+[](GstElement*, GstElement* jb, guint, guint, gpointer u) {
                         static_cast<Impl*>(u)->WatchJitterBuffer(jb);
                       }),
                       this);
      gst_object_unref(rtpbin);
    }
    return true;
  }

  // The receive side's own delay: how long each packet waits in the jitter buffer (arrival at
  // its input to leaving it), smoothed per medium. Set once measured, -1 before.
  struct HoldTimes {
    // The table is indexed by the key modulo its size and a newer packet simply takes the slot.
    // Within one SSRC, 1024 successive sequence numbers differ in their low ten bits and so spread
    // over the slots. A packet whose entry was overwritten, or that was lost, just gives no
    // measurement.
    static constexpr int kSlots = 1024;
    std::mutex m;
    uint64_t arrivedMs[kSlots] = {};
    uint32_t key[kSlots] = {};  // SSRC mixed with the sequence number; 0 = empty
  };
  std::atomic<int> holdMs[2] = {-1, -1};  // audio, video
  static uint32_t HoldKey(GstBuffer* b, uint32_t* ssrc) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // 0 tells the caller to skip a buffer that is not readable as RTP.
    if (!gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return 0;
    *ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    // The multiplication spreads the SSRC over all bits, so equal sequence numbers of different
    // streams get different keys as a rule.
    const uint32_t k = (*ssrc * 2654435761u) ^ gst_rtp_buffer_get_seq(&rtp);
    gst_rtp_buffer_unmap(&rtp);
    // A real key of 0 would look like an empty slot, so it becomes 1.
    return k ? k : 1;
  }
  void WatchJitterBuffer(GstElement* jb) {
    // The two probes of one jitter buffer share this table. Each holds it through its own Ctx,
    // which is deleted with the probe, so the table lives until the last of them is gone.
    auto times = std::make_shared<HoldTimes>();
    struct Ctx {
      Impl* self;
      std::shared_ptr<HoldTimes> times;
      bool in;
    };
    const auto type =
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST);
    for (bool in : {true, false}) {
      GstPad* pad = gst_element_get_static_pad(jb, in ? "sink" : "src");
      if (!pad) continue;
      gst_pad_add_probe(
          pad, type,
          [](GstPad*, GstPadProbeInfo* info, gpointer u) {
            auto* c = static_cast<Ctx*>(u);
            const uint64_t now = NowMs();
            ForEachBuffer(info, [&](GstBuffer* b) {
              uint32_t ssrc = 0;
              const uint32_t k = HoldKey(b, &ssrc);
              if (!k) return;
              HoldTimes& t = *c->times;
              // Packets enter and leave the jitter buffer on different threads, so each look at
              // the table is locked.
              std::lock_guard<std::mutex> g(t.m);
              const int slot = static_cast<int>(k % HoldTimes::kSlots);
              if (c->in) {
                t.key[slot] = k;
                t.arrivedMs[slot] = now;
              } else if (t.key[slot] == k) {
                // Emptied on the way out, so the same key leaving twice is not measured twice.
                t.key[slot] = 0;
                const int held = static_cast<int>(now - t.arrivedMs[slot]);
                std::atomic<int>& avg = c->self->holdMs[ssrc == c->self->videoSsrc ? 1 : 0];
                const int old = avg.load();
                // Each new value weighs one eighth, and the first is taken as it is. An average of
                // 40 ms and a hold of 80 ms give (280 + 80) / 8 = 45.
                avg = old < 0 ? held : (old * 7 + held) / 8;
              }
            });
            return GST_PAD_PROBE_OK;
          },
          new Ctx{this, times, in}, [](gpointer u) { delete static_cast<Ctx*>(u); });
      gst_object_unref(pad);
    }
  }

  // Decode time, smoothed per medium in microseconds, -1 before the first: the decoders decode
  // in the thread that hands them the input, so a decoded buffer leaves during the call that
  // brought its input, and the time between the two is the decoder's.
  std::atomic<int> decodeUs[2] = {-1, -1};  // audio, video
  // Time of the input that has not yet produced output, by medium; 0 means none is pending.
  std::atomic<uint64_t> decodeInUs[2] = {0, 0};
  static uint64_t NowUs() {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now().time_since_epoch())
            .count());
  }
  // Both receive branches call their decoder "dec", so one routine serves both. The input probe
  // stores a time and the first output takes it away with exchange(0), so further output of the
  // same input is not counted. Input that yields nothing is simply overwritten by the next.
  void WatchDecoder(GstElement* bin, bool video) {
    GstElement* dec = gst_bin_get_by_name(GST_BIN(bin), "dec");
    if (!dec) return;
    struct Ctx {
      Impl* self;
      int medium;
      bool in;
    };
    for (bool in : {true, false}) {
      GstPad* pad = gst_element_get_static_pad(dec, in ? "sink" : "src");
      if (!pad) continue;
      gst_pad_add_probe(
          pad,
          static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
          [](GstPad*, GstPadProbeInfo*, gpointer u) {
            auto* c = static_cast<Ctx*>(u);
            const uint64_t now = NowUs();
            if (c->in) {
              c->self->decodeInUs[c->medium] = now;
            } else if (const uint64_t since = c->self->decodeInUs[c->medium].exchange(0)) {
              // Capped at ten seconds (10,000,000 us) so the difference fits an int, and the
              // weighted sum below stays within range as well.
              const int took = static_cast<int>(std::min<uint64_t>(now - since, 10000000));
              std::atomic<int>& avg = c->self->decodeUs[c->medium];
              const int old = avg.load();
              avg = old < 0 ? took : (old * 7 + took) / 8;
            }
            return GST_PAD_PROBE_OK;
          },
          new Ctx{this, video ? 1 : 0, in}, [](gpointer u) { delete static_cast<Ctx*>(u); });
      gst_object_unref(pad);
    }
    gst_object_unref(dec);
  }

  using ProbeFn = GstPadProbeReturn (Impl::*)(GstPad*, GstPadProbeInfo*);
  struct ProbeCtx {
    Impl* self;
    ProbeFn fn;
  };
  // GStreamer takes a plain C function, so the context carries the object and the member function
  // to call. AddPadProbe hands the context to the probe, whose destroy function frees it.
  static GstPadProbeReturn ProbeTrampoline(GstPad* pad, GstPadProbeInfo* info, gpointer u) {
    auto* c = static_cast<ProbeCtx*>(u);
    return (c->self->*(c->fn))(pad, info);
  }
  void AddPadProbe(GstPad* pad, ProbeFn fn, GstPadProbeType type) {
    gst_pad_add_probe(pad, type, ProbeTrampoline, new ProbeCtx{this, fn},
                      [](gpointer p) { delete static_cast<ProbeCtx*>(p); });
  }
  void AddProbe(const char* element, const char* pad, ProbeFn fn, GstPadProbeType type) {
    // An unknown element or pad adds no probe and reports nothing, so a renamed element in
    // PublishDescription silently loses its counting, its observers or the start signal.
    GstElement* e = gst_bin_get_by_name(GST_BIN(pipeline), element);
    if (!e) return;
    if (GstPad* p = gst_element_get_static_pad(e, pad)) {
      AddPadProbe(p, fn, type);
      gst_object_unref(p);
    }
    gst_object_unref(e);
  }

  // -- publishing side ------------------------------------------------------------------
  static GstPadProbeReturn BlackOut(GstPad* pad, GstPadProbeInfo* info) {
    // The plane layout comes from the pad's caps. Where it is unknown, or the buffer cannot be
    // mapped below, the frame is dropped: passing it on would show the real picture of a muted
    // camera.
    GstCaps* caps = gst_pad_get_current_caps(pad);
    GstVideoInfo vi;
    const bool known = caps && gst_video_info_from_caps(&vi, caps);
    if (caps) gst_caps_unref(caps);
    if (!known) return GST_PAD_PROBE_DROP;
    // The buffer may be shared with the preview branch, so it must be ours before it is painted.
    // gst_buffer_make_writable consumes the old reference and may return a copy, so the result has
    // to be stored back in the probe info for the pipeline to carry on with it.
    GstBuffer* buf = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = buf;
    GstVideoFrame frame;
    if (!gst_video_frame_map(&frame, &vi, buf, GST_MAP_WRITE)) return GST_PAD_PROBE_DROP;
    for (guint p = 0; p < GST_VIDEO_FRAME_N_PLANES(&frame); ++p) {
      auto* data = static_cast<uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&frame, p));
      const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&frame, p);
      const int rows = GST_VIDEO_FRAME_COMP_HEIGHT(&frame, p);
      // 16 for luma and 128 for both chroma planes is black in limited-range video; zeros in all
      // planes would come out green. Whole strides are filled, padding included.
      std::memset(data, p == 0 ? 16 : 128, static_cast<size_t>(stride) * rows);
    }
    gst_video_frame_unmap(&frame);
    return GST_PAD_PROBE_OK;
  }
  GstPadProbeReturn OnCaptureVideo(GstPad* pad, GstPadProbeInfo* info) {
    // Muted video goes on as black pictures: a publisher without media cannot start, and a
    // subscriber keeps its decoder running.
    if (videoMuted) return BlackOut(pad, info);
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    // Muted frames have returned above, so they are neither numbered nor shown to the observer,
    // and the sent frame rate falls to 0 while the video is muted.
    uint32_t n = ++videoFrames;
    if (CWebrtc_FrameObserver* o = hooks().frames()) {
      TWebrtc_VideoFrame v{};
      v.word[0] = static_cast<int32_t>(n);
      v.word[1] = cfg().width;
      v.word[4] = cfg().height;
      v.word[5] = cfg().width;  // luma stride
      // The buffer's timestamp in whole milliseconds, 0 where it has none.
      v.word[6] = static_cast<int32_t>(
          GST_BUFFER_PTS_IS_VALID(buf) ? GST_BUFFER_PTS(buf) / GST_MSECOND : 0);
      o->localCaptureVideoFrame(&v, static_cast<int>(gst_buffer_get_size(buf)));
    }
    return GST_PAD_PROBE_OK;
  }
  GstPadProbeReturn OnCaptureAudio(GstPad*, GstPadProbeInfo* info) {
    GstBuffer* buf = GST_PAD_PROBE_INFO_BUFFER(info);
    uint32_t n = ++audioFrames;
    CWebrtc_FrameObserver* o = hooks().frames();
    if (!o) return GST_PAD_PROBE_OK;
    GstMapInfo m;
    int peak = 0;
    size_t bytes = gst_buffer_get_size(buf);
    if (gst_buffer_map(buf, &m, GST_MAP_READ)) {
      const int16_t* s = reinterpret_cast<const int16_t*>(m.data);
      // Samples are widened to int before abs, since 32768, the magnitude of the lowest 16-bit
      // value, does not fit an int16_t. If the buffer could not be mapped the peak stays 0.
      for (size_t i = 0; i < m.size / 2; ++i)
        peak = std::max(peak, std::abs(static_cast<int>(s[i])));
      gst_buffer_unmap(buf, &m);
    }
    bool muted = false;
    // Read without volumeMutex_, which holds for a publisher: the pointer is set before its
    // pipeline runs and cleared only after the pipeline has stopped.
    if (audioVolume) {
      gboolean mu = FALSE;
      g_object_get(audioVolume, "mute", &mu, nullptr);
      muted = mu;
    }
    TWebrtc_AudioFrame a{};
    a.word[0] = static_cast<int32_t>(n);
    a.word[1] = 48000;
    a.word[2] = 1;
    // Samples, at two bytes each on one channel: 1920 bytes are 960 samples, or 20 ms.
    a.word[3] = static_cast<int32_t>(bytes / 2);
    // A peak of 16384 gives 50 and one of 32768 gives 100.
    a.word[7] = muted ? 0 : peak * 100 / 32768;  // level, 0 to 100
    o->localCaptureAudioFrame(&a, static_cast<int>(bytes));
    return GST_PAD_PROBE_OK;
  }
  GstPadProbeReturn OnSendVideo(GstPad*, GstPadProbeInfo*) {
    if (CWebrtc_FrameObserver* o = hooks().frames()) o->localSendFrame(WEBRTC_MEDIA_VIDEO, 0, 0);
    return GST_PAD_PROBE_OK;
  }
  GstPadProbeReturn OnSendAudio(GstPad*, GstPadProbeInfo*) {
    if (CWebrtc_FrameObserver* o = hooks().frames()) o->localSendFrame(WEBRTC_MEDIA_AUDIO, 0, 0);
    return GST_PAD_PROBE_OK;
  }
  GstPadProbeReturn OnRtpOut(GstPadProbeInfo* info, bool video) {
    const int n = video && hooks().dropEveryNth ? hooks().dropEveryNth() : 0;
    // With n = 10 the packets numbered 10, 20, 30 and so on are dropped. The test of n comes
    // first, so the counter stands still while dropping is off, and audio, whose n is 0, does not
    // advance it.
    auto dropped = [&] { return n > 0 && ++sentSeq % static_cast<uint32_t>(n) == 0; };
    auto seen = [&](GstBuffer* b) {
      (video ? owner->videoPackets_ : owner->audioPackets_)++;
      Observe(b, video, true);
    };
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      // The sequence number was already assigned by the payloader, so the far side sees a gap and
      // counts a loss. Dropped packets are left out of the packet count and do not reach the taps.
      if (dropped()) return GST_PAD_PROBE_DROP;
      seen(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      if (n > 0) {
        // Other holders may share the list, so it is made writable before removal. That can yield
        // a new list, which must replace the old one in the probe info or the removed packets
        // would still be sent.
        l = gst_buffer_list_make_writable(l);
        GST_PAD_PROBE_INFO_DATA(info) = l;
        // The index moves on only when nothing was removed, as a removal brings the next packet to
        // the same place.
        for (guint i = 0; i < gst_buffer_list_length(l);) {
          if (dropped())
            gst_buffer_list_remove(l, i, 1);
          else
            ++i;
        }
      }
      for (guint i = 0; i < gst_buffer_list_length(l); ++i) seen(gst_buffer_list_get(l, i));
    }
    if (!started) {
      // First buffer of this input: webrtcbin has its caps now.
      std::atomic<bool>& flowing = video ? videoFlowing_ : audioFlowing_;
      const int needed = pinnedAudio ? 1 : 2;
      // The exchange lets each input count once, however many buffers follow. With audio pinned
      // the first video packet gives 1 == 1 and starts the peer; without it the first medium gives
      // 1 of 2 and the second completes the start. The last test comes last because it also
      // increments.
      if (!flowing.exchange(true) && (video || !pinnedAudio) && ++inputsFlowing == needed)
        StartResult(true);
    }
    return GST_PAD_PROBE_OK;
  }
  std::atomic<bool> videoFlowing_{false}, audioFlowing_{false};
  GstPadProbeReturn OnRtpOutVideo(GstPad*, GstPadProbeInfo* i) { return OnRtpOut(i, true); }
  GstPadProbeReturn OnRtpOutAudio(GstPad*, GstPadProbeInfo* i) { return OnRtpOut(i, false); }

  // A pad delivers either single buffers or whole lists, and probes asked for both have to handle
  // both. The buffers are only borrowed: the function may read them but must not release them.
  template <typename F>
  static void ForEachBuffer(GstPadProbeInfo* info, F&& f) {
    if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
      f(GST_PAD_PROBE_INFO_BUFFER(info));
    } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
      GstBufferList* l = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
      for (guint i = 0; i < gst_buffer_list_length(l); ++i) f(gst_buffer_list_get(l, i));
    }
  }

  // RTP to the taps; received packets also to the frame observer.
  void Observe(GstBuffer* b, bool video, bool outgoing) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    // A buffer that does not parse as RTP is passed over without a report. Its transport is not
    // affected, as this function only reads.
    if (!gst_rtp_buffer_map(b, GST_MAP_READ, &rtp)) return;
    TWebrtc_RtpHeader h{};
    h.marker = gst_rtp_buffer_get_marker(&rtp);
    h.payloadType = gst_rtp_buffer_get_payload_type(&rtp);
    h.sequenceNumber = gst_rtp_buffer_get_seq(&rtp);
    h.timestamp = gst_rtp_buffer_get_timestamp(&rtp);
    h.ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    // RTP's CSRC count has four bits, so 15 is its upper limit; the clamp bounds the loop that
    // fills the array.
    h.numCSRCs = std::min<uint8_t>(gst_rtp_buffer_get_csrc_count(&rtp), 15);
    for (int i = 0; i < h.numCSRCs; ++i) h.csrc[i] = gst_rtp_buffer_get_csrc(&rtp, i);
    h.headerLength = static_cast<int32_t>(gst_rtp_buffer_get_header_len(&rtp));
    const int kind = video ? WEBRTC_MEDIA_VIDEO : WEBRTC_MEDIA_AUDIO;
    const int payloadLen = static_cast<int>(gst_rtp_buffer_get_payload_len(&rtp));
    (video ? videoSsrc : audioSsrc) = h.ssrc;
    if (hooks().packet)
      hooks().packet({cfg().peerId, outgoing, kind, h.sequenceNumber, h.timestamp, h.ssrc,
                      h.payloadType, payloadLen});
    // The header record lives on this stack frame and the payload pointer is valid only until the
    // unmap below, so an observer that wants to keep either has to copy it during the call.
    if (!outgoing)
      if (CWebrtc_FrameObserver* o = hooks().frames())
        o->onRtpReceiverPacket(kind, reinterpret_cast<const uint8_t*>(&h),
                               static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp)),
                               payloadLen, cfg().peerId, 0);
    gst_rtp_buffer_unmap(&rtp);
  }

  // -- subscribing side -----------------------------------------------------------------
  void OnPadAdded(GstPad* pad) {
    // webrtcbin announces its input pads with this signal too; only outputs carry received media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || stopped) return;
    GstCaps* caps = gst_pad_get_current_caps(pad);
    // The pad may not have negotiated caps yet when it is announced. The query then tells what it
    // can deliver.
    if (!caps) caps = gst_pad_query_caps(pad, nullptr);
    const GstStructure* st = gst_caps_get_structure(caps, 0);
    const char* enc = gst_structure_get_string(st, "encoding-name");
    const bool video = !g_strcmp0(gst_structure_get_string(st, "media"), "video");
    std::string desc;
    if (video && !g_strcmp0(enc, "VP8")) {
      // sync=false hands pictures over as they are decoded, without waiting for the clock.
      // async=false keeps a sink that joins a running pipeline from holding it back until its
      // first buffer, and drop=true lets a slow consumer lose old pictures and not block the
      // decoder.
      desc =
          "queue ! rtpvp8depay name=depay ! vp8dec name=dec ! videoconvert ! "
          "video/x-raw,format=I420 ! tee name=t ! queue ! appsink name=sink sync=false "
          "async=false max-buffers=2 drop=true";
    } else if (!video && !g_strcmp0(enc, "OPUS")) {
      desc =
          "queue ! rtpopusdepay ! opusdec name=dec ! audioconvert ! audioresample ! volume "
          "name=rvol ! ";
      // Without a speaker the sound is still decoded and then discarded, so the decode time in
      // State is measured in that case too.
      desc += cfg().speaker.empty() ? "fakesink sync=false async=false"
                                    : "pulsesink name=spk async=false";
    } else {
      // A stream of another codec stays unlinked and gets no probes, so it is neither counted nor
      // observed.
      gst_caps_unref(caps);
      return;
    }
    gst_caps_unref(caps);
    AddPadProbe(
        pad, video ? &Impl::OnRtpInVideo : &Impl::OnRtpInAudio,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST));
    GError* err = nullptr;
    // TRUE turns the unlinked input of the first queue into the bin's own pad named "sink", which
    // is what the link at the end of this function looks up.
    GstElement* bin = gst_parse_bin_from_description(desc.c_str(), TRUE, &err);
    g_clear_error(&err);
    if (!bin) return;
    WatchDecoder(bin, video);
    if (video) {
      GstElement* depay = gst_bin_get_by_name(GST_BIN(bin), "depay");
      // A subscriber that joins late asks the publisher for a key frame.
      SetIfExists(depay, "request-keyframe", TRUE);
      SetIfExists(depay, "wait-for-keyframe", TRUE);
      if (depay) gst_object_unref(depay);
      GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "sink");
      GstAppSinkCallbacks cb{};
      cb.new_sample = [](GstAppSink* s, gpointer u) { return static_cast<Impl*>(u)->OnDecoded(s); };
      gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, this, nullptr);
      gst_object_unref(sink);
      // Opened only when video really arrives. The branch is added while the bin is still outside
      // the pipeline, so one state change later brings up both together.
      if (!renderer) renderer = X11Renderer::Open(cfg().renderWindow);
      if (renderer) AddRenderer(bin);
    } else {
      GstElement* vol = gst_bin_get_by_name(GST_BIN(bin), "rvol");
      {
        // MuteAudio can be called before the audio pad exists or while this thread is creating it.
        // Under the lock, either it finds the element and sets it, or it leaves the wish in
        // remoteAudioMuted_ and it is applied here. The element's reference passes to audioVolume.
        std::lock_guard<std::mutex> g(volumeMutex_);
        audioVolume = vol;
        if (remoteAudioMuted_) g_object_set(vol, "mute", TRUE, nullptr);
      }
      if (GstElement* spk = gst_bin_get_by_name(GST_BIN(bin), "spk")) {
        g_object_set(spk, "device", cfg().speaker.c_str(), nullptr);
        gst_object_unref(spk);
      }
    }
    // The order matters: the bin joins the pipeline, is brought to its state, and only then gets
    // data. Linked first, its pads would still be inactive and would refuse the first packets.
    gst_bin_add(GST_BIN(pipeline), bin);
    gst_element_sync_state_with_parent(bin);
    GstPad* sinkpad = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, sinkpad);
    gst_object_unref(sinkpad);
  }
  // Guards audioVolume and remoteAudioMuted_ between OnPadAdded on webrtcbin's thread and
  // MuteAudio and StopLocked on a caller's. Where life_ is needed too, it is taken first.
  std::mutex volumeMutex_;
  bool remoteAudioMuted_ = false;
  // Guards mids_, the media ids by line index, written when the offer is made and read for each
  // candidate.
  std::mutex midMutex_;
  std::vector<std::string> mids_;

  // A branch that scales to the window and hands BGRx frames to the renderer.
  std::string RendererBranch(const char* name) const {
    char b[256];
    // Needs an open renderer. Scaling is left to the pipeline, so Draw receives pictures of the
    // window's size, and the fixed aspect ratio keeps the scaler from negotiating non-square
    // pixels. One waiting picture is enough, as an older one is no longer worth showing.
    snprintf(b, sizeof b,
             "queue leaky=downstream max-size-buffers=2 ! videoconvert ! videoscale ! "
             "video/x-raw,format=BGRx,width=%d,height=%d,pixel-aspect-ratio=1/1 ! "
             "appsink name=%s sync=false async=false max-buffers=1 drop=true",
             renderer->width(), renderer->height(), name);
    return b;
  }
  void ConnectRenderer(GstBin* bin, const char* name) {
    GstElement* sink = gst_bin_get_by_name(bin, name);
    if (!sink) return;
    GstAppSinkCallbacks cb{};
    cb.new_sample = [](GstAppSink* s, gpointer u) -> GstFlowReturn {
      auto* self = static_cast<Impl*>(u);
      GstSample* sample = gst_app_sink_pull_sample(s);
      // No sample comes when the stream has ended or the sink is being stopped.
      if (!sample) return GST_FLOW_EOS;
      GstVideoInfo vi;
      GstVideoFrame f;
      // Draw gets only a pointer and a stride, so a frame of any other size must not reach it.
      // While the video is muted nothing is drawn and the last picture stays; the preview taps the
      // stream ahead of the blackening, so without this test it would go on showing the camera.
      if (!self->videoMuted && gst_video_info_from_caps(&vi, gst_sample_get_caps(sample)) &&
          GST_VIDEO_INFO_WIDTH(&vi) == self->renderer->width() &&
          GST_VIDEO_INFO_HEIGHT(&vi) == self->renderer->height() &&
          gst_video_frame_map(&f, &vi, gst_sample_get_buffer(sample), GST_MAP_READ)) {
        self->renderer->Draw(static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, 0)),
                             GST_VIDEO_FRAME_PLANE_STRIDE(&f, 0));
        gst_video_frame_unmap(&f);
      }
      gst_sample_unref(sample);
      return GST_FLOW_OK;
    };
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &cb, this, nullptr);
    gst_object_unref(sink);
  }
  void AddRenderer(GstElement* bin) {
    GError* err = nullptr;
    GstElement* branch =
        gst_parse_bin_from_description(RendererBranch("render").c_str(), TRUE, &err);
    g_clear_error(&err);
    if (!branch) return;
    // Both ends of a link must sit in the same bin, so the branch is added first. Linking to the
    // tee then requests a new output pad from it.
    gst_bin_add(GST_BIN(bin), branch);
    ConnectRenderer(GST_BIN(branch), "render");
    GstElement* tee = gst_bin_get_by_name(GST_BIN(bin), "t");
    gst_element_link(tee, branch);
    gst_object_unref(tee);
  }

  GstPadProbeReturn OnRtpIn(GstPadProbeInfo* info, bool video) {
    // Set before the mute test, so a peer that muted the remote video still counts as heard and
    // WatchMediaPath does not report it lost.
    lastHeardMs = NowMs();
    // Muted packets are neither counted nor observed, yet they go on to the decoder, so the
    // picture can return at once and needs no new key frame.
    if (video && videoMuted) return GST_PAD_PROBE_OK;
    ForEachBuffer(info, [&](GstBuffer* b) {
      (video ? owner->videoPackets_ : owner->audioPackets_)++;
      Observe(b, video, false);
    });
    return GST_PAD_PROBE_OK;
  }
  GstPadProbeReturn OnRtpInVideo(GstPad*, GstPadProbeInfo* i) { return OnRtpIn(i, true); }
  GstPadProbeReturn OnRtpInAudio(GstPad*, GstPadProbeInfo* i) { return OnRtpIn(i, false); }

  GstFlowReturn OnDecoded(GstAppSink* sink) {
    GstSample* s = gst_app_sink_pull_sample(sink);
    if (!s) return GST_FLOW_EOS;
    GstVideoInfo vi;
    // While muted, samples are still pulled and released but leave no trace: no size, no frame
    // count, no observer.
    if (!videoMuted && gst_video_info_from_caps(&vi, gst_sample_get_caps(s))) {
      const int w = GST_VIDEO_INFO_WIDTH(&vi), h = GST_VIDEO_INFO_HEIGHT(&vi);
      recvWidth = w;
      recvHeight = h;
      ++decodedFrames;
      if (hooks().remoteFrame) {
        GstVideoFrame f;
        if (gst_video_frame_map(&f, &vi, gst_sample_get_buffer(s), GST_MAP_READ)) {
          // Tightly packed planes for the tap.
          std::vector<uint8_t> out(static_cast<size_t>(w) * h * 3 / 2);
          uint8_t* dst = out.data();
          for (int p = 0; p < 3; ++p) {
            // Chroma planes have half the size, rounded up. Rows are copied one at a time because
            // the decoder's stride can exceed the width. 640x480 becomes 307200 luma bytes and two
            // planes of 76800, 460800 in all. The bound in the loop keeps writes inside the
            // vector.
            const int pw = p ? (w + 1) / 2 : w, ph = p ? (h + 1) / 2 : h;
            const auto* src = static_cast<const uint8_t*>(GST_VIDEO_FRAME_PLANE_DATA(&f, p));
            const int stride = GST_VIDEO_FRAME_PLANE_STRIDE(&f, p);
            for (int r = 0; r < ph && dst + pw <= out.data() + out.size(); ++r, dst += pw)
              std::memcpy(dst, src + static_cast<size_t>(r) * stride, pw);
          }
          gst_video_frame_unmap(&f);
          // The vector is gone after this call, so the tap must copy what it keeps. It runs on the
          // streaming thread, and the time it takes holds up that branch.
          hooks().remoteFrame(cfg().peerId, out.data(), w, h);
        }
      }
      if (CWebrtc_FrameObserver* o = hooks().frames())
        o->onRenderReceiverFrame(WEBRTC_MEDIA_VIDEO, w, h, cfg().peerId);
    }
    gst_sample_unref(s);
    return GST_FLOW_OK;
  }

  // -- webrtcbin ------------------------------------------------------------------------
  void ConfigureIce() {
    GstObject* ice = nullptr;
    g_object_get(webrtc, "ice-agent", &ice, nullptr);
    if (!ice) return;
    // libnice stops looking for the machine's addresses by itself once some are given, so
    // candidates then come from this list alone. It has to be filled before gathering begins,
    // which is why Start calls this ahead of any offer.
    for (const auto& a : cfg().iceAddresses) {
      gboolean ok = FALSE;
      g_signal_emit_by_name(ice, "add-local-ip-address", a.c_str(), &ok);
    }
    if (!cfg().iceAddresses.empty()) g_object_set(ice, "ice-tcp", FALSE, nullptr);
    // Keepalives that want a reply: the silence watch cannot see a one-way loss.
    peerconnection::SetUpNiceAgent(ice, true);
    gst_object_unref(ice);
  }

  void OnIceCandidate(guint mline, const gchar* candidate) {
    // An empty candidate marks the end of gathering and is not passed on.
    if (!candidate || !*candidate || stopped) return;
    auto c = std::make_shared<TWebrtc_IceCandidate>();
    std::memset(c.get(), 0, sizeof *c);
    c->peerId = cfg().peerId;
    c->mlineIndex = static_cast<int32_t>(mline);
    {
      std::lock_guard<std::mutex> g(midMutex_);
      // The ids were stored before the local description started the gathering. A line without a
      // known id keeps the empty string from the memset, and mlineIndex still identifies it.
      if (mline < mids_.size()) snprintf(c->mid, sizeof c->mid, "%s", mids_[mline].c_str());
    }
    snprintf(c->candidate, sizeof c->candidate, "%s", candidate);
    Event(WEBRTC_EVENT_ICE_CANDIDATE, c);
  }

  void OnOfferCreated(GstPromise* p) {
    const GstStructure* r = gst_promise_get_reply(p);
    GstWebRTCSessionDescription* offer = nullptr;
    if (r) gst_structure_get(r, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    // gst_structure_get returned a copy of the offer, so it outlives the promise and has to be
    // freed on each way out below.
    gst_promise_unref(p);
    if (!offer || stopped) {
      if (offer) gst_webrtc_session_description_free(offer);
      Log("peer %d: no offer", cfg().peerId);
      return;
    }
    {
      // Media ids of the offer's lines, for the candidates.
      std::lock_guard<std::mutex> g(midMutex_);
      mids_.clear();
      for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
        const char* mid =
            gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(offer->sdp, i), "mid");
        // A line without an id gets an empty entry, as the position in the vector must equal the
        // line's index.
        mids_.push_back(mid ? mid : "");
      }
    }
    gchar* text = gst_sdp_message_as_text(offer->sdp);
    auto d = std::make_shared<TWebrtc_SessionDescription>();
    std::memset(d.get(), 0, sizeof *d);
    d->peerId = cfg().peerId;
    snprintf(d->type, sizeof d->type, "offer");
    // The terminating zero needs a place too, hence less than and not equal. A cut description
    // would be useless to the far side, so neither the event nor the local description follows in
    // that case.
    const bool fits = std::strlen(text) < sizeof d->sdp;
    snprintf(d->sdp, sizeof d->sdp, "%s", text);
    g_free(text);
    if (!fits) {
      Log("peer %d: offer longer than its field", cfg().peerId);
      gst_webrtc_session_description_free(offer);
      return;
    }
    // The offer is queued before the local description starts candidate gathering, so the
    // engine sends it ahead of every candidate.
    Event(WEBRTC_EVENT_OFFER, d);
    g_signal_emit_by_name(webrtc, "set-local-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
  }
};

Peer::Peer(PeerConfig config, PeerHooks hooks)
    : config_(std::move(config)), hooks_(std::move(hooks)), impl_(std::make_unique<Impl>(this)) {}

// Callbacks hold raw pointers into impl_, so the pipeline must have stopped before the members go.
Peer::~Peer() { Stop(); }

// False means that nothing runs and no event follows. True means the outcome comes as an event,
// even if the pipeline refuses to play. Everything that listens is connected before the state
// change, so the first message, candidate or jitter buffer is not missed.
bool Peer::Start() {
  std::lock_guard<std::mutex> life(life_);
  Impl& d = *impl_;
  if (!InitGstreamer()) return false;
  if (!(config_.mode == 1 ? d.BuildPublisher() : d.BuildSubscriber())) {
    // life_ is already held here, and Stop would lock it a second time and hang.
    StopLocked();
    return false;
  }
  d.ConfigureIce();
  g_signal_connect(d.webrtc, "on-ice-candidate",
                   G_CALLBACK(+[](GstElement*, guint mline, gchar* cand, gpointer u) {
                     static_cast<Impl*>(u)->OnIceCandidate(mline, cand);
                   }),
                   &d);
  g_signal_connect(d.webrtc, "notify::ice-connection-state",
                   G_CALLBACK(+[](GstElement* w, GParamSpec*, gpointer u) {
                     GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
                     g_object_get(w, "ice-connection-state", &st, nullptr);
                     // Only FAILED counts. A DISCONNECTED path can recover, and if it does not,
                     // the silence test in WatchMediaPath finds out.
                     if (st == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED)
                       static_cast<Impl*>(u)->pathFailed = true;
                   }),
                   &d);
  // RTCP from the remote side: a publisher hears nothing else from it.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(d.webrtc), "rtpbin")) {
    g_signal_connect(rtpbin, "on-ssrc-active",
                     G_CALLBACK(+[](GstElement*, guint, guint, gpointer u) {
                       static_cast<Impl*>(u)->lastHeardMs = NowMs();
                     }),
                     &d);
    gst_object_unref(rtpbin);
  }
  // Errors before media flows fail the start; later ones lose the media path.
  GstBus* bus = gst_element_get_bus(d.pipeline);
  // The handler runs on the thread that posts the message, so no main loop is needed. Everything
  // is dropped after it was looked at, which keeps unread messages from piling up on the bus.
  gst_bus_set_sync_handler(
      bus,
      [](GstBus*, GstMessage* m, gpointer u) -> GstBusSyncReply {
        auto* self = static_cast<Impl*>(u);
        if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
          GError* e = nullptr;
          gst_message_parse_error(m, &e, nullptr);
          Log("peer %d: %s: %s", self->cfg().peerId, GST_OBJECT_NAME(m->src), e ? e->message : "?");
          g_clear_error(&e);
          // Tested before StartResult, which itself sets started: the other way round a failed
          // start would also be marked as a lost path.
          if (self->started) self->pathFailed = true;
          self->StartResult(false);
        }
        gst_message_unref(m);  // a handler that drops a message owns it
        return GST_BUS_DROP;
      },
      &d, nullptr);
  gst_object_unref(bus);
  if (gst_element_set_state(d.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    d.StartResult(false);
    return true;
  }
  // A subscriber has no input to wait for and is ready at once. A publisher's result comes from
  // OnRtpOut, an error or StartTimedOut.
  if (config_.mode != 1) d.StartResult(true);
  return true;
}

// The result tells the caller whether there is still something to watch: false once the peer was
// stopped or its loss reported. The loss is reported once.
bool Peer::WatchMediaPath(int silenceMs) {
  Impl& d = *impl_;
  if (d.stopped || d.lostReported) return false;
  if (!d.answered) return true;
  // The wait counts from the answer until something is heard, so a slow connection is not taken
  // for silence too early. With an answer at 10000, a last packet at 12000 and a limit of 5000,
  // the path is lost after 17000.
  const uint64_t heard = std::max(d.lastHeardMs.load(), d.answeredAtMs.load());
  const bool silent = NowMs() > heard + static_cast<uint64_t>(silenceMs);
  if (!d.pathFailed && !silent) return true;
  Log("peer %d: media path lost (%s)", config_.peerId, d.pathFailed ? "failed" : "silent");
  d.lostReported = true;
  d.PeerEvent(WEBRTC_EVENT_PEER_LOST);
  return false;
}

void Peer::StartTimedOut() {
  Log("peer %d: start timed out (started %d)", config_.peerId, impl_->started.load());
  // Has no effect when the start was decided in the meantime, so a late timer does no harm.
  impl_->StartResult(false);
}

bool Peer::CreateOffer() {
  std::lock_guard<std::mutex> life(life_);
  Impl& d = *impl_;
  if (!d.webrtc || d.stopped) return false;
  GArray* ts = nullptr;
  g_signal_emit_by_name(d.webrtc, "get-transceivers", &ts);
  // webrtcbin makes its transceivers two-way unless told otherwise, so the direction is set on
  // each before the offer is written.
  const auto dir = config_.mode == 1 ? GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY
                                     : GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY;
  guint n = ts ? ts->len : 0;
  for (guint i = 0; i < n; ++i)
    g_object_set(g_array_index(ts, GstWebRTCRTPTransceiver*, i), "direction", dir, nullptr);
  if (ts) g_array_unref(ts);
  if (n == 0) return false;  // a publisher whose media has not flowed yet
  // True only means that the offer was asked for. OnOfferCreated runs when it is ready, on a
  // thread of webrtcbin, and releases the promise.
  GstPromise* p = gst_promise_new_with_change_func(
      [](GstPromise* pr, gpointer u) { static_cast<Impl*>(u)->OnOfferCreated(pr); }, &d, nullptr);
  g_signal_emit_by_name(d.webrtc, "create-offer", nullptr, p);
  return true;
}

bool Peer::SetAnswer(const std::string& sdp) {
  std::lock_guard<std::mutex> life(life_);
  Impl& d = *impl_;
  if (!d.webrtc || d.stopped) return false;
  GstSDPMessage* msg = nullptr;
  if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return false;
  // Text can parse and still describe nothing; without a version or a media line it is refused
  // here, where the message still has to be freed by hand. After the next step the description
  // owns it.
  if (gst_sdp_message_medias_len(msg) == 0 || gst_sdp_message_get_version(msg) == nullptr) {
    gst_sdp_message_free(msg);
    return false;
  }
  GstWebRTCSessionDescription* desc =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, msg);
  const int id = config_.peerId;
  // The callback gets the number and not the peer, so it may run late without touching an object
  // that is gone. A rejected answer is only logged: this method has already returned true by then.
  GstPromise* p = gst_promise_new_with_change_func(
      [](GstPromise* pr, gpointer u) {
        const GstStructure* r = gst_promise_get_reply(pr);
        GError* err = nullptr;
        if (r) gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
        if (err) Log("peer %d: answer not applied: %s", GPOINTER_TO_INT(u), err->message);
        g_clear_error(&err);
        gst_promise_unref(pr);
      },
      GINT_TO_POINTER(id), nullptr);
  // Stored before the flag. WatchMediaPath and StopLocked read the time only after seeing
  // answered, and would otherwise compute an age from 0.
  d.answeredAtMs = NowMs();
  d.answered = true;
  g_signal_emit_by_name(d.webrtc, "set-remote-description", desc, p);
  gst_webrtc_session_description_free(desc);
  return true;
}

void Peer::Stop() {
  // life_ stays locked while the pipeline stops, and that waits for the streaming threads. A frame
  // or packet callback must therefore not call a method that takes life_, or both sides wait for
  // each other.
  std::lock_guard<std::mutex> life(life_);
  StopLocked();
}

void Peer::StopLocked() {
  Impl& d = *impl_;
  // Only the first stop does the work. Setting the flag at the start also silences events for the
  // whole of the teardown.
  if (d.stopped.exchange(true)) return;
  // webrtcbin 1.22 holds its receive side blocked until ICE connects and can leak it when
  // stopped in the first moments after the answer: such a stop waits until the answer is
  // kIceSettleMs old, or ICE has settled, whichever comes first.
  if (d.webrtc && d.answered) {
    // An answer given 200 ms ago leaves up to 300 ms of waiting; one older than the limit leaves
    // none, as the loop tests the time before it sleeps.
    const auto end = Clock::time_point(std::chrono::milliseconds(d.answeredAtMs.load())) +
                     std::chrono::milliseconds(kIceSettleMs);
    for (;;) {
      GstWebRTCICEConnectionState st = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
      g_object_get(d.webrtc, "ice-connection-state", &st, nullptr);
      if ((st != GST_WEBRTC_ICE_CONNECTION_STATE_NEW &&
           st != GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING) ||
          Clock::now() >= end)
        break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  if (d.appsrc) gst_app_src_end_of_stream(GST_APP_SRC(d.appsrc));
  if (d.pipeline) {
    // Going to NULL ends the streaming threads, so no probe or sample callback runs after this
    // line. Only then may the elements they use be released below.
    gst_element_set_state(d.pipeline, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(d.pipeline);
    // Removed after the state change, so messages posted during the shutdown were still taken by
    // the handler.
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
  }
  {
    std::lock_guard<std::mutex> g(d.volumeMutex_);
    if (d.audioVolume) gst_object_unref(d.audioVolume);
    d.audioVolume = nullptr;
  }
  if (d.appsrc) gst_object_unref(d.appsrc);
  if (d.webrtc) gst_object_unref(d.webrtc);
  if (d.pipeline) gst_object_unref(d.pipeline);
  // The methods that need these elements test for null, so calls after a stop return false and do
  // nothing.
  d.appsrc = d.webrtc = d.pipeline = nullptr;
}

bool Peer::PushVideoFrame(const uint8_t* i420, int width, int height) {
  std::lock_guard<std::mutex> life(life_);
  Impl& d = *impl_;
  // The source's caps were fixed when the pipeline was built, so a frame of another size would be
  // misread by the encoder.
  if (!d.appsrc || d.stopped || width != config_.width || height != config_.height) return false;
  const size_t size = static_cast<size_t>(width) * height * 3 / 2;
  GstBuffer* buf = gst_buffer_new_allocate(nullptr, size, nullptr);
  // The pixels are copied, so the caller may reuse its memory on return. They must be tightly
  // packed I420, width * height * 3 / 2 bytes.
  gst_buffer_fill(buf, 0, i420, size);
  // At 30 frames a second this is 33333333 ns. The time itself is stamped by the source
  // (do-timestamp).
  GST_BUFFER_DURATION(buf) = gst_util_uint64_scale_int(GST_SECOND, 1, config_.fps);
  // The push takes over the buffer even when it fails, so it is not released here.
  return gst_app_src_push_buffer(GST_APP_SRC(d.appsrc), buf) == GST_FLOW_OK;
}

void Peer::MuteAudio(bool mute) {
  std::lock_guard<std::mutex> life(life_);
  Impl& d = *impl_;
  std::lock_guard<std::mutex> g(d.volumeMutex_);
  // Kept even when there is no volume element yet, for OnPadAdded to apply.
  d.remoteAudioMuted_ = mute;
  if (d.audioVolume) g_object_set(d.audioVolume, "mute", mute ? TRUE : FALSE, nullptr);
}

// Needs no lock: the streaming threads read the flag for each buffer. A publisher goes on sending
// black, a subscriber goes on decoding without showing or counting.
void Peer::MuteVideo(bool mute) { impl_->videoMuted = mute; }

bool Peer::State(tFrontState* out, std::chrono::steady_clock::time_point deadline) {
  std::lock_guard<std::mutex> life(life_);
  Impl& d = *impl_;
  // Cleared and given its id before the first exit, so the caller can read the record even when
  // false comes back.
  std::memset(out, 0, sizeof *out);
  out->peerId = config_.peerId;
  if (!d.webrtc || d.stopped) return false;

  struct Wait {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
  };
  auto w = std::make_shared<Wait>();
  // The promise owns its own share of the wait object and frees it when it dies. A reply that
  // comes after the deadline thus still finds a live mutex, although this function has returned.
  auto* hold = new std::shared_ptr<Wait>(w);
  GstPromise* p = gst_promise_new_with_change_func(
      [](GstPromise*, gpointer u) {
        auto& ww = *static_cast<std::shared_ptr<Wait>*>(u);
        std::lock_guard<std::mutex> g(ww->m);
        ww->done = true;
        ww->cv.notify_all();
      },
      hold, [](gpointer u) { delete static_cast<std::shared_ptr<Wait>*>(u); });
  g_signal_emit_by_name(d.webrtc, "get-stats", nullptr, p);
  bool answered;
  {
    std::unique_lock<std::mutex> l(w->m);
    // The predicate covers both a reply that came before the wait began and a wake-up without one.
    answered = w->cv.wait_until(l, deadline, [&] { return w->done; });
  }
  // After the deadline the promise is closed, and the fields that depend on the reply stay zero.
  // The rest of the record is still filled from our own counters.
  if (!answered) gst_promise_interrupt(p);
  const GstStructure* reply = answered && gst_promise_wait(p) == GST_PROMISE_RESULT_REPLIED
                                  ? gst_promise_get_reply(p)
                                  : nullptr;
  const bool send = config_.mode == 1;
  const uint64_t now = NowMs();
  const uint32_t ssrc[2] = {d.audioSsrc.load(), d.videoSsrc.load()};
  for (int b = 0; b < 2; ++b) {
    TWebrtc_ST_Media& m = out->media[b];
    m.timestamp = now;
    m.mediaType = b == 0 ? TWebrtc_ST_Media::AUDIO : TWebrtc_ST_Media::VIDEO;
    m.mode = send ? TWebrtc_ST_Media::SEND : TWebrtc_ST_Media::RECEIVE;
  }
  bool rttSeen[2] = {false, false};
  // Bundled streams share one transport and 1.22 labels their kinds oddly: the entries are
  // matched to the media by the SSRC the probes saw.
  for (int i = 0; reply && i < gst_structure_n_fields(reply); ++i) {
    const GValue* v = gst_structure_get_value(reply, gst_structure_nth_field_name(reply, i));
    if (!GST_VALUE_HOLDS_STRUCTURE(v)) continue;
    const GstStructure* s = gst_value_get_structure(v);
    GstWebRTCStatsType type;
    if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) continue;
    double sv = 0;
    // Entries without an SSRC, such as those of the transport, belong to no single medium.
    if (!NumField(s, "ssrc", &sv)) continue;
    int b = -1;
    // An SSRC of 0 means that no packet was seen yet and must not match.
    for (int k = 0; k < 2; ++k)
      if (ssrc[k] && static_cast<uint32_t>(sv) == ssrc[k]) b = k;
    if (b < 0) continue;
    TWebrtc_ST_Media& m = out->media[b];
    double x = 0;
    if (std::getenv("PEERCONNECTION_DEBUG")) {
      gchar* t = gst_structure_to_string(s);
      Log("peer %d stats[%d]: %s", config_.peerId, b, t);
      g_free(t);
    }
    if (send && type == GST_WEBRTC_STATS_OUTBOUND_RTP) {
      if (NumField(s, "bytes-sent", &x)) m.sentBytes = static_cast<uint64_t>(x);
      if (NumField(s, "packets-sent", &x)) m.sentPackets = static_cast<int32_t>(x);
    } else if (send && type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP) {
      if (NumField(s, "packets-lost", &x)) m.word[WEBRTC_ST_LOST] = static_cast<int32_t>(x);
      // The stats give seconds and the record holds milliseconds: 0.045 becomes 45.
      if (NumField(s, "jitter", &x)) m.word[WEBRTC_ST_JITTER] = static_cast<int32_t>(x * 1000);
      if (NumField(s, "round-trip-time", &x)) {
        m.word[WEBRTC_ST_RTT] = static_cast<int32_t>(x * 1000);
        // Remembered apart from the value, as a round trip below a millisecond is stored as 0 and
        // would look like none.
        rttSeen[b] = true;
      }
    } else if (!send && type == GST_WEBRTC_STATS_INBOUND_RTP) {
      if (NumField(s, "bytes-received", &x)) m.recvBytes = static_cast<uint64_t>(x);
      if (NumField(s, "packets-received", &x)) m.recvPackets = static_cast<int32_t>(x);
      // The entry's own packets-lost comes from a jitter buffer that 1.22 may take from the
      // other bundled stream; the RTP source's count belongs to this SSRC.
      const GstStructure* src = nullptr;
      const GValue* sv2 = gst_structure_get_value(s, "gst-rtpsource-stats");
      if (sv2 && GST_VALUE_HOLDS_STRUCTURE(sv2)) src = gst_value_get_structure(sv2);
      if ((src && NumField(src, "packets-lost", &x)) || NumField(s, "packets-lost", &x))
        m.word[WEBRTC_ST_LOST] = std::max(0, static_cast<int32_t>(x));
      if (NumField(s, "jitter", &x)) m.word[WEBRTC_ST_JITTER] = static_cast<int32_t>(x * 1000);
    } else if (!send && type == GST_WEBRTC_STATS_REMOTE_OUTBOUND_RTP) {
      if (NumField(s, "round-trip-time", &x)) {
        m.word[WEBRTC_ST_RTT] = static_cast<int32_t>(x * 1000);
        rttSeen[b] = true;
      }
    }
  }
  // Released only now, since the structures read above lie inside the reply.
  gst_promise_unref(p);
  // Frame rates over windows of at least half a second (states can be asked for in quick
  // succession); sizes and delay.
  TWebrtc_ST_Media& v = out->media[1];
  const uint32_t frames = send ? d.videoFrames.load() : d.decodedFrames.load();
  uint32_t& last = send ? d.lastVideoFrames : d.lastDecoded;
  // The first call only opens the window, so the rate reads 0 until a call at least 500 ms later.
  // Calls within a window repeat the last rate.
  if (!d.lastRateMs) {
    d.lastRateMs = now;
    last = frames;
  } else if (now >= d.lastRateMs + 500) {
    // 15 new frames over 500 ms give 15000 / 500 = 30.
    d.lastFps = static_cast<int>((frames - last) * 1000 / (now - d.lastRateMs));
    last = frames;
    d.lastRateMs = now;
  }
  v.word[send ? WEBRTC_ST_SENT_FPS : WEBRTC_ST_RECV_FPS] = d.lastFps;
  // Delay, -1 where nothing was measured: a sender's is the round trip its RTCP reports gave;
  // a receiver's the time its packets waited in the jitter buffer and its decoder took, plus
  // half a round trip where RTCP gave one.
  for (int b = 0; b < 2; ++b) {
    TWebrtc_ST_Media& m = out->media[b];
    const int rtt = rttSeen[b] ? m.word[WEBRTC_ST_RTT] : -1;
    m.word[WEBRTC_ST_DELAY] = send ? rtt : ReceiveDelayMs(d.holdMs[b], d.decodeUs[b], rtt);
  }
  if (!send) {
    v.word[WEBRTC_ST_RECV_WIDTH] = d.recvWidth;
    v.word[WEBRTC_ST_RECV_HEIGHT] = d.recvHeight;
  }
  // False means that webrtcbin gave no stats in time; sizes, frame rate and a receiver's measured
  // delay are filled in all the same.
  return reply != nullptr;
}

}  // namespace peerconnection
