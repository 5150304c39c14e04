// Exported special members of the abstract interfaces: they only set the virtual table.
#include "qvrtc/IRtcEngine.h"

namespace QVRTC {
IRtcEngine::IRtcEngine() = default;
IRtcEngine::IRtcEngine(const IRtcEngine&) = default;
IRtcEngine& IRtcEngine::operator=(const IRtcEngine&) = default;
IRtcEngine::~IRtcEngine() = default;
IPacketObserver::IPacketObserver() = default;
IPacketObserver::IPacketObserver(const IPacketObserver&) = default;
IPacketObserver& IPacketObserver::operator=(const IPacketObserver&) = default;
}  // namespace QVRTC
