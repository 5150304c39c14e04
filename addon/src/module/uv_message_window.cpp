#include "uv_message_window.h"

#include <chrono>

UvMessageWindow::UvMessageWindow(uv_loop_t* loop, Handler handler, PumpScope scope)
    : MessageWindow(std::move(handler)),
      async_(new uv_async_t),
      timer_(new uv_timer_t),
      scope_(std::move(scope)) {
  BindOwnerThread();
  SetPostLimit(kMaxQueuedPosts);
  uv_async_init(loop, async_, &UvMessageWindow::OnAsync);
  uv_timer_init(loop, timer_);
  async_->data = this;
  timer_->data = this;
  uv_unref(reinterpret_cast<uv_handle_t*>(async_));
  uv_unref(reinterpret_cast<uv_handle_t*>(timer_));
}

UvMessageWindow::~UvMessageWindow() {
  // The handles belong to libuv once closing; only never-closed ones would leak here.
}

void UvMessageWindow::Wake() {
  // No lock: posters are inside Wake() only while the window is open, and CloseHandles closes
  // the window (which waits for them) before it closes the handle.
  uv_async_send(async_);
}

void UvMessageWindow::OnAsync(uv_async_t* handle) {
  static_cast<UvMessageWindow*>(handle->data)->RunPump();
}

void UvMessageWindow::OnTimer(uv_timer_t* handle) {
  static_cast<UvMessageWindow*>(handle->data)->RunPump();
}

void UvMessageWindow::RunPump() {
  std::optional<Clock::time_point> next;
  // A bounded batch per turn: a flood of posts must not keep the loop from its own timers and
  // I/O. What is left is pumped on the loop's next turn.
  auto pump = [&] { next = Pump(kMessagesPerTurn); };
  if (scope_)
    scope_(pump);
  else
    pump();
  // Left-over messages bring no wake of their own: the loop comes back for them next turn.
  // A handler may have closed the handles (the loop's thread only, as here).
  if (closing_) return;
  if (MessagesPending()) uv_async_send(async_);
  if (!next) {
    uv_timer_stop(timer_);
    return;
  }
  auto wait = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now());
  uint64_t ms = wait.count() > 0 ? static_cast<uint64_t>(wait.count()) : 0;
  uv_timer_start(timer_, &UvMessageWindow::OnTimer, ms, 0);
}

void UvMessageWindow::CloseHandles(std::function<void()> closed) {
  Close();
  if (closing_) return;
  closing_ = true;
  closed_ = std::move(closed);
  pendingCloses_ = 2;
  uv_close(reinterpret_cast<uv_handle_t*>(async_), &UvMessageWindow::OnClosed);
  uv_close(reinterpret_cast<uv_handle_t*>(timer_), &UvMessageWindow::OnClosed);
}

void UvMessageWindow::OnClosed(uv_handle_t* handle) {
  auto* self = static_cast<UvMessageWindow*>(handle->data);
  if (handle->type == UV_ASYNC)
    delete reinterpret_cast<uv_async_t*>(handle);
  else
    delete reinterpret_cast<uv_timer_t*>(handle);
  if (--self->pendingCloses_ == 0 && self->closed_) {
    auto closed = std::move(self->closed_);
    closed();
  }
}
