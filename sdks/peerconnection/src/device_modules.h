#pragma once
#include "peerconnection/webrtc_manager.h"

namespace peerconnection {
IWebrtcAudioDevice* AudioDevices();
IWebrtcVideoDevice* VideoDevices();
void ForceSimulated(bool force);
}  // namespace peerconnection
