// devcloud's media server: a selective forwarding unit on webrtcbin. signalling.js runs it as a
// child and speaks JSON lines with it (protocol in README-signalling.md):
//
//   stdin:  {"cmd":"publish","stream":N,"sdp":OFFER}
//           {"cmd":"subscribe","stream":N,"subscriber":UID,"sdp":OFFER}
//           {"cmd":"candidate","stream":N,"subscriber":UID|absent,"candidate":"candidate:...","mline":I}
//           {"cmd":"unpublish","stream":N}   {"cmd":"unsubscribe","stream":N,"subscriber":UID}
//   stdout: {"event":"ready"} once, then
//   {"event":"answer","stream":N[,"subscriber":UID],"sdp":ANSWER}
//           or {"event":"failed","stream":N[,"subscriber":UID],"error":TEXT}
//
// Each published stream is one pipeline: a receive-only webrtcbin whose RTP goes into one tee
// per medium; each subscriber adds a leaky queue per medium and a send-only webrtcbin. RTP is
// forwarded without re-encoding, renumbered to the payload numbers each subscriber offered; a
// subscriber that offers none of the publisher's codecs is refused ("failed") and every other
// stream goes on. A subscriber's key-frame request travels upstream
// through the tee to the publisher. Answers carry their candidates (the client cannot receive
// trickled ones); the clients' candidates arrive trickled and wait for their description.
// A subscriber's description is applied only once both of its inputs have carried a buffer:
// webrtcbin 1.22 can crash when it negotiates a sink pad that has no caps yet.
// A subscription to a stream not published yet waits for its publisher up to --hold-ms (30 s by
// default, 0 refuses it at once), then fails with "no such stream".
// Nobody reads the pipelines' buses (their messages are dropped); streaming threads run 3 nice
// steps below the control loop.
// Closing stdin ends the server; every pipeline is stopped first.
#define GST_USE_UNSTABLE_API 1
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <json/json.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "peerconnection/nice_agent.h"

namespace {

GMainLoop* g_loop = nullptr;
guint g_holdMs = 30000;  // how long a subscription to a stream not published yet waits for it
int g_baseNice = 0;  // the control loop's niceness

void Emit(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  std::string s = Json::writeString(b, v) + "\n";
  fwrite(s.data(), 1, s.size(), stdout);
  fflush(stdout);
}

// Runs fn on the main loop (webrtcbin calls back on its own threads).
void OnMain(std::function<void()> fn) {
  auto* f = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      f, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

// The machine's IPv4 addresses, loopback included: clients gather on the machine's addresses
// (libnice leaves loopback out unless asked), tests on loopback only, and both must meet us.
const std::vector<std::string>& HostAddresses() {
  static const std::vector<std::string> addresses = [] {
    std::vector<std::string> out{"127.0.0.1"};
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
      if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
      char text[INET_ADDRSTRLEN] = {};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
      if (std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
    }
    freeifaddrs(list);
    return out;
  }();
  return addresses;
}

void HostIce(GstElement* webrtc) {
  GstObject* ice = nullptr;
  g_object_get(webrtc, "ice-agent", &ice, nullptr);
  if (!ice) return;
  for (const std::string& address : HostAddresses()) {
    gboolean ok = FALSE;
    g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &ok);
  }
  g_object_set(ice, "ice-tcp", FALSE, nullptr);
  peerconnection::SetUpNiceAgent(ice, false);
  gst_object_unref(ice);
}

// An offerer may give each bundled line a transport of its own (its first offer cannot know
// that we bundle); webrtcbin takes only one. The answer bundles on the first line, so the others'
// ICE credentials and candidates are never used: they are made the first line's.
void TagBundle(GstSDPMessage* sdp) {
  if (gst_sdp_message_medias_len(sdp) < 2) return;
  const GstSDPMedia* first = gst_sdp_message_get_media(sdp, 0);
  const char* ufrag = gst_sdp_media_get_attribute_val(first, "ice-ufrag");
  const char* pwd = gst_sdp_media_get_attribute_val(first, "ice-pwd");
  if (!ufrag || !pwd) return;  // session-level credentials: one transport already
  const std::string u = ufrag, p = pwd;
  for (guint i = 1; i < gst_sdp_message_medias_len(sdp); ++i) {
    GstSDPMedia* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
    for (guint a = gst_sdp_media_attributes_len(m); a-- > 0;) {
      const GstSDPAttribute* at = gst_sdp_media_get_attribute(m, a);
      const std::string key = at->key ? at->key : "";
      if (key == "ice-ufrag" || key == "ice-pwd" || key == "candidate" ||
          key == "end-of-candidates")
        gst_sdp_media_remove_attribute(m, a);
    }
    gst_sdp_media_add_attribute(m, "ice-ufrag", u.c_str());
    gst_sdp_media_add_attribute(m, "ice-pwd", p.c_str());
  }
}

// One answering webrtcbin: applies an offer, answers once candidates are gathered, takes
// trickled candidates. Lives on the main loop; its callbacks come back there.
struct Answerer {
  Json::Value key;  // stream (and subscriber) of the answer event
  GstElement* webrtc = nullptr;
  std::string offer;
  bool applied = false;  // remote description given to webrtcbin
  bool answered = false;
  bool gone = false;
  std::vector<std::pair<guint, std::string>> pendingCandidates;
  std::vector<std::pair<guint, std::string>> localCandidates;
  std::shared_ptr<Answerer>* self = nullptr;  // held by webrtcbin's callbacks

  void Attach(GstElement* w, const std::shared_ptr<Answerer>& me) {
    webrtc = w;
    self = new std::shared_ptr<Answerer>(me);
    g_object_set(w, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "latency", 200, nullptr);
    HostIce(w);
    g_signal_connect_data(w, "on-ice-candidate",
                          G_CALLBACK(+[](GstElement*, guint mline, gchar* c, gpointer u) {
                            auto a = *static_cast<std::shared_ptr<Answerer>*>(u);
                            std::string cand = c ? c : "";
                            OnMain([a, mline, cand] {
                              if (!cand.empty()) a->localCandidates.emplace_back(mline, cand);
                            });
                          }),
                          self, nullptr, GConnectFlags(0));
    g_signal_connect(w, "notify::ice-gathering-state",
                     G_CALLBACK(+[](GstElement* e, GParamSpec*, gpointer u) {
                       GstWebRTCICEGatheringState st;
                       g_object_get(e, "ice-gathering-state", &st, nullptr);
                       if (st != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
                       auto a = *static_cast<std::shared_ptr<Answerer>*>(u);
                       OnMain([a] { a->SendAnswer(); });
                     }),
                     self);
  }
  void Detach() {
    gone = true;
    if (webrtc && self) g_signal_handlers_disconnect_by_data(webrtc, self);
    delete self;
    self = nullptr;
  }

  void Fail(const std::string& why) {
    if (answered || gone) return;
    answered = true;
    Json::Value v = key;
    v["event"] = "failed";
    v["error"] = why;
    Emit(v);
  }

  // Applies the offer and makes the answer.
  void Apply() {
    if (applied || gone) return;
    applied = true;
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(offer.c_str(), &sdp) != GST_SDP_OK ||
        gst_sdp_message_medias_len(sdp) == 0) {
      if (sdp) gst_sdp_message_free(sdp);
      Fail("offer is not a session description");
      return;
    }
    TagBundle(sdp);
    GstWebRTCSessionDescription* d =
        gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
    auto* hold = new std::shared_ptr<Answerer>(*self);
    GstPromise* p = gst_promise_new_with_change_func(
        [](GstPromise* pr, gpointer u) {
          auto a = *static_cast<std::shared_ptr<Answerer>*>(u);
          const GstStructure* r = gst_promise_get_reply(pr);
          GError* err = nullptr;
          if (r) gst_structure_get(r, "error", G_TYPE_ERROR, &err, nullptr);
          std::string why = err ? err->message : "";
          g_clear_error(&err);
          gst_promise_unref(pr);
          if (!why.empty()) {
            OnMain([a, why] { a->Fail("offer not applied: " + why); });
            return;
          }
          OnMain([a] { a->CreateAnswer(); });
        },
        hold, [](gpointer u) { delete static_cast<std::shared_ptr<Answerer>*>(u); });
    g_signal_emit_by_name(webrtc, "set-remote-description", d, p);
    gst_webrtc_session_description_free(d);
    for (auto& [mline, c] : pendingCandidates)
      g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, c.c_str());
    pendingCandidates.clear();
  }

  void CreateAnswer() {
    if (gone) return;
    auto* hold = new std::shared_ptr<Answerer>(*self);
    GstPromise* p = gst_promise_new_with_change_func(
        [](GstPromise* pr, gpointer u) {
          auto a = *static_cast<std::shared_ptr<Answerer>*>(u);
          const GstStructure* r = gst_promise_get_reply(pr);
          GstWebRTCSessionDescription* ans = nullptr;
          if (r) gst_structure_get(r, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &ans, nullptr);
          gst_promise_unref(pr);
          if (!ans) {
            OnMain([a] { a->Fail("no answer"); });
            return;
          }
          g_signal_emit_by_name(a->webrtc, "set-local-description", ans, nullptr);
          gst_webrtc_session_description_free(ans);
        },
        hold, [](gpointer u) { delete static_cast<std::shared_ptr<Answerer>*>(u); });
    g_signal_emit_by_name(webrtc, "create-answer", nullptr, p);
  }

  // The local description with every gathered candidate.
  void SendAnswer() {
    if (answered || gone) return;
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtc, "local-description", &local, nullptr);
    if (!local) return;  // gathering ended before the answer: the next notification sends it
    answered = true;
    GstSDPMessage* sdp = local->sdp;
    for (guint i = 0; i < gst_sdp_message_medias_len(sdp); ++i) {
      GstSDPMedia* m = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, i));
      if (gst_sdp_media_get_attribute_val(m, "candidate")) continue;
      for (auto& [mline, c] : localCandidates) {
        if (c.rfind("candidate:", 0) == 0)
          gst_sdp_media_add_attribute(m, "candidate", c.c_str() + 10);
      }
      gst_sdp_media_add_attribute(m, "end-of-candidates", "");
    }
    gchar* text = gst_sdp_message_as_text(sdp);
    Json::Value v = key;
    v["event"] = "answer";
    v["sdp"] = text;
    g_free(text);
    gst_webrtc_session_description_free(local);
    Emit(v);
  }

  void AddCandidate(guint mline, const std::string& c) {
    if (gone) return;
    std::string text = c.rfind("a=", 0) == 0 ? c.substr(2) : c;
    if (text.empty()) return;
    if (!applied)
      pendingCandidates.emplace_back(mline, text);
    else
      g_signal_emit_by_name(webrtc, "add-ice-candidate", mline, text.c_str());
  }
};

struct Branch {
  GstElement* queue = nullptr;
  GstPad* teePad = nullptr;
};

// What one subscriber takes for one medium: its own payload number and the caps it offered
// for it. The publisher's RTP is renumbered on the way in (payload numbers are each peer's own).
struct PayloadMap {
  int pt = -1;
  GstCaps* caps = nullptr;  // the subscriber's caps for that number
};

struct Subscriber {
  std::shared_ptr<Answerer> answerer = std::make_shared<Answerer>();
  GstElement* webrtc = nullptr;
  Branch branch[2];  // video, audio
  PayloadMap map[2];
  int flowing = 0;
  bool attached = false;
  bool refused = false;  // its offer did not fit the publisher's codecs
  ~Subscriber() {
    for (PayloadMap& m : map)
      if (m.caps) gst_caps_unref(m.caps);
  }
};

// The publisher's codec on one of its tracks.
struct Codec {
  std::string media, name = "?";
  int clockRate = 0;
};

struct Stream {
  int64_t id = 0;
  GstElement* pipeline = nullptr;
  std::shared_ptr<Answerer> answerer = std::make_shared<Answerer>();
  GstElement* tee[2] = {nullptr, nullptr};  // video, audio
  Codec codec[2];
  std::map<int64_t, std::unique_ptr<Subscriber>> subs;
};

std::map<int64_t, std::unique_ptr<Stream>> g_streams;

Stream* FindStream(int64_t id) {
  auto it = g_streams.find(id);
  return it == g_streams.end() ? nullptr : it->second.get();
}

void AttachSubscriber(Stream* s, int64_t uid);
void Subscribe(int64_t id, int64_t uid, const std::string& offer);

// A subscription that came before its stream's publisher: kept, with its trickled candidates,
// until the stream is published or the hold ends.
struct Held {
  std::string offer;
  std::vector<std::pair<guint, std::string>> candidates;
  guint timer = 0;
};
std::map<int64_t, std::map<int64_t, Held>> g_held;  // stream -> subscriber -> held subscription

void NoSuchStream(int64_t id, int64_t uid) {
  Json::Value v;
  v["stream"] = Json::Int64(id);
  v["subscriber"] = Json::Int64(uid);
  v["event"] = "failed";
  v["error"] = "no such stream";
  Emit(v);
}

// Forgets a held subscription (and its timer); false when there was none.
bool DropHeld(int64_t id, int64_t uid) {
  auto it = g_held.find(id);
  if (it == g_held.end()) return false;
  auto h = it->second.find(uid);
  if (h == it->second.end()) return false;
  if (h->second.timer) g_source_remove(h->second.timer);
  it->second.erase(h);
  if (it->second.empty()) g_held.erase(it);
  return true;
}

void Hold(int64_t id, int64_t uid, const std::string& offer) {
  DropHeld(id, uid);  // a new offer replaces the held one
  Held& h = g_held[id][uid];
  h.offer = offer;
  h.timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, g_holdMs,
      [](gpointer u) -> gboolean {
        const auto k = *static_cast<std::pair<int64_t, int64_t>*>(u);
        auto it = g_held.find(k.first);
        if (it != g_held.end() && it->second.count(k.second)) {
          it->second[k.second].timer = 0;  // ends with this return
          DropHeld(k.first, k.second);
          NoSuchStream(k.first, k.second);
        }
        return G_SOURCE_REMOVE;
      },
      new std::pair<int64_t, int64_t>(id, uid),
      [](gpointer u) { delete static_cast<std::pair<int64_t, int64_t>*>(u); });
}


// A track of the publisher arrived: its RTP goes into a tee, linked at once on this streaming
// thread (a src pad pushing into nothing would fail the stream); the main loop then offers the
// tee to the subscribers.
void OnPublisherPad(int64_t streamId, GstElement* webrtc, GstPad* pad) {
  GstCaps* caps = gst_pad_get_current_caps(pad);
  if (!caps) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* st = gst_caps_get_structure(caps, 0);
  const bool video = !g_strcmp0(gst_structure_get_string(st, "media"), "video");
  Codec codec;
  codec.media = video ? "video" : "audio";
  if (const char* name = gst_structure_get_string(st, "encoding-name")) codec.name = name;
  gst_structure_get_int(st, "clock-rate", &codec.clockRate);
  gst_caps_unref(caps);
  GstObject* parent = gst_element_get_parent(webrtc);
  if (!parent) return;
  GstElement* tee = gst_element_factory_make("tee", nullptr);
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  gst_bin_add(GST_BIN(parent), tee);
  gst_object_unref(parent);
  gst_element_sync_state_with_parent(tee);
  GstPad* sink = gst_element_get_static_pad(tee, "sink");
  gst_pad_link(pad, sink);
  gst_object_unref(sink);
  gst_object_ref(tee);
  OnMain([streamId, tee, video, codec] {
    Stream* s = FindStream(streamId);
    if (s && !s->tee[video ? 0 : 1]) {
      s->tee[video ? 0 : 1] = tee;
      s->codec[video ? 0 : 1] = codec;
      if (s->tee[0] && s->tee[1])
        for (auto& [uid, sub] : s->subs)
          if (!sub->attached && !sub->refused) AttachSubscriber(s, uid);
    }
    gst_object_unref(tee);  // the pipeline holds it
  });
}

// Nobody reads the pipelines' buses: their messages are dropped as they are posted rather than
// kept. A streaming thread announces itself there as it starts, on that thread, and is set 3
// nice steps below the control loop, so answers and set-up do not wait behind media.
GstBusSyncReply OnBusMessage(GstBus*, GstMessage* m, gpointer) {
  if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_STREAM_STATUS) {
    GstStreamStatusType type;
    GstElement* owner = nullptr;
    gst_message_parse_stream_status(m, &type, &owner);
    if (type == GST_STREAM_STATUS_TYPE_ENTER)
      setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), g_baseNice + 3);
  }
  return GST_BUS_DROP;
}

void Publish(int64_t id, const std::string& offer) {
  if (FindStream(id)) return;
  auto s = std::make_unique<Stream>();
  s->id = id;
  s->pipeline = gst_pipeline_new(nullptr);
  GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(s->pipeline));
  gst_bus_set_sync_handler(bus, OnBusMessage, nullptr, nullptr);
  gst_object_unref(bus);
  GstElement* w = gst_element_factory_make("webrtcbin", nullptr);
  gst_bin_add(GST_BIN(s->pipeline), w);
  s->answerer->key["stream"] = Json::Int64(id);
  s->answerer->offer = offer;
  s->answerer->Attach(w, s->answerer);
  g_signal_connect(w, "pad-added", G_CALLBACK(+[](GstElement* e, GstPad* pad, gpointer u) {
                     if (GST_PAD_DIRECTION(pad) == GST_PAD_SRC)
                       OnPublisherPad(static_cast<int64_t>(GPOINTER_TO_SIZE(u)), e, pad);
                   }),
                   GSIZE_TO_POINTER(static_cast<gsize>(id)));
  gst_element_set_state(s->pipeline, GST_STATE_PLAYING);
  Stream* raw = s.get();
  g_streams[id] = std::move(s);
  raw->answerer->Apply();
  auto held = g_held.find(id);
  if (held == g_held.end()) return;
  std::map<int64_t, Held> early = std::move(held->second);
  g_held.erase(held);
  for (auto& [uid, h] : early) {
    if (h.timer) g_source_remove(h.timer);
    Subscribe(id, uid, h.offer);
    auto sub = raw->subs.find(uid);
    if (sub == raw->subs.end()) continue;
    for (auto& [mline, c] : h.candidates) sub->second->answerer->AddCandidate(mline, c);
  }
}

// A subscriber's offer is applied once both of its queues have passed a buffer.
GstPadProbeReturn FirstBuffer(GstPad*, GstPadProbeInfo*, gpointer u) {
  auto* key = static_cast<std::pair<int64_t, int64_t>*>(u);
  const auto k = *key;
  OnMain([k] {
    Stream* s = FindStream(k.first);
    if (!s) return;
    auto it = s->subs.find(k.second);
    if (it == s->subs.end()) return;
    if (++it->second->flowing == 2) it->second->answerer->Apply();
  });
  return GST_PAD_PROBE_REMOVE;
}

// The subscriber's payload number and caps for `codec`: the first format of its offer's line of
// that medium with the same encoding and clock rate. False when it offered none.
bool MatchOffer(const GstSDPMessage* offer, const Codec& codec, PayloadMap* out) {
  for (guint i = 0; i < gst_sdp_message_medias_len(offer); ++i) {
    const GstSDPMedia* m = gst_sdp_message_get_media(offer, i);
    if (codec.media != gst_sdp_media_get_media(m)) continue;
    for (guint f = 0; f < gst_sdp_media_formats_len(m); ++f) {
      const int pt = atoi(gst_sdp_media_get_format(m, f));
      GstCaps* caps = gst_sdp_media_get_caps_from_media(m, pt);
      if (!caps) continue;
      GstStructure* st = gst_caps_get_structure(caps, 0);
      const char* name = gst_structure_get_string(st, "encoding-name");
      int rate = 0;
      gst_structure_get_int(st, "clock-rate", &rate);
      if (name && !g_ascii_strcasecmp(name, codec.name.c_str()) && rate == codec.clockRate) {
        gst_structure_set_name(st, "application/x-rtp");
        out->pt = pt;
        out->caps = caps;
        return true;
      }
      gst_caps_unref(caps);
    }
  }
  return false;
}

// Renumbers the publisher's RTP to the subscriber's payload number; its caps become the ones
// the subscriber offered (with the publisher's SSRC), so webrtcbin answers with them.
GstPadProbeReturn Renumber(GstPad*, GstPadProbeInfo* info, gpointer u) {
  auto* map = static_cast<PayloadMap*>(u);
  if (info->type & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* ev = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(ev) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
    GstCaps* from = nullptr;
    gst_event_parse_caps(ev, &from);
    GstCaps* to = gst_caps_copy(map->caps);
    GstStructure* dst = gst_caps_get_structure(to, 0);
    const GstStructure* src = gst_caps_get_structure(from, 0);
    for (const char* f : {"ssrc", "timestamp-offset", "seqnum-offset"})
      if (const GValue* v = gst_structure_get_value(src, f)) gst_structure_set_value(dst, f, v);
    GST_PAD_PROBE_INFO_DATA(info) = gst_event_new_caps(to);
    gst_caps_unref(to);
    gst_event_unref(ev);
    return GST_PAD_PROBE_OK;
  }
  auto one = [map](GstBuffer* b) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(b, GST_MAP_READWRITE, &rtp)) return;
    if (gst_rtp_buffer_get_payload_type(&rtp) != map->pt)
      gst_rtp_buffer_set_payload_type(&rtp, static_cast<guint8>(map->pt));
    gst_rtp_buffer_unmap(&rtp);
  };
  if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer* b = gst_buffer_make_writable(GST_PAD_PROBE_INFO_BUFFER(info));
    GST_PAD_PROBE_INFO_DATA(info) = b;
    one(b);
  } else if (info->type & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* l = gst_buffer_list_make_writable(GST_PAD_PROBE_INFO_BUFFER_LIST(info));
    GST_PAD_PROBE_INFO_DATA(info) = l;
    for (guint i = 0; i < gst_buffer_list_length(l); ++i) {
      one(gst_buffer_list_get_writable(l, i));
    }
  }
  return GST_PAD_PROBE_OK;
}

// Matches the subscriber's offer to the publisher's codecs. A subscriber that cannot take one
// of them is refused here: webrtcbin would reject that line and then abort on its first packet,
// taking every other stream with it.
bool MapSubscriber(Stream* s, Subscriber& sub) {
  GstSDPMessage* offer = nullptr;
  if (gst_sdp_message_new_from_text(sub.answerer->offer.c_str(), &offer) != GST_SDP_OK ||
      gst_sdp_message_medias_len(offer) == 0) {
    if (offer) gst_sdp_message_free(offer);
    sub.answerer->Fail("offer is not a session description");
    return false;
  }
  std::string missing;
  for (int m = 0; m < 2; ++m) {
    const Codec& codec = s->codec[m];
    if (!MatchOffer(offer, codec, &sub.map[m]))
      missing += (missing.empty() ? "" : ", ") + codec.name + "/" +
                 std::to_string(codec.clockRate) + " " + codec.media;
  }
  gst_sdp_message_free(offer);
  if (missing.empty()) return true;
  sub.answerer->Fail("subscriber does not take the publisher's codec: " + missing);
  return false;
}

void AttachSubscriber(Stream* s, int64_t uid) {
  Subscriber& sub = *s->subs[uid];
  sub.attached = true;
  if (!MapSubscriber(s, sub)) {
    sub.answerer->Detach();
    sub.attached = false;
    sub.refused = true;
    return;
  }
  sub.webrtc = gst_element_factory_make("webrtcbin", nullptr);
  gst_bin_add(GST_BIN(s->pipeline), sub.webrtc);
  sub.answerer->Attach(sub.webrtc, sub.answerer);
  gst_element_sync_state_with_parent(sub.webrtc);
  for (int m = 0; m < 2; ++m) {
    Branch& b = sub.branch[m];
    b.queue = gst_element_factory_make("queue", nullptr);
    // Leaky: a stalled subscriber never holds up the others.
    g_object_set(b.queue, "leaky", 2, "max-size-buffers", 300, "max-size-bytes", 0, "max-size-time",
                 static_cast<guint64>(0), nullptr);
    gst_bin_add(GST_BIN(s->pipeline), b.queue);
    gst_element_sync_state_with_parent(b.queue);
    GstPad* sinkPad = gst_element_request_pad_simple(sub.webrtc, "sink_%u");
    GstPad* qsrc = gst_element_get_static_pad(b.queue, "src");
    gst_pad_add_probe(
        qsrc,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST |
                                     GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
        Renumber, &sub.map[m], nullptr);
    gst_pad_add_probe(
        qsrc,
        static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        FirstBuffer, new std::pair<int64_t, int64_t>(s->id, uid),
        [](gpointer p) { delete static_cast<std::pair<int64_t, int64_t>*>(p); });
    gst_pad_link(qsrc, sinkPad);
    gst_object_unref(qsrc);
    gst_object_unref(sinkPad);
    b.teePad = gst_element_request_pad_simple(s->tee[m], "src_%u");
    GstPad* qsink = gst_element_get_static_pad(b.queue, "sink");
    gst_pad_link(b.teePad, qsink);
    gst_object_unref(qsink);
  }
}

void Unsubscribe(int64_t id, int64_t uid);

void Subscribe(int64_t id, int64_t uid, const std::string& offer) {
  Stream* s = FindStream(id);
  Json::Value key;
  key["stream"] = Json::Int64(id);
  key["subscriber"] = Json::Int64(uid);
  if (!s) {
    if (g_holdMs > 0)
      Hold(id, uid, offer);
    else
      NoSuchStream(id, uid);
    return;
  }
  if (s->subs.count(uid)) Unsubscribe(id, uid);  // a new offer replaces the old subscription
  auto sub = std::make_unique<Subscriber>();
  sub->answerer->key = key;
  sub->answerer->offer = offer;
  s->subs[uid] = std::move(sub);
  if (s->tee[0] && s->tee[1]) AttachSubscriber(s, uid);  // else once the publisher's tracks are in
}

// The webrtcbin is stopped before its callbacks' data goes.
void DetachSubscriber(Stream* s, Subscriber& sub) {
  if (!sub.attached) {
    sub.answerer->Detach();
    return;
  }
  for (int m = 0; m < 2; ++m) {
    Branch& b = sub.branch[m];
    GstPad* qsink = gst_element_get_static_pad(b.queue, "sink");
    gst_pad_unlink(b.teePad, qsink);
    gst_object_unref(qsink);
    gst_element_release_request_pad(s->tee[m], b.teePad);
    gst_object_unref(b.teePad);
    gst_element_set_state(b.queue, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(s->pipeline), b.queue);
  }
  gst_element_set_state(sub.webrtc, GST_STATE_NULL);
  sub.answerer->Detach();
  gst_bin_remove(GST_BIN(s->pipeline), sub.webrtc);
}

void Unsubscribe(int64_t id, int64_t uid) {
  Stream* s = FindStream(id);
  if (!s) {
    DropHeld(id, uid);
    return;
  }
  auto it = s->subs.find(uid);
  if (it == s->subs.end()) return;
  DetachSubscriber(s, *it->second);
  s->subs.erase(it);
}

void Unpublish(int64_t id) {
  auto it = g_streams.find(id);
  if (it == g_streams.end()) {
    // Its publisher went before publishing: the subscriptions waiting for it end quietly (the
    // signalling side forgets them with the stream).
    if (g_held.count(id)) {
      std::vector<int64_t> uids;
      for (auto& [uid, h] : g_held[id]) uids.push_back(uid);
      for (int64_t uid : uids) DropHeld(id, uid);
    }
    return;
  }
  Stream& s = *it->second;
  gst_element_set_state(s.pipeline, GST_STATE_NULL);
  for (auto& [uid, sub] : s.subs) sub->answerer->Detach();
  s.answerer->Detach();
  gst_object_unref(s.pipeline);
  g_streams.erase(it);
}

void Candidate(const Json::Value& c) {
  Stream* s = FindStream(c["stream"].asInt64());
  const guint mline = c["mline"].asUInt();
  const std::string text = c["candidate"].asString();
  if (!s) {
    auto held = g_held.find(c["stream"].asInt64());
    if (held == g_held.end() || !c.isMember("subscriber") || c["subscriber"].isNull()) return;
    auto h = held->second.find(c["subscriber"].asInt64());
    if (h != held->second.end()) h->second.candidates.emplace_back(mline, text);
    return;
  }
  if (c.isMember("subscriber") && !c["subscriber"].isNull()) {
    auto it = s->subs.find(c["subscriber"].asInt64());
    if (it != s->subs.end()) it->second->answerer->AddCandidate(mline, text);
  } else {
    s->answerer->AddCandidate(mline, text);
  }
}

void Command(const std::string& line) {
  Json::Value c;
  Json::CharReaderBuilder b;
  std::string errs;
  std::unique_ptr<Json::CharReader> r(b.newCharReader());
  if (!r->parse(line.data(), line.data() + line.size(), &c, &errs) || !c.isObject()) return;
  const std::string cmd = c["cmd"].asString();
  const int64_t stream = c["stream"].asInt64();
  if (cmd == "publish")
    Publish(stream, c["sdp"].asString());
  else if (cmd == "subscribe")
    Subscribe(stream, c["subscriber"].asInt64(), c["sdp"].asString());
  else if (cmd == "candidate")
    Candidate(c);
  else if (cmd == "unsubscribe")
    Unsubscribe(stream, c["subscriber"].asInt64());
  else if (cmd == "unpublish")
    Unpublish(stream);
}

gboolean OnStdin(GIOChannel* ch, GIOCondition cond, gpointer) {
  if (cond & G_IO_IN) {
    gchar* line = nullptr;
    gsize len = 0;
    GIOStatus st = g_io_channel_read_line(ch, &line, &len, nullptr, nullptr);
    if (st == G_IO_STATUS_NORMAL && line) {
      std::string l(line, len);
      g_free(line);
      if (!l.empty()) Command(l);
      return TRUE;
    }
    g_free(line);
    if (st == G_IO_STATUS_AGAIN) return TRUE;
  }
  g_main_loop_quit(g_loop);
  return FALSE;
}

}  // namespace

int main(int argc, char** argv) {
  gst_init(&argc, &argv);
  for (int i = 1; i + 1 < argc; ++i)
    if (!strcmp(argv[i], "--hold-ms")) g_holdMs = static_cast<guint>(strtoul(argv[i + 1], nullptr, 10));
  for (const char* f : {"webrtcbin", "tee", "queue"}) {
    GstElementFactory* fac = gst_element_factory_find(f);
    if (!fac) {
      fprintf(stderr, "media server: element %s missing\n", f);
      return 1;
    }
    gst_object_unref(fac);
  }
  errno = 0;
  const int nice = getpriority(PRIO_PROCESS, 0);
  if (errno == 0) g_baseNice = nice;
  g_loop = g_main_loop_new(nullptr, FALSE);
  GIOChannel* in = g_io_channel_unix_new(0);
  g_io_channel_set_encoding(in, nullptr, nullptr);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), OnStdin, nullptr);
  Json::Value ready;
  ready["event"] = "ready";
  Emit(ready);
  g_main_loop_run(g_loop);
  std::vector<int64_t> ids;
  for (auto& [id, s] : g_streams) ids.push_back(id);
  for (int64_t id : ids) Unpublish(id);
  g_io_channel_unref(in);
  g_main_loop_unref(g_loop);
  return 0;
}
