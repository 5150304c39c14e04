#pragma once
// What the engine's tests against devcloud's signalling server share: the test CA, the users
// and fresh stand-ins beside a started server.
#include <string>
#include <vector>

#include "log_mgr.h"
#include "peerconnection/peerconnection_testing.h"
#include "qvlibwebsocket/qvlibwebsocket_testing.h"
#include "testing/devcloud_signalling.h"

namespace qvrtc_test {

inline const std::string kCaDir = std::string(QVRTC_TEST_BUILD_DIR) + "/test-ca";
constexpr unsigned kUid = 900000001;
constexpr unsigned kPeer = 900000002;

// A fresh engine log, stand-ins as a new process finds them (simulated devices, the test CA)
// and the signalling server started (`extra`: e.g. its media server).
inline bool StartSignalling(testsupport::DevcloudSignalling& server,
                            const std::vector<std::string>& extra = {}) {
  qvrtc::LogMgr::GetInstance()->ResetForTesting();
  peerconnection_testing::Reset();
  peerconnection_testing::ForceSimulatedDevices(true);
  qvlibwebsocket_testing::Reset();
  qvlibwebsocket_testing::SetCaFile(kCaDir + "/ca.pem");
  return server.Start(kCaDir + "/server.pem", kCaDir + "/server-key.pem", extra);
}

}  // namespace qvrtc_test
