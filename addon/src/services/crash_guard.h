#pragma once
// The addon's crash filter and the crash guards of QvConfig.ini.
//
// On SIGSEGV, SIGBUS, SIGILL, SIGFPE or SIGABRT the handler that was there before (node's
// WebAssembly trap handler) gets the signal first; only what it leaves unhandled is a crash. A
// crash writes "<data folder>dmp/T_DMP_<YYYYmmddHHMMSS>_2.2.3.dmp" (our own dump format), ends
// every classroom client process (setting `clientProcessName`, exact letter case) in five
// passes, and ends the process by the signal's default action. The first installation stays:
// later ones cannot replace it.
//
// The guards remember whether face beautify and screenshots were started and finished: an
// operation that began in an earlier run and never finished (the process died in it) is skipped.
#include <atomic>
#include <cstdint>
#include <string>

// Creates the dump folder and installs the filter; false when a filter was already installed.
bool InstallAddonCrashFilter();
// "<data folder>dmp/"
std::string AddonDumpFolder();

struct CrashGuardFlags {
  std::atomic<int32_t> faceFirst{0};
  std::atomic<int32_t> faceValue{0};
  std::atomic<int32_t> screenFirst{0};
  std::atomic<int32_t> screenValue{0};
};

// The four flags, read from QvConfig.ini on first use (missing keys and a missing file read 0).
CrashGuardFlags& CrashGuards();
// Reads the flags from "<data folder>QvConfig.ini" again (at load; tests).
void ReadCrashGuards();
// First := 1 and value := `value`, in memory and in the file (First written first).
void WriteFaceGuard(int32_t value);
void WriteScreenGuard(int32_t value);

// The guard protocol for the two users. Begin: false when an earlier start never finished
// (First 1, value 0): skip the operation. On the very first start it marks First 1, value 0.
// End: after the operation finished, value := 1.
bool FaceGuardBegin();
void FaceGuardEnd();
bool ScreenGuardBegin();
void ScreenGuardEnd();
