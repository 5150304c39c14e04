#pragma once
// Tests: a bridge window on a thread of its own, whose events go to a recorder.
#include <memory>

#include "module/bridge_window.h"
#include "testing/event_recorder.h"

using testsupport::EventRecorder;

inline platform::MessageWindow* MakeThreadBridgeWindow(EventRecorder& recorder) {
  bridge::SetWindowFactory([](bridge::Handler h) {
    return std::make_unique<platform::ThreadMessageWindow>(std::move(h));
  });
  bridge::SetJsEventSink([&recorder](const std::string& e) { recorder.Add(e); });
  return bridge::CreateMainWindow();
}
