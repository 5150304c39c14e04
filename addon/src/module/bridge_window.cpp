/*
 * Carries work from other threads to the window's thread, where it becomes JavaScript events,
 * channel calls, timer changes and analytics hooks. The posting functions near the end wrap their
 * data in a message, and GuardedWndProc passes each message to MainWndProc, which dispatches on
 * its number. Text posted to the queue travels as a heap string with one owner at a time: the
 * poster until the post is accepted, then the handler or the message's free function.
 * CreateMainWindow must have run with a factory set, because until then the posting functions find
 * no window and give up.
 */
#include "bridge_window.h"

#include <mutex>

#include "av_control.h"
#include "bridge_window_state.h"
#include "exception_boundary.h"
#include "channels/channel_holder.h"
#include "services/json_log.h"
#include "platform/json.h"
#include "room_methods.h"
#include "channels/video_wnd.h"

namespace bridge {

BridgeState& State() {
  static BridgeState state;
  return state;
}

void DroppedKeyPoints::SetHandler(std::function<void(const std::string&)> handler) {
  // An empty handler is stored as a null pointer, so Drop needs just one test before calling it.
  auto shared =
      handler ? std::make_shared<const std::function<void(const std::string&)>>(std::move(handler))
              : nullptr;
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(shared);
}

void DroppedKeyPoints::Drop(const std::string& text) {
  if (!caching.load()) return;
  // The shared copy keeps the handler alive after the lock is released, even if SetHandler
  // replaces it meanwhile. The handler may therefore call SetHandler itself without deadlock, but
  // a replaced handler can still be running when SetHandler returns.
  std::shared_ptr<const std::function<void(const std::string&)>> handler;
  {
    std::lock_guard<std::mutex> lock(mu_);
    handler = handler_;
  }
  if (handler) (*handler)(text);
}

}  // namespace bridge

namespace {

void FreeHeapText(WPARAM w, LPARAM) { delete reinterpret_cast<std::string*>(w); }

void DropKeyPoint(WPARAM w, LPARAM) {
  std::unique_ptr<std::string> text(reinterpret_cast<std::string*>(w));
  if (text) bridge::State().dropped.Drop(*text);
}

}  // namespace

uint32_t RegisterWindowMessageW(const std::wstring& name) {
  auto& registry = bridge::State().registry;
  std::lock_guard<std::mutex> lock(registry.mu);
  auto it = registry.ids.find(name);
  if (it != registry.ids.end()) return it->second;
  // Names are never erased here, so the map's size gives the next free id: the first name gets
  // 0xC000, the third 0xC002. After 16384 names the next would be 0x10000, so a new name gets 0
  // and is not stored, while known names still resolve.
  uint32_t id = 0xC000 + static_cast<uint32_t>(registry.ids.size());
  if (id > 0xFFFF) return 0;
  registry.ids.emplace(name, id);
  return id;
}

uint32_t WritingPadMessage() { return bridge::State().registry.writingPad.load(); }
void SetWritingPadMessage(uint32_t id) { bridge::State().registry.writingPad.store(id); }

namespace bridge {

void SetJsEventSink(std::function<void(const std::string&)> sink) {
  State().hooks.jsSink = std::move(sink);
}

void DeliverJsEvent(const std::string& utf8Json) {
  if (State().hooks.jsSink) State().hooks.jsSink(utf8Json);
}

void SetWindowFactory(WindowFactory factory) {
  std::lock_guard<std::mutex> lock(State().slot.mu);
  State().slot.factory = std::move(factory);
}

namespace {
// One message at a time: a throw while handling one is logged, that message counts as handled
// (result 0, what a sender of a closed window gets) and the rest of the batch is still delivered.
LRESULT GuardedWndProc(uint32_t msg, WPARAM wParam, LPARAM lParam) {
  return boundary::Call("MainWndProc", LRESULT{0},
                        [&] { return MainWndProc(msg, wParam, lParam); });
}
}  // namespace

platform::MessageWindow* CreateMainWindow() {
  WindowSlot& slot = State().slot;
  if (auto* w = slot.window.load()) return w;
  platform::MessageWindow* made = nullptr;
  {
    std::lock_guard<std::mutex> lock(slot.mu);
    if (!slot.factory) return nullptr;
    // The window pointer is null here, so an owner still in the slot was closed earlier. Moving it
    // aside keeps the assignment below from destroying it.
    if (slot.owner) slot.retired.push_back(std::move(slot.owner));
    slot.owner = slot.factory(&GuardedWndProc);
    made = slot.owner.get();
  }
  SetJsonPoster(&PostJsonText);
  // Published last, once the slot owns the window and the JSON poster is installed. If the factory
  // returned null, the pointer stays null and a later call tries again.
  slot.window.store(made);
  return made;
}

platform::MessageWindow* MainWindow() { return State().slot.window.load(); }

void CloseMainWindow() {
  // The exchange hands the pointer to a single caller, so a second call finds null and does not
  // close the window again.
  platform::MessageWindow* w = State().slot.window.exchange(nullptr);
  if (w) w->Close();
  // The object itself stays: a poster that read the pointer just before may still call it, and
  // a closed window refuses (and frees) what it is given.
}

void SetKeyPointHandler(std::function<void(const std::string&)> handler) {
  State().hooks.keyPoint = std::move(handler);
}
void SetKeyPointDropHandler(std::function<void(const std::string&)> handler) {
  State().dropped.SetHandler(std::move(handler));
}
void StopCachingDroppedKeyPoints() { State().dropped.caching = false; }
void StartCachingDroppedKeyPoints() { State().dropped.caching = true; }
void SetWritingPadReload(std::function<void()> reload) {
  State().hooks.writingPadReload = std::move(reload);
}
void SetTimerObserver(std::function<void(uint32_t)> observer) {
  State().hooks.timerObserver = std::move(observer);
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
  bridge::BridgeState& state = bridge::State();
  uint32_t pad = state.registry.writingPad.load();
  // The pad's id is assigned at run time, so it cannot be a case label below. The test against 0
  // keeps a message numbered 0 from matching while no pad message is registered.
  if (pad != 0 && msg == pad) {
    std::string text = WritingPadEventText(wParam);
    if (!text.empty()) {
      bridge::DeliverJsEvent(text);
      LogCommon("%s", text.c_str());
    } else if (wParam == 255) {
      // The pad asks to be opened again.
      if (state.hooks.writingPadReload) state.hooks.writingPadReload();
    }
    return 0;
  }

  AudioChannelHolder& holder = AudioChannelHolder::Instance();
  switch (msg) {
    case WM_MESSAGE_JSON_SEND: {
      if (wParam == 0) return 0;
      // The text still belongs to the sender, which waits inside SendJsonText, so it is copied and
      // must not be freed here. The posted variant below owns its string and deletes it.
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
      // The notification is meant for the type 2 channel, which may no longer be the current one;
      // the holder's kept instance is used then. With no current channel at all, the message is
      // ignored.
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
      if (text && state.hooks.keyPoint) state.hooks.keyPoint(*text);
      return 0;
    }
    case WM_MESSAGE_TIMER_CHANGE: {
      platform::MessageWindow* w = bridge::MainWindow();
      if (!w) return 0;
      uint32_t id = static_cast<uint32_t>(wParam);
      // For example, PostTimerChange(6, 20000) arrives as wParam 6 and lParam 20000 and arms timer
      // 6; a period of 0 takes the other branch and kills it.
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
      // Ownership is taken before the call, so the task is freed even when it is empty or throws.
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
      if (state.hooks.timerObserver) state.hooks.timerObserver(static_cast<uint32_t>(wParam));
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
  // The free function covers a message that was accepted but never handled; a refused post leaves
  // the copy with this function.
  if (w->Post(WM_MESSAGE_JSON_POST, reinterpret_cast<WPARAM>(copy), 0, &FreeHeapText)) return true;
  delete copy;  // refused by a closed window
  return false;
}

LRESULT SendJsonText(const std::string& utf8Json) {
  platform::MessageWindow* w = bridge::MainWindow();
  if (!w) return 0;
  // Passing the caller's buffer without a copy works because Send returns after the handler has
  // finished. The handler reads it as a C string, so text after an embedded NUL is lost. The
  // result is 0 with or without a window, so it does not show delivery.
  return w->Send(WM_MESSAGE_JSON_SEND, reinterpret_cast<WPARAM>(utf8Json.c_str()), 0);
}

std::string BuildKeyPointJson(const std::string& eid, const std::string& ep, int32_t ev) {
  Json::Value point(Json::objectValue);
  point["eid"] = eid;
  // With eid "join", an empty ep and ev 3 the result is {"eid":"join","ev":3}; with ev 0 or
  // negative it is {"eid":"join"}.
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
  // A refused point takes the same route as one discarded from the queue: DropKeyPoint offers it
  // to the drop handler and frees the copy.
  if (!w->Post(WM_MESSAGE_KEY_POINT, reinterpret_cast<WPARAM>(copy), 0, &DropKeyPoint))
    DropKeyPoint(reinterpret_cast<WPARAM>(copy), 0);
}

bool PostTimerChange(uint32_t id, uint32_t periodMs) {
  platform::MessageWindow* w = bridge::MainWindow();
  if (!w) return false;
  return w->Post(WM_MESSAGE_TIMER_CHANGE, id, static_cast<LPARAM>(periodMs));
}
