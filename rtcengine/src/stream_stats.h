#pragma once
// Per-stream statistics: the WebRTC manager's raw counters (tFrontState records) turned into
// bitrates and loss rates against the previous counters of each peer connection (cal_aux).
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "peerconnection/webrtc_manager.h"
#include "qvrtc/IRtcEngine.h"

namespace qvrtc {

// Previous counters of one peer connection.
struct CalAux {
  struct Counters {
    uint64_t time = 0;  // ms
    uint64_t bytes = 0;
    int32_t packets = 0;
    int32_t lost = 0;
  };
  int32_t peerId = 0;
  Counters video, audio;
};

struct BlockRates {
  double kbps = 0;
  double loss = 0;  // percent
};
// Rates between two readings of one media block, `cur` later than `prev`. A sender's loss is
// over the packets sent; a receiver's over the packets expected (received + lost), so it stays
// within 100 %. No new packets give a loss of 0; counters that went backwards count as 0.
BlockRates ComputeRates(const CalAux::Counters& prev, const CalAux::Counters& cur,
                        bool overExpected);

class StreamStatistics {
 public:
  // The uid of a peer connection (0 when none is known).
  using UidOf = std::function<uint32_t(int32_t peerId)>;
  // Which stream a peer connection belongs to.
  enum class Owner { Local, Remote, Gone };
  using OwnerOf = std::function<Owner(int32_t peerId)>;

  // One delivery of the manager. Records whose directions or media types are not valid get
  // peerId 0 and are skipped.
  void Apply(tFrontState* records, int count, const OwnerOf& ownerOf, const UidOf& uidOf);
  // The statistics as the host gets them (the load fields left 0); false when there are none.
  bool Snapshot(QVRTC::RtcStats* out) const;

  // The statistics of a uid (the local ones when it is `localUid`); uid 0 does nothing.
  void DeleteUid(uint32_t uid, uint32_t localUid);
  void ClearAll();
  // The previous counters of a peer connection that stopped.
  void DropPeer(int32_t peerId);
  void ResetLocalAux();
  void ClearRemoteAux();

 private:
  // Under statsMutex_.
  void LocalUpdate(const tFrontState& r, const UidOf& uidOf);
  void RemoteUpdate(const tFrontState& r, const UidOf& uidOf);
  // Forgets the previous counters of a peer connection; `seenGone`: found in a delivery after
  // its stream went away (rather than told by its stop result).
  void DropAux(int32_t peerId, bool seenGone);

  // Lock order: statsMutex_, then auxMutex_, then whatever the callbacks take.
  mutable std::mutex statsMutex_;
  QVRTC::RtcStats local_{};  // localUid 0: none; its remote list stays empty
  std::vector<QVRTC::RtcRemoteStats> remote_;
  std::mutex auxMutex_;
  CalAux localAux_;
  std::vector<CalAux> remoteAux_;
};

}  // namespace qvrtc
