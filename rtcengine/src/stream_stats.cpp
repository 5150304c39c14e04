/*
 * Turns the running counters of peer connections into bitrates and loss, and keeps the latest
 * results for Snapshot. Apply takes a batch of records and sorts them by owner; the first record
 * of a peer connection just stores base counters, and later ones are measured against them.
 * Results are guarded by statsMutex_ and base counters by auxMutex_. Where both are needed,
 * statsMutex_ is taken first, and new code must keep that order.
 */
#include "stream_stats.h"

#include <algorithm>

#include "log_mgr.h"

namespace qvrtc {

namespace {

// A word of a media block by its offset from the block's start.
int32_t Word(const TWebrtc_ST_Media& m, int offset) {
  // Offsets are in bytes and words are 4 bytes wide, so 220 and 224 are neighbours. There is no
  // range check: an offset must be a multiple of 4 from the start of word and lie inside the
  // array.
  return m.word[(offset - static_cast<int>(offsetof(TWebrtc_ST_Media, word))) / 4];
}

// Needed because Set below files whatever is not VIDEO under audio, so an unknown type would
// overwrite the audio counters.
bool Valid(const TWebrtc_ST_Media& m) {
  return (m.mode == TWebrtc_ST_Media::SEND || m.mode == TWebrtc_ST_Media::RECEIVE) &&
         (m.mediaType == TWebrtc_ST_Media::AUDIO || m.mediaType == TWebrtc_ST_Media::VIDEO);
}

CalAux::Counters Sent(const TWebrtc_ST_Media& m) {
  return {m.timestamp, m.sentBytes, m.sentPackets, Word(m, 184)};
}

CalAux::Counters Received(const TWebrtc_ST_Media& m) {
  return {m.timestamp, m.recvBytes, m.recvPackets, Word(m, 184)};
}

// Returns a reference, through which the callers replace the stored counters.
CalAux::Counters& Set(CalAux& aux, const TWebrtc_ST_Media& m) {
  return m.mediaType == TWebrtc_ST_Media::VIDEO ? aux.video : aux.audio;
}

// The rates of a block whose time stamp advanced past its previous counters, which it then
// replaces; false (nothing changed) otherwise.
bool Advance(CalAux& aux, const TWebrtc_ST_Media& m, bool local, BlockRates* rates) {
  CalAux::Counters& prev = Set(aux, m);
  const CalAux::Counters cur = local ? Sent(m) : Received(m);
  // A repeated or older record gives no rates and leaves the base alone, so the next newer one is
  // measured over the full time since the last accepted record.
  if (cur.time <= prev.time) return false;
  *rates = ComputeRates(prev, cur, !local);
  // prev refers to the stored counters, so it may be overwritten only after the rates have been
  // computed from it.
  prev = cur;
  return true;
}

CalAux FirstCounters(int32_t peerId, const tFrontState& r, bool local) {
  CalAux aux;
  aux.peerId = peerId;
  for (const auto& m : r.media) Set(aux, m) = local ? Sent(m) : Received(m);
  return aux;
}

}  // namespace

// Example: 125000 more bytes in 1000 ms are 125 bytes per ms, or 1000 kbps. Counters that fell
// back count as no progress, not as a negative rate.
BlockRates ComputeRates(const CalAux::Counters& prev, const CalAux::Counters& cur,
                        bool overExpected) {
  BlockRates r;
  const int64_t ms = static_cast<int64_t>(cur.time - prev.time);
  if (ms > 0 && cur.bytes > prev.bytes)
    r.kbps =
        static_cast<double>(cur.bytes - prev.bytes) / static_cast<double>(ms) * 1000 * 8 / 1000;
  // Widened to 64 bits before subtracting, so that the difference of two 32-bit counters cannot
  // overflow.
  const int64_t lost = std::max<int64_t>(0, int64_t{cur.lost} - prev.lost);
  int64_t packets = std::max<int64_t>(0, int64_t{cur.packets} - prev.packets);
  // Received packets do not include the lost ones, so these are added to get the expected number:
  // 95 received and 5 lost give 5 / 100, or 5 %. For sent blocks the packet count is the base as
  // it stands.
  if (overExpected) packets += lost;
  // Without packets in the interval the loss keeps its initial value, which avoids a division by
  // zero. The cap matters for sent blocks, where more losses may be reported than packets sent in
  // the same interval.
  if (packets > 0) r.loss = std::min(100.0, static_cast<double>(lost) / packets * 100);
  return r;
}

void StreamStatistics::Apply(tFrontState* records, int count, const OwnerOf& ownerOf,
                             const UidOf& uidOf) {
  if (!records || count <= 0) return;
  // One bad block voids the whole record. This writes to the caller's array: peerId 0 makes the
  // loop below skip the record.
  for (int i = 0; i < count; ++i)
    if (!Valid(records[i].media[0]) || !Valid(records[i].media[1])) records[i].peerId = 0;
  // Held while ownerOf and uidOf run, so neither may call back into Snapshot, DeleteUid or
  // ClearAll, which take the same lock.
  std::lock_guard<std::mutex> g(statsMutex_);
  for (int i = 0; i < count; ++i) {
    const tFrontState& r = records[i];
    if (r.peerId <= 0) continue;
    switch (ownerOf(r.peerId)) {
      case Owner::Local:
        LocalUpdate(r, uidOf);
        break;
      case Owner::Remote:
        RemoteUpdate(r, uidOf);
        break;
      case Owner::Gone:
        // Drops the base counters alone; published results stay until DeleteUid or ClearAll.
        DropAux(r.peerId, true);
        break;
    }
  }
}

void StreamStatistics::LocalUpdate(const tFrontState& r, const UidOf& uidOf) {
  std::lock_guard<std::mutex> a(auxMutex_);
  // Counters of another (earlier) peer connection are no base for this one.
  if (localAux_.peerId != r.peerId) {
    QVLOG_INFO("[status-aux] Local cal_aux first, peerID = %d", r.peerId);
    localAux_ = FirstCounters(r.peerId, r, true);
    return;
  }
  // Set even if neither block advances. A uid other than 0 is what makes Snapshot report local
  // data.
  local_.localUid = uidOf(r.peerId);
  for (const auto& m : r.media) {
    BlockRates rates;
    // Audio and video advance independently. A block that did not advance keeps its earlier values
    // in local_.
    if (!Advance(localAux_, m, true, &rates)) continue;
    if (m.mediaType == TWebrtc_ST_Media::VIDEO) {
      local_.localVideoBitrate = rates.kbps;
      local_.localVideoLoss = rates.loss;
      local_.localVideoWord176 = Word(m, 176);
      local_.localVideoWord180 = Word(m, 180);
      local_.sentFrameRate = Word(m, 216);
      // Copies the words at 220, 224, 228, 232 and 236 to entries 0 to 4.
      for (int k = 0; k < 5; ++k) local_.localVideoWords220to236[k] = Word(m, 220 + 4 * k);
      local_.localVideoWord240 = Word(m, 240);
    } else {
      local_.localAudioBitrate = rates.kbps;
      local_.localAudioLoss = rates.loss;
      local_.localAudioWord192 = Word(m, 192);
      local_.localAudioWord196 = Word(m, 196);
    }
  }
}

void StreamStatistics::RemoteUpdate(const tFrontState& r, const UidOf& uidOf) {
  std::lock_guard<std::mutex> a(auxMutex_);
  auto aux = std::find_if(remoteAux_.begin(), remoteAux_.end(),
                          [&](const CalAux& x) { return x.peerId == r.peerId; });
  if (aux == remoteAux_.end()) {
    QVLOG_INFO("[status-aux] Remote cal_aux first, peerId = %d", r.peerId);
    remoteAux_.push_back(FirstCounters(r.peerId, r, false));
    return;
  }
  // Built from zero, unlike the local results: if just the video block advances, the audio values
  // of the new entry are 0.
  QVRTC::RtcRemoteStats s{};
  s.uid = uidOf(r.peerId);
  bool advanced = false;
  for (const auto& m : r.media) {
    BlockRates rates;
    if (!Advance(*aux, m, false, &rates)) continue;
    advanced = true;
    if (m.mediaType == TWebrtc_ST_Media::VIDEO) {
      s.videoBitrate = rates.kbps;
      s.videoLoss = rates.loss;
      s.recvFrameRate = Word(m, 288);
      s.videoWord188 = Word(m, 188);
      s.width = Word(m, 280);
      s.height = Word(m, 284);
      s.videoWord300 = Word(m, 300);
      s.delay = Word(m, 304);
    } else {
      s.audioBitrate = rates.kbps;
      s.audioLoss = rates.loss;
      s.audioWord192 = Word(m, 192);
      s.audioWord188 = Word(m, 188);
      s.audioWord248 = Word(m, 248);
    }
  }
  // With nothing new, the earlier entry for this uid stays published.
  if (!advanced) return;
  // Matched by uid, not peerId, so a new peer connection of the same user replaces the old entry
  // and the list holds one entry per uid.
  remote_.erase(std::remove_if(remote_.begin(), remote_.end(),
                               [&](const QVRTC::RtcRemoteStats& x) { return x.uid == s.uid; }),
                remote_.end());
  remote_.push_back(s);
}

// When it returns false, *out is untouched.
bool StreamStatistics::Snapshot(QVRTC::RtcStats* out) const {
  std::lock_guard<std::mutex> g(statsMutex_);
  if (local_.localUid == 0 && remote_.empty()) return false;
  *out = local_;
  // Must follow the assignment of local_, which overwrites the whole structure including the
  // remote list.
  out->remote = remote_;
  return true;
}

// Removes published results but not base counters; those go through DropPeer or the reset methods.
// Uid 0 is ignored because it stands for no local user.
void StreamStatistics::DeleteUid(uint32_t uid, uint32_t localUid) {
  if (uid == 0) return;
  const char* fn = "CQvRtcEngineInternal::deleteFrontState";
  std::lock_guard<std::mutex> g(statsMutex_);
  if (uid == localUid) {
    QVLOG_INFO("%s - Delete local tFrontState structure. uid = %d", fn, uid);
    local_ = QVRTC::RtcStats{};
  }
  auto it = std::find_if(remote_.begin(), remote_.end(),
                         [&](const QVRTC::RtcRemoteStats& x) { return x.uid == uid; });
  if (it != remote_.end()) {
    QVLOG_INFO("%s - Delete remote tFrontState structure. uid = %d", fn, uid);
    remote_.erase(it);
  }
}

// The base counters survive, so the next newer record of a known peer connection yields rates at
// once.
void StreamStatistics::ClearAll() {
  std::lock_guard<std::mutex> g(statsMutex_);
  QVLOG_INFO("%s - Clear entire tFronState structure.", "CQvRtcEngineInternal::deleteFrontState");
  local_ = QVRTC::RtcStats{};
  remote_.clear();
}

void StreamStatistics::DropPeer(int32_t peerId) { DropAux(peerId, false); }

// Apply calls this with statsMutex_ held and DropPeer without it, so it must not lock that mutex
// itself. seenGone changes nothing but the log text.
void StreamStatistics::DropAux(int32_t peerId, bool seenGone) {
  if (peerId <= 0) return;
  std::lock_guard<std::mutex> a(auxMutex_);
  if (localAux_.peerId == peerId) {
    if (seenGone)
      QVLOG_INFO("[status-aux] Local cal_aux was reset. peerId = %d", peerId);
    else
      QVLOG_INFO("[status-aux] Reset local cal_aux. peerId = %d", peerId);
    localAux_ = CalAux();
  }
  for (auto it = remoteAux_.begin(); it != remoteAux_.end();) {
    if (it->peerId != peerId) {
      ++it;
      continue;
    }
    if (seenGone)
      QVLOG_INFO("[status-aux] Remote cal_aux was deleted.peerId = %d", peerId);
    else
      QVLOG_INFO("[status-aux] Delete remote cal_aux. peerId = %d", peerId);
    // erase returns the next element, so the iterator is not advanced again here.
    it = remoteAux_.erase(it);
  }
}

void StreamStatistics::ResetLocalAux() {
  std::lock_guard<std::mutex> a(auxMutex_);
  QVLOG_INFO("[status-aux] Reset local cal_aux. peerId = %d", localAux_.peerId);
  localAux_ = CalAux();
}

// After this, the first record of a remote peer connection again just stores its base, and rates
// resume with the next newer one. Published remote entries stay as they are.
void StreamStatistics::ClearRemoteAux() {
  std::lock_guard<std::mutex> a(auxMutex_);
  QVLOG_INFO("[status-aux] Clear all remote cal_aux.");
  remoteAux_.clear();
}

}  // namespace qvrtc
