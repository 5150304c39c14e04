#pragma once
// The libnice agent behind webrtcbin's ICE object, set up one way for the WebRTC wrapper and
// devcloud's media server. Header only: both build it with their own sanitizer flags.
#include <gst/gst.h>

namespace peerconnection {

// No UPnP port mappings: host candidates only, and no stray discovery sockets. With
// `checkedKeepalives`, keepalives that want a reply: a peer that stops answering then fails
// ICE even where something still arrives from it (a one-way loss a silence watch cannot see).
inline void SetUpNiceAgent(GstObject* ice, bool checkedKeepalives) {
  if (!g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) return;
  GObject* agent = nullptr;
  g_object_get(ice, "agent", &agent, nullptr);
  if (!agent) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
    g_object_set(agent, "upnp", FALSE, nullptr);
  if (checkedKeepalives &&
      g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck"))
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
  g_object_unref(agent);
}

}  // namespace peerconnection
