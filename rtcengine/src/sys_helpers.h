#pragma once
// Facts of the machine, formatted for the engine's log and reports.
#include <cstdint>
#include <functional>
#include <string>

namespace qvrtc {

// "%d.%d.%d.%d" of the library's product version (build-time constants).
std::string getDllVersion();
// "%d.%d.%d" of the host program's product version; empty when the host declares none.
std::string getHostExeVersion();
// The host's own version as it names it (e.g. "2.2.3" or "2.2.3.4"): its first three numbers
// as "%d.%d.%d"; empty for a text of another form.
std::string HostVersionText(const std::string& text);
// Formats four version parts; `parts` is 3 or 4. Parts above 9999 give the empty text.
std::string FormatVersion(const uint16_t v[4], int parts);

// The running system's name: "<PRETTY_NAME> (<sysname> <release> <machine>)".
std::string getOsName();
// Same, reading os-release below `root` ("" = "/").
std::string OsNameFromRoot(const std::string& root);

// Processor load since the previous call, from /proc/stat (0 when no time passed).
double getCpuUsage();
double CpuUsageFrom(uint64_t idle, uint64_t kernel, uint64_t user);
void ResetCpuUsageForTesting();
// Waits between two samples; false when the wait was cut short (the reading is then -1).
using SamplePause = std::function<bool(int ms)>;
// Disk busy time over 300 ms, percent; -1 when it cannot be read.
int getDiskUsage(const SamplePause& pause = nullptr);
int DiskUsageFromRoot(const std::string& root, int sampleMs, const SamplePause& pause = nullptr);

std::string makeGuidText();
std::string FormatGuid(uint32_t d1, uint16_t d2, uint16_t d3, const uint8_t d4[8]);
std::string getLocalTimeText();
// The per-user log folder "<data folder>/log/", created with every missing level.
std::string getLogDir();

}  // namespace qvrtc
