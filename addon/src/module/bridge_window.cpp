#include "bridge_window.h"

#include <map>
#include <mutex>

#include "av_control.h"
#include "channels/channel_holder.h"
#include "services/json_log.h"
#include "platform/json.h"
#include "room_methods.h"
#include "channels/video_wnd.h"

namespace {

std::mutex g_registryMutex;
std::map<std::wstring, uint32_t> g_registeredMessages;
std::atomic<uint32_t> g_writingPadMessage{0};

// Set once on the JavaScript thread before any poster exists; read by posters afterwards.
std::atomic<platform::MessageWindow*> g_window{nullptr};
// Keeps the window object alive for the process; the pointer above is what posters read.
std::unique_ptr<platform::MessageWindow> g_windowOwner;

// Hooks: installed on the window's thread (or before it exists), called on it.
std::function<void(const std::string&)> g_jsSink;
std::function<void(const std::string&)> g_keyPointHandler;
std::function<void(const std::string&)> g_keyPointDropped;
std::function<void()> g_writingPadReload;
std::function<void(uint32_t)> g_timerObserver;
bridge::WindowFactory g_factory;

void FreeHeapText(WPARAM w, LPARAM) { delete reinterpret_cast<std::string*>(w); }

// Off once the addon has shut down: a key point dropped later is freed, not cached.
std::atomic<bool> g_cacheDropped{true};

void DropKeyPoint(WPARAM w, LPARAM) {
  std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(w));
  if (text && g_cacheDropped.load() && g_keyPointDropped) g_keyPointDropped(*text);
}

}  // namespace

uint32_t RegisterWindowMessageW(const std::wstring& name) {
  std::lock_guard<std::mutex> lock(g_registryMutex);
  auto it = g_registeredMessages.find(name);
  if (it != g_registeredMessages.end()) return it->second;
  uint32_t id = 0xC000 + static_cast<uint32_t>(g_registeredMessages.size());
  if (id > 0xFFFF) return 0;
  g_registeredMessages.emplace(name, id);
  return id;
}

uint32_t WritingPadMessage() { return g_writingPadMessage.load(); }
void SetWritingPadMessage(uint32_t id) { g_writingPadMessage.store(id); }

namespace bridge {

void SetJsEventSink(std::function<void(const std::string&)> sink) { g_jsSink = std::move(sink); }

void DeliverJsEvent(const std::string& utf8Json) {
  if (g_jsSink) g_jsSink(utf8Json);
}

void SetWindowFactory(WindowFactory factory) { g_factory = std::move(factory); }

platform::MessageWindow* CreateMainWindow() {
  if (auto* w = g_window.load()) return w;
  if (!g_factory) return nullptr;
  g_windowOwner = g_factory(&MainWndProc);
  SetJsonPoster(&PostJsonText);
  g_window.store(g_windowOwner.get());
  return g_windowOwner.get();
}

platform::MessageWindow* MainWindow() { return g_window.load(); }

void CloseMainWindow() {
  platform::MessageWindow* w = g_window.exchange(nullptr);
  if (w) w->Close();
  // The object itself stays: a poster that read the pointer just before may still call it, and
  // a closed window refuses (and frees) what it is given.
}

void SetKeyPointHandler(std::function<void(const std::string&)> handler) {
  g_keyPointHandler = std::move(handler);
}
void SetKeyPointDropHandler(std::function<void(const std::string&)> handler) {
  g_keyPointDropped = std::move(handler);
}
void StopCachingDroppedKeyPoints() { g_cacheDropped = false; }
void StartCachingDroppedKeyPoints() { g_cacheDropped = true; }
void SetWritingPadReload(std::function<void()> reload) { g_writingPadReload = std::move(reload); }
void SetTimerObserver(std::function<void(uint32_t)> observer) {
  g_timerObserver = std::move(observer);
}

}  // namespace bridge

std::string WritingPadEventText(WPARAM code) {
  const char* type = nullptr;
  switch (code) {
    case 1:
      type = "pointAndErase";
      break;
    case 2:
      type = "regionErase";
      break;
    case 3:
      type = "pageUp";
      break;
    case 4:
      type = "pageDown";
      break;
    default:
      return "";
  }
  char buffer[1024];
  snprintf(buffer, sizeof(buffer), "{\"MsgType\": \"writingPad\",\"type\":\"%s\"}", type);
  return buffer;
}

LRESULT MainWndProc(uint32_t msg, WPARAM wParam, LPARAM lParam) {
  uint32_t pad = g_writingPadMessage.load();
  if (pad != 0 && msg == pad) {
    std::string text = WritingPadEventText(wParam);
    if (!text.empty()) {
      bridge::DeliverJsEvent(text);
      LogCommon("%s", text.c_str());
    } else if (wParam == 255) {
      // The pad asks to be opened again.
      if (g_writingPadReload) g_writingPadReload();
    }
    return 0;
  }

  AudioChannelHolder& holder = AudioChannelHolder::Instance();
  switch (msg) {
    case WM_MESSAGE_JSON_SEND: {
      if (wParam == 0) return 0;
      std::string text(reinterpret_cast<const char*>(wParam));
      bridge::DeliverJsEvent(text);
      return 0;
    }
    case WM_MESSAGE_JSON_POST: {
      std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(wParam));
      if (text) bridge::DeliverJsEvent(*text);
      return 0;
    }
    case WM_MESSAGE_TENCENT_NOTIFY: {
      auto current = holder.Current();
      if (!current) return 0;
      std::shared_ptr<AudioChannel> target =
          holder.CurrentType() == 2 ? current : holder.KeptInstance(2);
      if (target) target->OnLocalNotify(msg, wParam, lParam);
      return 0;
    }
    case WM_MESSAGE_CLOSE_MEDIA:
      holder.WithCurrentLocked([](AudioChannel& c) { c.CloseMediaDevice(); });
      return 0;
    case WM_MESSAGE_AGORA_JOINED:
      holder.WithCurrentLocked([](AudioChannel& c) { c.OnAgoraJoinChannleSuc(); });
      return 0;
    case WM_MESSAGE_KEY_POINT: {
      std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(wParam));
      if (text && g_keyPointHandler) g_keyPointHandler(*text);
      return 0;
    }
    case WM_MESSAGE_TIMER_CHANGE: {
      platform::MessageWindow* w = bridge::MainWindow();
      if (!w) return 0;
      uint32_t id = static_cast<uint32_t>(wParam);
      if (lParam > 0)
        w->SetTimer(id, static_cast<uint32_t>(lParam));
      else
        w->KillTimer(id);
      return 0;
    }
    case WM_MESSAGE_VIDEO_EVENTS:
      VideoWndManager::GetInstance().ProcessEvents();
      return 0;
    case WM_MESSAGE_RUN_TASK: {
      std::unique_ptr<std::function<void()>> task(reinterpret_cast<std::function<void()>*>(wParam));
      if (task && *task) (*task)();
      return 0;
    }
    case WM_MESSAGE_TENCENT_ROOM: {
      std::unique_ptr<std::string> roomId(reinterpret_cast<std::string*>(wParam));
      if (roomId) room_methods::DeliverTencentRoom(*roomId);
      return 0;
    }
    case platform::WM_TIMER:
      if (g_timerObserver) g_timerObserver(static_cast<uint32_t>(wParam));
      CAVControl::onChannelTimer(static_cast<uint32_t>(wParam));
      return 0;
    default:
      return 0;
  }
}

// The channels' way to JavaScript (declared with the channel interface).

bool PostJsonText(const std::string& utf8Json) {
  platform::MessageWindow* w = bridge::MainWindow();
  if (!w) return false;
  auto* copy = new std::string(utf8Json);
  if (w->Post(WM_MESSAGE_JSON_POST, reinterpret_cast<WPARAM>(copy), 0, &FreeHeapText)) return true;
  delete copy;  // refused by a closed window
  return false;
}

LRESULT SendJsonText(const std::string& utf8Json) {
  platform::MessageWindow* w = bridge::MainWindow();
  if (!w) return 0;
  return w->Send(WM_MESSAGE_JSON_SEND, reinterpret_cast<WPARAM>(utf8Json.c_str()), 0);
}

std::string BuildKeyPointJson(const std::string& eid, const std::string& ep, int32_t ev) {
  Json::Value point(Json::objectValue);
  point["eid"] = eid;
  if (!ep.empty()) point["ep"] = ep;
  if (ev > 0) point["ev"] = ev;
  return platform::ToCompactJson(point);
}

void PostKeyPointToBI(const std::string& eid, const std::string& ep, int32_t ev) {
  std::string text = BuildKeyPointJson(eid, ep, ev);
  LogCommon(" PostKeyPointToBI: %s", eid.c_str());
  platform::MessageWindow* w = bridge::MainWindow();
  if (!w) return;
  auto* copy = new std::string(std::move(text));
  if (!w->Post(WM_MESSAGE_KEY_POINT, reinterpret_cast<WPARAM>(copy), 0, &DropKeyPoint))
    DropKeyPoint(reinterpret_cast<WPARAM>(copy), 0);
}

bool PostTimerChange(uint32_t id, uint32_t periodMs) {
  platform::MessageWindow* w = bridge::MainWindow();
  if (!w) return false;
  return w->Post(WM_MESSAGE_TIMER_CHANGE, id, static_cast<LPARAM>(periodMs));
}
