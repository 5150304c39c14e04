#pragma once
// The addon's side of JavaScript: the one callback, and the argument helpers that need no engine.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

// JavaScript thread only: calls the stored callback with the text; an exception it throws is
// logged and cleared. Without a stored callback the event is dropped.
void InvokeJsCallback(const std::string& utf8Json);

// A window argument: the first four bytes, little-endian; nothing when fewer than four.
inline std::optional<uint32_t> WindowFromBytes(const uint8_t* data, size_t length) {
  if (!data || length < 4) return std::nullopt;
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

// Stops the test-control poster threads (exit hook).
void TestingStopAll();
