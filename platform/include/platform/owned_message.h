#pragma once
// A window message whose payload is a heap object owned by whoever holds it: the poster moves a
// std::unique_ptr in, the queue holds it while the message waits (and frees it when the window
// closes first), the handler takes it back as a std::unique_ptr. A post the window refuses frees
// the payload at once. The message number and its payload type are declared together, once:
//
//   using SliderChanged = platform::OwnedMessage<WM_SLIDER_CHANGED, _SliderInfo>;
//   SliderChanged::Post(window, std::make_unique<_SliderInfo>(...));
//   case SliderChanged::kId: { auto info = SliderChanged::Take(w, l); ... }
//
// The payload travels in one of the two words (wParam unless said otherwise); the other word
// carries a plain value the message owns nothing of.
#include <cstdint>
#include <memory>
#include <utility>

#include "platform/message_window.h"

namespace platform {

enum class PayloadWord { kWParam, kLParam };

template <uint32_t Msg, class T, PayloadWord In = PayloadWord::kWParam>
struct OwnedMessage {
  static constexpr uint32_t kId = Msg;
  using Payload = T;

  // The two words for a payload and the plain value beside it.
  static std::pair<WPARAM, LPARAM> Words(T* payload, uintptr_t other) {
    const auto address = reinterpret_cast<uintptr_t>(payload);
    if constexpr (In == PayloadWord::kWParam)
      return {static_cast<WPARAM>(address), static_cast<LPARAM>(other)};
    else
      return {static_cast<WPARAM>(other), static_cast<LPARAM>(address)};
  }
  // The handler's side: the payload is the caller's from here on (null when none was posted).
  static std::unique_ptr<T> Take(WPARAM w, LPARAM l) { return std::unique_ptr<T>(Address(w, l)); }
  // The payload's address, still owned by the message.
  static T* Address(WPARAM w, LPARAM l) {
    const uintptr_t address =
        In == PayloadWord::kWParam ? static_cast<uintptr_t>(w) : static_cast<uintptr_t>(l);
    return reinterpret_cast<T*>(address);
  }
  // The queue's deleter for a message dropped undelivered.
  static void Free(WPARAM w, LPARAM l) { Take(w, l); }

  // Posts through `post(msg, w, l, free)`, any poster that either queues the message with the
  // deleter (true) or refuses it leaving the payload with the caller (false).
  template <class PostFn>
  static bool PostVia(PostFn&& post, std::unique_ptr<T> payload, uintptr_t other = 0) {
    const auto [w, l] = Words(payload.get(), other);
    if (!post(kId, w, l, &Free)) return false;  // `payload` frees it
    payload.release();                          // the queue owns it now
    return true;
  }
  static bool Post(MessageWindow* window, std::unique_ptr<T> payload, uintptr_t other = 0) {
    if (!window) return false;
    return PostVia([window](uint32_t msg, WPARAM w, LPARAM l,
                            MessageWindow::FreeFn free) { return window->Post(msg, w, l, free); },
                   std::move(payload), other);
  }
};

// A message that is only ever sent, with a pointer to an object the sender keeps: the send is
// over when the handler returns, so the handler reads the object and owns nothing.
template <uint32_t Msg, class T, PayloadWord In = PayloadWord::kWParam>
struct BorrowedMessage {
  static constexpr uint32_t kId = Msg;
  static std::pair<WPARAM, LPARAM> Words(const T* object, uintptr_t other) {
    return OwnedMessage<Msg, T, In>::Words(const_cast<T*>(object), other);
  }
  static const T* Get(WPARAM w, LPARAM l) { return OwnedMessage<Msg, T, In>::Address(w, l); }
};

}  // namespace platform
