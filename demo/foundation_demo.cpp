// Exercises the shared helpers: writes a line to each log, prints the data folder, the system
// readings and what the settings name.
#include <chrono>
#include <cstdio>
#include <thread>

#include "addon/core/json_log.h"
#include "addon/core/utilities.h"
#include "platform/settings.h"
#include "platform/sysinfo.h"
#include "vantor/services/common.h"
#include "vantor/services/ini.h"
#include "vantor/services/log.h"

int main() {
  std::printf("data folder:      %s\n", GetDataDir().c_str());
  LogPrint("<%s>: device-test log is written", "demo::main");
  LogCommon("<%s>: addon log is written", "demo::main");
  std::printf("device-test log:  %s\n", GetLogPath().c_str());
  std::printf("addon log:        %s\n", GetAddonLogPath().c_str());

  // No separator is added between the folder and the file name, so the folder string must already
  // end with one.
  ini device(platform::Utf8ToWide(GetUserDataDir() + "device.ini"));
  device.WriteInt(L"Result", L"cpu", 1);
  // The default of 0 differs from the 1 just written, so printing 1 shows that the value was read
  // back from the file.
  std::printf("device.ini:       [Result] cpu=%d\n", device.ReadInt(L"Result", L"cpu", 0));

  // Load is computed from two samples, so the pause between them sets the interval it covers, here
  // half a second.
  auto cpu0 = platform::ReadCpuSample();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  auto cpu1 = platform::ReadCpuSample();
  auto mem = platform::ReadMemory();
  std::printf("system:           %s\n", GetOSName().c_str());
  std::printf("processor:        %s (%u)\n", platform::ProcessorName().c_str(), platform::ProcessorCount());
  std::printf("processor load:   %.1f%%\n", platform::CpuLoadPercent(cpu0, cpu1));
  // Shifting right by 20 divides by 1048576 and drops the remainder: 8589934592 bytes print as
  // 8192 MiB.
  std::printf("memory:           %llu MiB free of %llu MiB (load %u%%)\n",
              static_cast<unsigned long long>(mem.availableBytes >> 20),
              static_cast<unsigned long long>(mem.totalBytes >> 20), mem.loadPercent);
  for (const auto& card : platform::DisplayAdapters()) std::printf("display adapter:  %s\n", card.c_str());
  // An MD5 digest is 32 hexadecimal digits, plus one byte for the terminating null.
  char md5[33];
  getMd5Str("tavrix", md5, sizeof md5);
  std::printf("md5(\"tavrix\"):    %s\n", md5);
  std::printf("uid of 13800138000: %d\n", StringToUInt64("13800138000"));
  // Only a positive result from OpenClientProcess counts as running; zero and negative values both
  // print "not running".
  std::printf("client process:   %s (%s)\n", platform::Setting("clientProcessName", "LumoraTutor").c_str(),
              OpenClientProcess() > 0 ? "running" : "not running");
  return 0;
}
