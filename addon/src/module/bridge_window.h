#pragma once
// The bridge window QvMainHwnd: the one way from any thread of the addon to JavaScript. It lives
// on the JavaScript thread (a libuv adapter in the addon, a plain thread in tests); its handler
// MainWndProc turns messages into JavaScript events, channel calls and analytics posts, and runs
// the addon's timers 1-6.
//
// Any thread may:
//   PostJsonText(json)          event to JavaScript, queued (message 1326)
//   SendJsonText(json)          event to JavaScript, returns once delivered (message 1325)
//   PostKeyPointToBI(eid,ep,ev) analytics key point (message 1330)
//   PostTimerChange(id, ms)     arm (ms > 0) or kill (ms == 0) a timer on the window's thread
//   MainWindow()                the window itself, for other messages (1327-1329)
// Nothing here blocks while holding a lock the JavaScript thread may take.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "channels/audio_channel.h"
#include "platform/message_window.h"

using platform::LPARAM;
using platform::LRESULT;
using platform::WPARAM;

// WM_MESSAGE_JSON_SEND (1325) and WM_MESSAGE_JSON_POST (1326) are the channels' own.
constexpr uint32_t WM_MESSAGE_TENCENT_NOTIFY = platform::WM_USER + 303;  // 1327
constexpr uint32_t WM_MESSAGE_CLOSE_MEDIA = platform::WM_USER + 304;     // 1328
constexpr uint32_t WM_MESSAGE_AGORA_JOINED = platform::WM_USER + 305;    // 1329
constexpr uint32_t WM_MESSAGE_KEY_POINT = platform::WM_USER + 306;       // 1330
// Ours: a timer change asked for by another thread (wParam id, lParam period in ms, 0 kills).
constexpr uint32_t WM_MESSAGE_TIMER_CHANGE = platform::WM_USER + 340;  // 1364
// Ours: the video windows have X events queued (none of the message's words are used).
constexpr uint32_t WM_MESSAGE_VIDEO_EVENTS = platform::WM_USER + 341;  // 1365
// Ours: the Tencent room waiter hands on a room id (wParam: a heap text the window frees).
constexpr uint32_t WM_MESSAGE_TENCENT_ROOM = platform::WM_USER + 342;  // 1366

constexpr uint32_t TIMER_JOIN_ROOM = 1;
constexpr uint32_t TIMER_LOCAL_VIDEO = 2;
constexpr uint32_t TIMER_LOCAL_AUDIO = 3;
constexpr uint32_t TIMER_REMOTE_VIDEO = 4;
constexpr uint32_t TIMER_REMOTE_AUDIO = 5;
constexpr uint32_t TIMER_FILE_CACHE_UPLOAD = 6;
constexpr uint32_t kFileCacheUploadPeriodMs = 20000;

// Registered window messages: one process-wide id per name, from 0xC000 up; never 0.
uint32_t RegisterWindowMessageW(const std::wstring& name);
// The writing-pad message "HanvonLumora_2017" (0 until InitModule registered it).
uint32_t WritingPadMessage();
void SetWritingPadMessage(uint32_t id);

namespace bridge {

using Handler = platform::MessageWindow::Handler;
using WindowFactory = std::function<std::unique_ptr<platform::MessageWindow>(Handler)>;

// Where events for JavaScript go; the addon installs InvokeJsCallback, tests a recorder.
// Called on the window's thread only.
void SetJsEventSink(std::function<void(const std::string&)> sink);
void DeliverJsEvent(const std::string& utf8Json);

// Makes the window that CreateMainWindow builds (the addon: its libuv adapter).
void SetWindowFactory(WindowFactory factory);
// On the would-be owner thread: builds the window once and keeps it for the process; a second
// call returns the same window. Null when no factory is set.
platform::MessageWindow* CreateMainWindow();
// The window, or null before CreateMainWindow. The object outlives every poster: it is closed at
// exit, never freed while the process runs.
platform::MessageWindow* MainWindow();
// Exit: closes the window (later posts are refused and freed) and forgets it.
void CloseMainWindow();

// Hooks for the services that the window hands work to. Each runs on the window's thread.
// Analytics: the key-point JSON of message 1330 (BuriedPoint::PostKeyPoint).
void SetKeyPointHandler(std::function<void(const std::string&)> handler);
// Analytics: a key point that will never be handled (still queued when the window closes, or
// posted after). Any thread.
void SetKeyPointDropHandler(std::function<void(const std::string&)> handler);
// The end of the addon's shutdown: key points dropped from now on are only freed. Start: the
// drop handler is called again (the default).
void StopCachingDroppedKeyPoints();
void StartCachingDroppedKeyPoints();
// Writing pad code 255: load and open the pad again (CQVTablet::QVLoadD).
void SetWritingPadReload(std::function<void()> reload);
// Tests and benchmarks: sees every timer tick before it is handled.
void SetTimerObserver(std::function<void(uint32_t id)> observer);

// Test build only: closes and frees every window made so far and forgets the factory, the hooks
// and the writing-pad message. No poster or window thread may still run.
void ResetForTesting();

}  // namespace bridge

LRESULT MainWndProc(uint32_t msg, WPARAM wParam, LPARAM lParam);

// Any thread. False when there is no window yet (the event is lost) or it is closed.
bool PostJsonText(const std::string& utf8Json);
// Any thread; runs inline on the window's thread. Must not be called holding the channel mutex.
LRESULT SendJsonText(const std::string& utf8Json);
// {"eid":name,"ep":param (only when not empty),"ev":value (only when above 0)}, compact.
std::string BuildKeyPointJson(const std::string& eid, const std::string& ep, int32_t ev);
void PostKeyPointToBI(const std::string& eid, const std::string& ep, int32_t ev);
bool PostTimerChange(uint32_t id, uint32_t periodMs);
// The writing-pad event text for a pad code; "" when the code makes no event.
std::string WritingPadEventText(WPARAM code);
