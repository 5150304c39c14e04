/*
 * Puts the RTC engine's device interfaces behind simple calls for the window. Init gets the shared
 * engine from CAgoraObject, turns video on and has InitDevice fetch the device managers and their
 * lists; the listing, selection, volume and test calls work on those pointers and report failure
 * when one is null. Three state fields remember which tests run, so repeated starts and stops do
 * not reach the engine twice. Most setters and getters turn the engine's 0 for success into 1, and
 * failure into 0.
 */
#include "services/agora_av_manager.h"

#include <algorithm>

#include "common/common.h"
#include "common/log.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "services/agora_object.h"

using namespace agora::rtc;

namespace {
const char* const kInitDevice = "CAgoraAvManager::InitDevice";

std::wstring FromUtf8(const char* text) { return platform::Utf8ToWide(text); }
// Ids go to the engine whole, as UTF-8: long ids and ids beyond ASCII stay selectable.
std::string ToUtf8(const std::wstring& text) { return platform::WideToUtf8(text); }
}  // namespace

// The first call builds the object and so runs Init, engine start included. It is destroyed at
// program exit, while the engine wrapper it uses is never destroyed and can still be called from
// the destructor.
CAgoraAvManager* CAgoraAvManager::GetInstance() {
  static CAgoraAvManager instance;
  return &instance;
}

CAgoraAvManager::CAgoraAvManager() { Init(); }

// The tests are stopped before ReleaseDevice because each stop goes through a device manager that
// ReleaseDevice gives up.
CAgoraAvManager::~CAgoraAvManager() {
  // The engine lives on; nothing of it may post to a window or play once the program ends.
  TestCameraDevice(0, false, 0);
  TestPlaybackDevice(false);
  TestRecordingDevice(false);
  SetMsgHwnd(nullptr);
  ReleaseDevice();
}

// The order matters: the frame observer needs the media engine obtained during initialisation, and
// InitDevice needs the engine itself. The results of both enable calls are ignored, so a failure
// there does not keep the device lists from being tried.
void CAgoraAvManager::Init() {
  LogPrint("<%s> : GetAgoraObject", "CAgoraAvManager::Init");
  const std::wstring appId = platform::Utf8ToWide(platform::Setting("agoraAppId"));
  CAgoraObject* agora = CAgoraObject::GetAgoraObject(appId.c_str());
  LogPrint("<%s> : EnableVideo  ", "CAgoraAvManager::Init");
  agora->EnableVideo();
  LogPrint("<%s> : EnableVideoFrameObserver ", "CAgoraAvManager::Init");
  agora->EnableVideoFrameObserver();
  InitDevice();
}

// There are two receivers to switch: the wrapper posts captured frames, the event handler posts
// volume, device and network quality events. Both calls wait for callbacks that are still posting,
// so calling this from within such a callback would wait for itself.
void CAgoraAvManager::SetMsgHwnd(platform::MessageWindow* hwnd) {
  CAgoraObject::GetAgoraObject()->SetMsgHwnd(hwnd);
  CAGEngineEventHandler::Instance().SetMsgHwnd(hwnd);
}

// Fills only the pointers that are still null, so a second call retries what failed but does not
// refresh an existing list. To pick up a newly plugged device, call ReleaseDevice first.
void CAgoraAvManager::InitDevice() {
  LogPrint("<%s>: begin ", kInitDevice);
  IRtcEngine* engine = CAgoraObject::GetAgoraObject()->GetEngine();
  if (!engine) return;
  LogPrint("<%s>: _ptrVideoDeviceManager ", kInitDevice);
  void* p = nullptr;
  // A successful query hands over an interface that ReleaseDevice must release.
  if (!m_ptrVideoDeviceManager && engine->queryInterface(kVideoDeviceManagerId, &p) == 0)
    m_ptrVideoDeviceManager = static_cast<IVideoDeviceManager*>(p);
  if (m_ptrVideoDeviceManager) {
    LogPrint("<%s>: _ptrVideoDeviceCollection ", kInitDevice);
    if (!m_ptrVideoDeviceCollection)
      m_ptrVideoDeviceCollection = m_ptrVideoDeviceManager->enumerateVideoDevices();
    if (!m_ptrVideoDeviceCollection)
      LogPrint("<%s>: _ptrVideoDeviceCollection is null", kInitDevice);
  } else {
    LogPrint("<%s>: _ptrVideoDeviceManager is null", kInitDevice);
  }
  LogPrint("<%s>: _ptrAudioDeviceManager ", kInitDevice);
  // Cleared so that the camera manager's pointer cannot be mistaken for the audio one.
  p = nullptr;
  if (!m_ptrAudioDeviceManager && engine->queryInterface(kAudioDeviceManagerId, &p) == 0)
    m_ptrAudioDeviceManager = static_cast<IAudioDeviceManager*>(p);
  if (m_ptrAudioDeviceManager) {
    LogPrint("<%s>: _ptrPlayBackCollection ", kInitDevice);
    if (!m_ptrPlayBackCollection)
      m_ptrPlayBackCollection = m_ptrAudioDeviceManager->enumeratePlaybackDevices();
    if (!m_ptrPlayBackCollection) LogPrint("<%s>: _ptrPlayBackCollection is null", kInitDevice);
    LogPrint("<%s>: _ptrRecordingCollection ", kInitDevice);
    if (!m_ptrRecordingCollection)
      m_ptrRecordingCollection = m_ptrAudioDeviceManager->enumerateRecordingDevices();
    if (!m_ptrRecordingCollection) LogPrint("<%s>: _ptrRecordingCollection is null", kInitDevice);
  } else {
    LogPrint("<%s>: _ptrAudioDeviceManager is null", kInitDevice);
  }
}

// Collections go before the managers that made them. Setting each pointer to null makes a second
// call harmless and lets InitDevice fetch everything again.
void CAgoraAvManager::ReleaseDevice() {
  for (IDeviceCollection** c :
       {&m_ptrVideoDeviceCollection, &m_ptrPlayBackCollection, &m_ptrRecordingCollection}) {
    if (*c) (*c)->release();
    *c = nullptr;
  }
  if (m_ptrVideoDeviceManager) m_ptrVideoDeviceManager->release();
  m_ptrVideoDeviceManager = nullptr;
  if (m_ptrAudioDeviceManager) m_ptrAudioDeviceManager->release();
  m_ptrAudioDeviceManager = nullptr;
}

// Shared by the three device kinds. Returns 1 on success; on 0, name and id keep their old values.
// With two devices, the indexes 0 and 1 are accepted, while -1 and 2 are refused before the engine
// is asked.
int CAgoraAvManager::GetDevice(IDeviceCollection* c, int index, std::wstring& name,
                               std::wstring& id) {
  if (!c || index < 0 || index >= c->getCount()) return 0;
  char n[kMaxDeviceIdLength] = {}, i[kMaxDeviceIdLength] = {};
  if (c->getDevice(index, n, i) != 0) return 0;
  name = FromUtf8(n);
  id = FromUtf8(i);
  return 1;
}

// ---- cameras ----

int CAgoraAvManager::GetVideoDeviceCount() {
  return m_ptrVideoDeviceCollection ? m_ptrVideoDeviceCollection->getCount() : 0;
}

int CAgoraAvManager::GetVideoDevice(int index, std::wstring& name, std::wstring& id) {
  return GetDevice(m_ptrVideoDeviceCollection, index, name, id);
}

// Cameras are selected through the manager, whereas speakers and microphones are selected through
// their collections.
int CAgoraAvManager::SetCurVideoDevice(const std::wstring& id) {
  if (!m_ptrVideoDeviceManager) return 0;
  return m_ptrVideoDeviceManager->setDevice(ToUtf8(id).c_str()) == 0 ? 1 : 0;
}

// m_cameraTestWnd is both the preview's window and the running flag: 0 means that no test runs. A
// stop without a running test does nothing.
void CAgoraAvManager::TestCameraDevice(uint32_t view, bool start, int captureType) {
  if (!m_ptrVideoDeviceManager) {
    LogPrint("<%s>: _ptrVideoDeviceManager is null return", "CAgoraAvManager::TestCameraDevice");
    return;
  }
  if (start && m_cameraTestWnd == 0) {
    // The capture type is handed over before the test starts. Its result is ignored, so a refused
    // parameter does not prevent the preview.
    CAgoraObject::GetAgoraObject()->SetIntParameter("che.video.videoCaptureType", captureType);
    // The 32-bit window id is widened to pointer size before it is cast to the engine's view type.
    int r = m_ptrVideoDeviceManager->startDeviceTest(reinterpret_cast<view_t>(uintptr_t(view)));
    if (r != 0) {
      LogPrint("<%s>: startDeviceTest is fail ,error code = %d",
               "CAgoraAvManager::TestCameraDevice", r);
      return;  // nothing runs: the flag stays off
    }
  } else if (!start && m_cameraTestWnd != 0) {
    m_ptrVideoDeviceManager->stopDeviceTest();
  }
  // A start with view 0 is stored as 1, because 0 would read as stopped and the later stop would
  // never reach the engine.
  m_cameraTestWnd = start ? (view ? view : 1) : 0;
}

// ---- speakers ----

int CAgoraAvManager::GetPlayBackVolume() {
  if (!m_ptrAudioDeviceManager) {
    LogPrint("<%s>: _ptrAudioDeviceManager is null return", "CAgoraAvManager::GetPlayBackVolume");
    return 0;
  }
  // Starting from -1 sends a failed call and an out-of-range value down the same path: 300, for
  // example, is logged and returned as 0. A caller cannot tell that 0 from a real volume of 0.
  int volume = -1;
  if (m_ptrAudioDeviceManager->getPlaybackDeviceVolume(&volume) != 0) volume = -1;
  if (volume < 0 || volume > 255) {
    LogPrint("<%s>: getPlaybackDeviceVolume is fail ,error code = %d",
             "CAgoraAvManager::GetPlayBackVolume", volume);
    return 0;
  }
  return volume;
}

int CAgoraAvManager::SetPlayBackVolume(int volume) {
  if (!m_ptrAudioDeviceManager) {
    LogPrint("<%s>: _ptrAudioDeviceManager is null return", "CAgoraAvManager::SetPlayBackVolume");
    return 0;
  }
  // The value is passed on unchecked; the engine alone decides whether to accept it.
  return m_ptrAudioDeviceManager->setPlaybackDeviceVolume(volume) == 0 ? 1 : 0;
}

int CAgoraAvManager::GetPlayBackDeviceCount() {
  if (!m_ptrPlayBackCollection) {
    LogPrint("<%s>: _ptrPlayBackCollection is null return",
             "CAgoraAvManager::GetPlayBackDeviceCount");
    return 0;
  }
  return m_ptrPlayBackCollection->getCount();
}

int CAgoraAvManager::SetCurPlayBackDevice(const std::wstring& id) {
  if (!m_ptrPlayBackCollection) {
    LogPrint("<%s>: _ptrPlayBackCollection is null return",
             "CAgoraAvManager::SetCurPlayBackDevice");
    return 0;
  }
  return m_ptrPlayBackCollection->setDevice(ToUtf8(id).c_str()) == 0 ? 1 : 0;
}

int CAgoraAvManager::GetPlayBackDevice(int index, std::wstring& name, std::wstring& id) {
  if (!m_ptrPlayBackCollection) {
    LogPrint("<%s>: _ptrPlayBackCollection is null return",
             "CAgoraAvManager::GetPlayBackDeviceCount");
    return 0;
  }
  return GetDevice(m_ptrPlayBackCollection, index, name, id);
}

// The file name is appended directly, so GetModuleDir must end with a separator. The path is
// converted to UTF-8 for the engine.
std::string CAgoraAvManager::TestSoundPath() { return AnsiToUtf8(GetModuleDir() + "test.wav"); }

void CAgoraAvManager::TestPlaybackDevice(bool start) {
  if (!m_ptrAudioDeviceManager) {
    LogPrint("<%s>: _ptrAudioDeviceManager is null return", "CAgoraAvManager::TestPlaybackDevice");
    return;
  }
  // A start that fails returns before the flag is set, so a later start tries again and a stop has
  // nothing to undo.
  if (start && !m_bPlaybackTest) {
    int r = m_ptrAudioDeviceManager->startPlaybackDeviceTest(TestSoundPath().c_str());
    if (r != 0) {
      LogPrint("<%s>: startPlaybackDeviceTest is fail ,error code = %d",
               "CAgoraAvManager::TestPlaybackDevice", r);
      return;
    }
  } else if (!start && m_bPlaybackTest) {
    m_ptrAudioDeviceManager->stopPlaybackDeviceTest();
  }
  m_bPlaybackTest = start;
}

void CAgoraAvManager::PlayBackMute() {
  if (!m_ptrAudioDeviceManager) {
    LogPrint("<%s>: _ptrAudioDeviceManager is null return", "CAgoraAvManager::PlayBackMute");
    return;
  }
  // Passes false, which clears the speaker's mute state.
  m_ptrAudioDeviceManager->setPlaybackDeviceMute(false);
}

// ---- microphones ----

int CAgoraAvManager::GetRecordingVolume() {
  if (!m_ptrAudioDeviceManager) {
    LogPrint("<%s>: _ptrAudioDeviceManager is null return", "CAgoraAvManager::GetRecordingVolume");
    return 0;
  }
  int volume = 0;
  // A failed read gives 0, the same as a silent device. Unlike the speaker volume, a successful
  // value is returned without a range check.
  if (m_ptrAudioDeviceManager->getRecordingDeviceVolume(&volume) != 0) return 0;
  return volume;
}

int CAgoraAvManager::SetRecordingVolume(int volume) {
  if (!m_ptrAudioDeviceManager) {
    LogPrint("<%s>: _ptrAudioDeviceManager is null return", "CAgoraAvManager::SetRecordingVolume");
    return 0;
  }
  return m_ptrAudioDeviceManager->setRecordingDeviceVolume(volume) == 0 ? 1 : 0;
}

int CAgoraAvManager::GetRecordingDeviceCount() {
  if (!m_ptrRecordingCollection) {
    LogPrint("<%s>: _ptrRecordingCollection is null return",
             "CAgoraAvManager::GetRecordingDeviceCount");
    return 0;
  }
  return m_ptrRecordingCollection->getCount();
}

int CAgoraAvManager::SetCurRecordingDevice(const std::wstring& id) {
  if (!m_ptrRecordingCollection) {
    LogPrint("<%s>: _ptrRecordingCollection is null return",
             "CAgoraAvManager::SetCurRecordingDevice");
    return 0;
  }
  return m_ptrRecordingCollection->setDevice(ToUtf8(id).c_str()) == 0 ? 1 : 0;
}

int CAgoraAvManager::GetRecordingDevice(int index, std::wstring& name, std::wstring& id) {
  if (!m_ptrRecordingCollection) {
    LogPrint("<%s>: _ptrRecordingCollection is null return",
             "CAgoraAvManager::GetRecordingDeviceCount");
    return 0;
  }
  return GetDevice(m_ptrRecordingCollection, index, name, id);
}

// Follows the same start and stop rules as the playback test. The levels reach a window only after
// SetMsgHwnd has named one; without a receiver the relay drops them.
void CAgoraAvManager::TestRecordingDevice(bool start) {
  if (!m_ptrAudioDeviceManager) {
    LogPrint("<%s>: _ptrAudioDeviceManager is null return", "CAgoraAvManager::TestRecordingDevice");
    return;
  }
  if (start && !m_bRecordingTest) {
    // Each level arrives as WM_AGORA_VOLUME_INDICATION every 200 ms.
    int r = m_ptrAudioDeviceManager->startRecordingDeviceTest(200);
    if (r != 0) {
      LogPrint("<%s>: startRecordingDeviceTest is fail ,error code = %d",
               "CAgoraAvManager::TestRecordingDevice", r);
      return;
    }
  } else if (!start && m_bRecordingTest) {
    m_ptrAudioDeviceManager->stopRecordingDeviceTest();
  }
  m_bRecordingTest = start;
}

void CAgoraAvManager::RecordingMute() {
  if (!m_ptrAudioDeviceManager) {
    LogPrint("<%s>: _ptrAudioDeviceManager is null return", "CAgoraAvManager::RecordingMute");
    return;
  }
  // Passes false here too, so the microphone is unmuted.
  m_ptrAudioDeviceManager->setRecordingDeviceMute(false);
}
