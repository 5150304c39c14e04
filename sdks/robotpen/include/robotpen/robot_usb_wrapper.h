#pragma once
// libRobotUsbWrapper: the USB pen. GetInstance gives the one pen object; its operations are
// called through the virtual table by position (1 = the first slot), as the callers rely on.
// Events arrive on the library's own thread as 56-byte records.
#include <cstdint>

namespace robotpen {
constexpr int kEventRecordSize = 56;
constexpr uint32_t kNoDeviceId = 37;  // register with this when no device is present
// record: the event (kEventRecordSize bytes, valid during the call); context: as registered.
using EventCallback = void (*)(const uint8_t* record, void* reserved, void* context);

class IRobotUsbWrapper {
 public:
  virtual void RegisterCallback(uint32_t deviceId, EventCallback callback, void* context) = 0;  // 1
  virtual int ConnectOpen() = 0;                                                                // 2
  virtual void Close() = 0;                                                                     // 3
  virtual int IsOpen() = 0;                                                                     // 4
  virtual int Reserved5() = 0;
  virtual int Reserved6() = 0;
  virtual int Reserved7() = 0;
  virtual int GetDeviceCount() = 0;  // 8
  virtual int Reserved9() = 0;
  virtual bool GetUsbInfo(int index, void* buffer264) = 0;     // 10
  virtual bool GetDeviceInfo(int index, void* buffer524) = 0;  // 11
  virtual int Reserved12() = 0;
  virtual int Reserved13() = 0;
  virtual int Reserved14() = 0;
  virtual int Reserved15() = 0;
  virtual int Reserved16() = 0;
  virtual int Reserved17() = 0;
  virtual int Reserved18() = 0;
  virtual int GetXRange() = 0;  // 19
  virtual int GetYRange() = 0;  // 20
  virtual int Reserved21() = 0;
  virtual int Reserved22() = 0;
  virtual void SetScale(float scale) = 0;  // 23
  virtual int Reserved24() = 0;
  virtual int Reserved25() = 0;
  virtual void SetReportFlag(int on) = 0;  // 26
  virtual void SetFlag(int value) = 0;     // 27
  virtual int Reserved28() = 0;
  virtual int Reserved29() = 0;
  virtual int Reserved30() = 0;
  virtual int Reserved31() = 0;
  virtual int Reserved32() = 0;
  virtual int Reserved33() = 0;
  virtual int Reserved34() = 0;
  virtual int Reserved35() = 0;
  virtual int Reserved36() = 0;
  virtual int Reserved37() = 0;
  virtual int Reserved38() = 0;
  virtual int Reserved39() = 0;
  virtual int Reserved40() = 0;
  virtual int Reserved41() = 0;
  virtual int Reserved42() = 0;
  virtual int Reserved43() = 0;
  virtual void SetDeviceMode(int mode) = 0;  // 44
  virtual void SwitchReporting(int on) = 0;  // 45

 protected:
  ~IRobotUsbWrapper() = default;
};
}  // namespace robotpen

extern "C" {
robotpen::IRobotUsbWrapper* GetInstance();
void DestroyInstance();
}
