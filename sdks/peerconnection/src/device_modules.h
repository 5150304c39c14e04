#pragma once
#include <string>

#include "peerconnection/webrtc_manager.h"

namespace peerconnection {
IWebrtcAudioDevice* AudioDevices();
IWebrtcVideoDevice* VideoDevices();
void ForceSimulated(bool force);
// The devices a peer captures from and plays to: the chosen (else the current) one where it is
// a real device, empty where only simulated devices exist.
std::string ChosenCamera();
std::string ChosenMicrophone();
std::string ChosenSpeaker();
}  // namespace peerconnection
