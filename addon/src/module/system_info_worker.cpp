/*
 * Answers system-information requests off the caller's thread. The opening thread takes the first
 * processor and disk samples, and the work thread waits for them and then handles queued requests
 * one at a time. HandleRequest measures load against the previous samples, builds the event text,
 * logs it and hands it to the two callbacks in Options. mutex_ guards the queue, the flags and the
 * cards; the samples have no lock and pass to the work thread through countersOpened_. The
 * system_info functions keep the current worker in a slot, so a Request before Start or after
 * Release does nothing.
 */
#include "system_info_worker.h"

#include <cmath>
#include <cstring>

#include "av_control.h"
#include "bridge_window.h"
#include "link/local_link_service.h"
#include "platform/json.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "services/json_log.h"
#include "services/utilities.h"

SystemInfoWorker::SystemInfoWorker(Options options) : options_(std::move(options)) {
  int error = 0;
  if (platform::StartThread(
          openThread_, "SysInfoOpen", [this] { OpenCounters(); }, &error) &&
      platform::StartThread(
          workThread_, "SysInfoWork", [this] { WorkThread(); }, &error))
    return;
  // Without both threads the worker refuses every request; one that started ends at once.
  LogCommon("<%s> cannot start its threads: %s", "SystemInfoWorker", std::strerror(error));
  std::lock_guard<std::mutex> lock(mutex_);
  stop_ = true;
  wake_.notify_all();
}

SystemInfoWorker::~SystemInfoWorker() { Stop(); }

// A load needs two samples, so this takes the earlier one for the first request. State 0 means the
// previous sample is usable, -1 that it must be taken again.
void SystemInfoWorker::OpenCounters() {
  cpuPrev_ = platform::ReadCpuSample(options_.root);
  cpuState_ = cpuPrev_.ok ? 0 : -1;
  diskPrev_ = platform::ReadDiskBusy(options_.root);
  diskPrevAt_ = std::chrono::steady_clock::now();
  diskState_ = diskPrev_.ok ? 0 : -1;
  std::lock_guard<std::mutex> lock(mutex_);
  // Set even when both reads failed, or the work thread would go on waiting. Setting it under the
  // mutex also makes the samples above visible to that thread.
  countersOpened_ = true;
  wake_.notify_all();
}

void SystemInfoWorker::PostRequest(SystemInfoRequest request) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (stop_) return;
  queue_.push_back(std::move(request));
  // Not lost if the work thread is still waiting for the counters: its later wait checks the queue
  // before sleeping.
  wake_.notify_one();
}

void SystemInfoWorker::SetDisplayCards(std::vector<std::string> names) {
  std::lock_guard<std::mutex> lock(mutex_);
  cards_ = std::move(names);
  // Tells an empty list, sent as [], from no list received yet, sent as null.
  haveCards_ = true;
}

void SystemInfoWorker::Stop() {
  {
    // The lock ends before the joins because both threads need it to finish. A request already
    // being handled is completed first.
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  if (workThread_.joinable()) workThread_.join();
  if (openThread_.joinable()) openThread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  queue_.clear();
  cards_.clear();
  haveCards_ = false;
}

void SystemInfoWorker::WorkThread() {
  // The counters are the work thread's once the opening thread is done with them.
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // stop_ may end this wait while the counters are still being opened; the loop then returns
    // before touching them.
    wake_.wait(lock, [this] { return stop_ || countersOpened_; });
  }
  for (;;) {
    SystemInfoRequest request;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) return;
      request = std::move(queue_.front());
      queue_.pop_front();
    }
    // Called without the lock, since HandleRequest takes mutex_ itself and would deadlock.
    HandleRequest(request);
  }
}

// The bound is 101 because truncation comes last: 100.7 gives 100, 101.0 gives 0. NaN is caught
// before the cast, which would be undefined for it.
int32_t SystemInfoWorker::LoadPercent(double value) {
  // The reading truncated to a whole per cent; anything outside 0..100 after that is sent as 0.
  if (std::isnan(value) || value < 0 || value >= 101) return 0;
  return static_cast<int32_t>(value);
}

std::string SystemInfoWorker::BuildEvent(const Readings& r, const std::string& cbStr,
                                         const std::vector<std::string>* cards) {
  Json::Value event(Json::objectValue);
  event["MsgType"] = "CurrentSystemData";
  event["cpuName"] = r.cpuName;
  event["computerSystemInfo"] = r.systemText;
  event["cpuUsage"] = r.cpuUsage;
  event["MemoryTotalPhys"] = r.totalMiB;
  event["MemoryAvailPhys"] = r.availMiB;
  event["DiskUsage"] = r.diskUsage;
  if (!cbStr.empty()) event["cbStr"] = cbStr;
  if (cards) {
    Json::Value list(Json::arrayValue);
    for (const std::string& name : *cards) list.append(AnsiToUtf8(name));
    event["DisplayCard"] = list;
  } else {
    event["DisplayCard"] = Json::Value();
  }
  return platform::ToCompactJson(event);
}

void SystemInfoWorker::HandleRequest(const SystemInfoRequest& request) {
  if (request.kind != 1) return;
  Readings r;
  // A counter left closed is opened here; its first reading is then -1 like a failed one.
  if (cpuState_ != 0) {
    cpuPrev_ = platform::ReadCpuSample(options_.root);
    cpuState_ = cpuPrev_.ok ? 0 : -1;
  } else {
    platform::CpuSample now = platform::ReadCpuSample(options_.root);
    if (now.ok) {
      r.cpuUsage = LoadPercent(platform::CpuLoadPercent(cpuPrev_, now));
      cpuPrev_ = now;
    }
  }
  platform::MemoryInfo mem = platform::ReadMemory(options_.root);
  if (mem.ok) {
    // Bytes to MiB: 8589934592 >> 20 is 8192. A failed read leaves both sizes at 0.
    r.totalMiB = static_cast<uint32_t>(mem.totalBytes >> 20);
    r.availMiB = static_cast<uint32_t>(mem.availableBytes >> 20);
  }
  auto nowAt = std::chrono::steady_clock::now();
  if (diskState_ != 0) {
    diskPrev_ = platform::ReadDiskBusy(options_.root);
    diskPrevAt_ = nowAt;
    diskState_ = diskPrev_.ok ? 0 : -1;
  } else {
    platform::DiskSample now = platform::ReadDiskBusy(options_.root);
    if (now.ok) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(nowAt - diskPrevAt_).count();
      r.diskUsage = LoadPercent(platform::DiskBusyPercent(diskPrev_, now, ms));
      // Sample and time move together. After a failed read both stay, so with reads at 0 s, 5 s
      // (failed) and 8 s the last one covers 8000 ms.
      diskPrev_ = now;
      diskPrevAt_ = nowAt;
    }
  }
  if (cpuName_.empty()) {
    cpuName_ = platform::ProcessorName(options_.root);
    // A name of 79 bytes is kept, one of 80 is replaced. The fallback is cached too, so the lookup
    // is not repeated.
    if (cpuName_.empty() || cpuName_.size() >= 80) cpuName_ = "unknown CPU type";
  }
  if (systemText_.empty()) {
    systemText_ = GetPlatformName() + (sizeof(void*) == 8 ? "(64)" : "(32)");
    if (systemText_.size() >= 125) systemText_.resize(124);
  }
  r.cpuName = cpuName_;
  r.systemText = systemText_;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // BuildEvent reads cards_ through a pointer, so the lock must last until the text is built.
    text = BuildEvent(r, request.cbStr, haveCards_ ? &cards_ : nullptr);
  }
  Json::Value logged;
  platform::ParseJson(text, logged);
  LogTyped(logged, "CurrentSystemData");
  if (options_.post) options_.post(text);
  if (options_.keyPoint) options_.keyPoint(text);
}

namespace system_info {
namespace {
// The worker of the module, if one runs; the JavaScript thread sets it, the link reaches it.
struct Slot {
  std::mutex mu;
  std::shared_ptr<SystemInfoWorker> worker;  // guarded by mu
};
Slot current;
Slot& Current() { return current; }
}  // namespace

void Start() {
  Release();
  SystemInfoWorker::Options options;
  options.post = [](const std::string& text) { PostJsonText(text); };
  options.keyPoint = [](const std::string& text) {
    // exchange reads and clears the flag in one step, so raising it once lets one answer through
    // as a key point.
    if (CAVControl::SystemInfoKeyPointFlag().exchange(false))
      PostKeyPointToBI("system_info", text, 0);
  };
  auto worker = std::make_shared<SystemInfoWorker>(std::move(options));
  {
    std::lock_guard<std::mutex> lock(Current().mu);
    Current().worker = worker;
  }
  // The link's dispatch thread reaches the worker only while it lives: the sink holds it weakly.
  std::weak_ptr<SystemInfoWorker> weak = worker;
  link_service::SetDisplayCardSink([weak](const std::vector<std::string>& names) {
    if (auto w = weak.lock()) w->SetDisplayCards(names);
  });
}

void Release() {
  std::shared_ptr<SystemInfoWorker> worker;
  {
    std::lock_guard<std::mutex> lock(Current().mu);
    // Emptying the slot first lets Stop join the threads without holding the slot's lock, which
    // Request needs.
    worker.swap(Current().worker);
  }
  if (!worker) return;
  link_service::SetDisplayCardSink(nullptr);
  worker->Stop();
  // A display-card update that holds the worker right now ends it when it lets go.
}

void Request(const std::string& cbStr) {
  std::shared_ptr<SystemInfoWorker> worker;
  {
    std::lock_guard<std::mutex> lock(Current().mu);
    // The copy keeps the worker alive through PostRequest even if Release runs meanwhile; a
    // stopped worker drops the request.
    worker = Current().worker;
  }
  if (worker) worker->PostRequest(SystemInfoRequest{1, cbStr});
}
}  // namespace system_info
