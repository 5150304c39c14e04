#pragma once
// The core configuration: watchdog periods and quality thresholds of the Agora channel,
// downloaded per client version and device, cached in CoreConfigure.json in the data folder.
#include <cstdint>
#include <string>

#include "services/http_task_queue.h"

struct CoreConfigure {
  std::string version = "2.2.1";
  int32_t join_room_time = 7;
  int32_t local_video_time = 7;
  int32_t local_audio_time = 3;
  int32_t remote_video_time = 3;
  int32_t remote_audio_time = 3;
  int32_t bad_cpu_value = 85;
  int32_t bad_cpu_count = 5;
  int32_t bad_network_value = 3;
  int32_t bad_network_count = 5;
  int32_t bad_local_video_value = 5;
  int32_t bad_local_video_count = 5;
  int32_t bad_remote_video_value = 5;
  int32_t bad_remote_video_count = 5;

  CoreConfigure() = default;
  // Takes `version` when it is a string and each integer member that is an integer above 0;
  // everything else keeps its value. False (nothing changed) when the text is not an object.
  bool FromJson(const std::string& text);
  // The fourteen members, compact, final line feed.
  std::string ToJson() const;
  // version not empty, every integer above 0, bad_cpu_value within 1..99.
  bool IsValid() const;
  // Every invalid field takes the value of `from`.
  void MergeInvalidFrom(const CoreConfigure& from);
  bool operator==(const CoreConfigure&) const = default;
};

// The values in force, safe to read from any thread; readers take each value when they use it.
CoreConfigure GetCoreConfigure();
void SetCoreConfigure(const CoreConfigure& config);
// "<data folder>CoreConfigure.json"
std::string CoreConfigurePath();

// The download: GET <api base>/setting/sdk/config/obx-pc.json?version=2.2.3&deviceId=<id>.
// The base address and device id are taken when the task is made, on the posting thread.
class RequestPostCoreConfigure : public HttpTask {
 public:
  RequestPostCoreConfigure(std::string apiBaseUrl, std::string deviceId);
  bool Run() override;

 private:
  std::string apiBaseUrl_;
  std::string deviceId_;
};
