// Before a join: the stored device choice and test results of device.ini reach analytics and
// the current channel.
#include "av_control.h"
#include "bridge_window.h"
#include "channels/channel_holder.h"
#include "channels/device_choice.h"
#include "platform/json.h"
#include "platform/text.h"
#include "services/json_log.h"
#include "services/json_records.h"

namespace CAVControl {

// Works in two passes: the choice is first reported to analytics exactly as it was stored, then
// the devices present now are listed and the matches go to the channel that is current at that
// moment. SetChannelType must therefore have run before, and the join must come after, as in
// EnterRoom and joinRoom.
void InitDeviceInfo() {
  using namespace devices;
  Stored stored = ReadStored();
  AgoraDeviceLayer* agora = GetAgoraDeviceLayer();
  if (agora) agora->SetCaptureType(stored.captureType);

  // These copies serve the report and the log alone; the matching below compares the stored names
  // unconverted.
  const std::string camName = AnsiToUtf8(stored.cameraName);
  const std::string micName = AnsiToUtf8(stored.micName);
  const std::string speakerName = AnsiToUtf8(stored.speakerName);
  Json::Value results(Json::objectValue);
  results["result"] = stored.result;
  results["cpu"] = stored.cpu;
  results["memory"] = stored.memory;
  results["netWork"] = stored.netWork;
  results["camResult"] = stored.camera;
  results["camName"] = camName;
  results["speakerResult"] = stored.speaker;
  results["speakerName"] = speakerName;
  results["micResult"] = stored.mic;
  results["micName"] = micName;
  PostKeyPointToBI("device_test_result", platform::ToCompactJsonLine(results), 0);
  LogCommon("<%s>,%s,%s,%s", "CAVControl::InitDeviceInfo", camName.c_str(), micName.c_str(),
            speakerName.c_str());

  std::vector<Entry> mics = List(Kind::Recording);
  std::vector<Entry> cameras = List(Kind::Camera);
  std::vector<Entry> speakers = List(Kind::Playout);
  // An index is a position in the list read just above; a negative one means no match.
  int mic = MatchName(mics, stored.micName);
  int camera = -1;
  // The id decides before the name, which tells apart two cameras of the same name: with ids "a"
  // and "b" listed and "b" stored, the loop ends at index 1 and the name is not looked at.
  if (!stored.cameraId.empty()) {
    for (size_t i = 0; i < cameras.size() && camera < 0; ++i)
      if (cameras[i].id == stored.cameraId) camera = static_cast<int>(i);
  }
  if (camera < 0) camera = MatchName(cameras, stored.cameraName);
  int speaker = MatchName(speakers, stored.speakerName);
  LogCommon("%s: [camera] index:%d,name:%s ;[mic] index:%d, name:%s; [speaker]:index:%d,name:%s",
            "CAVControl::InitDeviceInfo", camera, camName.c_str(), mic, micName.c_str(), speaker,
            speakerName.c_str());

  // The pointers lead into the three lists, so the lists must stay unchanged until the switch is
  // done.
  auto matched = [](const std::vector<Entry>& list, int index) -> const Entry* {
    return index >= 0 ? &list[static_cast<size_t>(index)] : nullptr;
  };
  const Entry* cam = matched(cameras, camera);
  const Entry* mi = matched(mics, mic);
  const Entry* spk = matched(speakers, speaker);

  switch (AudioChannelHolder::Instance().CurrentType()) {
    case kChannelAgora: {
      if (!agora) break;
      // Nothing matched: the first listed device.
      auto pick = [](const Entry* e, const std::vector<Entry>& list) {
        // An empty list gives an empty id, which the checks below keep from the single setters,
        // though SetCurrentIds still receives it.
        return e ? e->id : (list.empty() ? std::string() : list.front().id);
      };
      std::string camId = pick(cam, cameras), micId = pick(mi, mics),
                  speakerId = pick(spk, speakers);
      if (!camId.empty()) agora->SetUseCam(camId);
      if (!micId.empty()) agora->SetUseMic(micId);
      if (!speakerId.empty()) agora->SetUsePlayer(speakerId);
      agora->SetCurrentIds(camId, micId, speakerId);
      break;
    }
    // Here, and for Tencent, a kind without a match is left alone; there is no fall-back to the
    // first device.
    case kChannelQvRtc:
      if (cam) Select(Kind::Camera, cam->id);
      if (mi) Select(Kind::Recording, mi->id);
      if (spk) Select(Kind::Playout, spk->id);
      break;
    case kChannelTencent:
      if (TencentDeviceSink* tencent = GetTencentDeviceSink()) {
        if (cam) tencent->SetCameraId(cam->id);
        if (mi) tencent->SetMicId(mi->id);
        if (spk) tencent->SetSpeakerId(spk->id);
      }
      break;
    default:
      break;
  }
}

}  // namespace CAVControl
