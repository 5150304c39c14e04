/*
 * Builds JSON events for key points and device information, uploads them through a task queue, and
 * keeps unsent ones in a file with one event a line. An event is finished as text first, then
 * carried by an UploadBiData task; if the upload fails without a 4xx answer, the text goes to the
 * file. The flush task pops a batch from that file and posts it as an UploadBiDataBatch, which
 * writes its events back on failure. All paths share one FileQueue, whose mutex keeps appends,
 * pops and trims apart. The context provider must be set before the first event, or events carry
 * default values.
 */
#include "services/buried_point.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "services/json_log.h"
#include "services/utilities.h"
#include "platform/clock.h"
#include "platform/display_probe.h"
#include "platform/json.h"
#include "common/common.h"
#include "common/http_request.h"
#include "platform/stored_file.h"

// ---- KeyPoint ----

KeyPoint KeyPoint::Parse(const std::string& text) {
  KeyPoint point;
  Json::Value root;
  // Text that is not a JSON object gives a default point, not an error; PostKeyPoint then still
  // sends an event, with an empty eid.
  if (!platform::ParseJson(text, root) || !root.isObject()) return point;
  if (root["eid"].isString()) point.eid = root["eid"].asString();
  if (root["ep"].isString()) point.ep = root["ep"].asString();
  // isInt is false for a number outside the int range or with a fraction, so 3000000000 or 1.5
  // leaves ev at 0, and asInt cannot throw.
  if (root["ev"].isInt()) point.ev = root["ev"].asInt();
  return point;
}

std::string KeyPoint::ToJson() const {
  Json::Value root(Json::objectValue);
  root["eid"] = eid;
  if (!ep.empty()) root["ep"] = ep;
  if (ev > 0) root["ev"] = ev;
  return platform::ToCompactJsonLine(root);
}

// ---- FileQueue ----

int64_t FileQueue::Size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return SizeLocked();
}

// The caller must hold mutex_. It is not recursive, so Append, which already holds it, has to call
// this and not Size().
int64_t FileQueue::SizeLocked() {
  FILE* f = fopen(path_.c_str(), "rb");
  // A file that cannot be opened counts as empty, so the first append to a new cache passes the
  // limit check.
  if (!f) return 0;
  fseeko(f, 0, SEEK_END);
  int64_t size = ftello(f);
  fclose(f);
  // ftello gives -1 on failure, which is turned into 0 so that the sums in Append never start from
  // a negative size.
  return size < 0 ? 0 : size;
}

namespace {
// The lines of `content` (a last line without its line feed counts too).
void SplitLines(const std::string& content, size_t from, std::vector<std::string>& lines) {
  // An empty line in the middle is kept, but a final line feed adds no extra line: "a\n\nb\n"
  // gives "a", "" and "b".
  while (from < content.size()) {
    size_t end = content.find('\n', from);
    if (end == std::string::npos) end = content.size();
    lines.emplace_back(content, from, end - from);
    from = end + 1;
  }
}

// The offset after the first `n` lines of `content` (all of them when fewer), each taken line
// added to `out` when given.
size_t SkipLines(const std::string& content, size_t n, std::vector<std::string>* out) {
  // For "aa\nbb\ncc" and n = 2 the offset moves from 0 to 3 to 6, the start of "cc".
  size_t at = 0;
  for (size_t taken = 0; taken < n && at < content.size(); ++taken) {
    size_t end = content.find('\n', at);
    if (end == std::string::npos) end = content.size();
    if (out) out->emplace_back(content, at, end - at);
    at = end + 1;
  }
  // A last line without a line feed leaves `at` one past the end (9 for "aa\nbb\ncc" and n = 3),
  // so it is cut back to the size; substr would throw on the larger value.
  return at < content.size() ? at : content.size();
}
}  // namespace

bool FileQueue::ReadContentLocked(std::string& content) {
  return platform::ReadFileContent(path_, content);
}

bool FileQueue::ReplaceFromLocked(const std::string& content, size_t from) {
  // `from` must not be above the size of `content`, or substr throws; both callers clamp it first.
  // Equal to the size, it leaves an empty file, without a stray line feed.
  std::string rest = content.substr(from);
  if (!rest.empty() && rest.back() != '\n') rest += '\n';
  return platform::ReplaceFileContent(path_, rest);
}

bool FileQueue::ReadAllLocked(std::vector<std::string>& lines) {
  std::string content;
  // A failed read leaves `lines` as it was; a good one adds to what the vector already holds.
  if (!ReadContentLocked(content)) return false;
  SplitLines(content, 0, lines);
  return true;
}

bool FileQueue::WriteLocked(const std::vector<std::string>& lines, const char* mode) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    // Lines may come with or without their own line feed. Adding a second one would put a blank
    // line between events.
    if (line.empty() || line.back() != '\n') text += '\n';
  }
  // A rewrite replaces the file whole (temporary file, sync, rename): a process killed during
  // it leaves the old queue or the new one. An append ends a torn last line first.
  if (mode[0] == 'a') return lines.empty() || platform::AppendLinesToFile(path_, text);
  // An empty list is meaningful here: it empties the file, while an append of nothing leaves it
  // untouched.
  return platform::ReplaceFileContent(path_, text);
}

bool FileQueue::ReadAll(std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  return ReadAllLocked(lines);
}

bool FileQueue::Rewrite(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  return WriteLocked(lines, "wb");
}

bool FileQueue::Append(const std::vector<std::string>& lines) {
  std::lock_guard<std::mutex> lock(mutex_);
  int64_t adding = 0;
  // The extra byte stands for the line feed WriteLocked adds. A line that already ends with one is
  // counted a byte too high, so the estimate is never too low.
  for (const auto& line : lines) adding += static_cast<int64_t>(line.size()) + 1;
  // The size check and the write share one lock, so no other append can slip in between and carry
  // the file over the limit.
  if (limit_ <= 0 || SizeLocked() + adding <= limit_) return WriteLocked(lines, "ab");
  // Over the cap: the oldest events go first, down to a mark below it, so a flood rewrites the
  // file once per quarter of the cap rather than at every event.
  const int64_t mark = limit_ / 4 * 3;
  std::vector<std::string> old;
  // New lines that reach the mark alone leave nothing of the old file: it is not read.
  const bool keepsOld = adding < mark;
  if (keepsOld) ReadAllLocked(old);
  // Example with a limit of 1000, so a mark of 750: ten old lines of 99 bytes count 1000 and a new
  // one of 49 counts 50. The total falls from 1050 to 950, 850 and 750, where it stops, so three
  // old lines go.
  int64_t total = adding;
  for (const auto& line : old) total += static_cast<int64_t>(line.size()) + 1;
  size_t dropOld = 0, dropNew = 0;
  while (dropOld < old.size() && total > mark)
    total -= static_cast<int64_t>(old[dropOld++].size()) + 1;
  // Reached with `total` still above the mark only when no old line is left. A single new line
  // longer than the mark is then dropped as well.
  while (dropNew < lines.size() && total > mark)
    total -= static_cast<int64_t>(lines[dropNew++].size()) + 1;
  std::vector<std::string> kept(std::make_move_iterator(old.begin() + dropOld),
                                std::make_move_iterator(old.end()));
  // Old lines come before new ones, which keeps the file in order of age; Pop, Trim and the next
  // overflow all take the front as the oldest.
  kept.insert(kept.end(), lines.begin() + static_cast<std::ptrdiff_t>(dropNew), lines.end());
  if (keepsOld)
    LogCommon("%s : the cache reached its limit of %lld bytes, %zu oldest events dropped",
              "FileQueue::Append", static_cast<long long>(limit_), dropOld + dropNew);
  else
    LogCommon(
        "%s : the cache reached its limit of %lld bytes, every cached event and %zu oldest "
        "new ones dropped",
        "FileQueue::Append", static_cast<long long>(limit_), dropNew);
  // Lines were removed from the front, so the file has to be rewritten; an append could not do
  // that.
  return WriteLocked(kept, "wb");
}

bool FileQueue::Pop(std::vector<std::string>& out, int n) {
  if (n < -1) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  std::string content;
  // A file that cannot be read is a failure, but an empty one is a success with nothing added to
  // `out`.
  if (!ReadContentLocked(content)) return false;
  if (content.empty()) return true;
  // Every line takes at least one byte, so the content size is a sufficient line count for "all".
  // `out` is filled before the file is cut: when the write fails, the caller must ignore those
  // lines, since they were not removed.
  const size_t cut = SkipLines(content, n == -1 ? content.size() : size_t(n), &out);
  return ReplaceFromLocked(content, cut);
}

bool FileQueue::Trim(int64_t limit) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string content;
  if (!ReadContentLocked(content)) return false;
  const int64_t size = static_cast<int64_t>(content.size());
  if (size <= limit) return true;
  // Lines go from the oldest on until their lengths (without line feeds) exceed the excess.
  const int64_t excess = size - limit;
  size_t cut = 0;
  int64_t dropped = 0;
  // Example with an excess of 100 and lines of 50 bytes: after two lines `dropped` is 100, which
  // is not yet above the excess, so a third goes. With the line feeds 153 bytes leave the file,
  // and it ends below the limit.
  while (cut < content.size() && dropped <= excess) {
    size_t end = content.find('\n', cut);
    if (end == std::string::npos) end = content.size();
    dropped += static_cast<int64_t>(end - cut);
    cut = end + 1;
  }
  return ReplaceFromLocked(content, cut < content.size() ? cut : content.size());
}

// ---- system readings of the device-information event ----

std::string LanguageNameFromLocale(const std::string& locale) {
  // "zh_CN.UTF-8" is cut to "zh_CN", then split into "zh" and "CN". A name without these marks
  // stays whole, so "C" or an empty locale ends as "Unknown".
  std::string lang = locale.substr(0, locale.find_first_of(".@"));
  std::string language = lang.substr(0, lang.find('_'));
  std::string region = lang.find('_') == std::string::npos ? "" : lang.substr(lang.find('_') + 1);
  if (language == "zh") {
    if (region == "CN") return "Chinese Simplified";
    if (region == "TW") return "Chinese Traditional";
    // Chinese with another region, or with none, gives an empty name and not "Unknown".
    return "";
  }
  if (language == "en") return "English";
  return "Unknown";
}

namespace {
std::string SystemLocale() {
  // LC_ALL overrides LANG in POSIX, so it is asked first. A variable set to an empty string counts
  // as unset.
  for (const char* name : {"LC_ALL", "LANG"}) {
    const char* v = getenv(name);
    if (v && *v) return v;
  }
  return "";
}

int64_t UnixMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// One transfer of an analytics upload; returns true on status 200.
bool PostAnalytics(const char* name, const std::string& url, const std::string& body,
                   const std::atomic<bool>* abort, long& status) {
  // `status` is written only after a response arrived. On an earlier failure it keeps the caller's
  // value, which is how UploadBiData tells "no answer" from a refusal.
  QVHttpRequest request;
  if (!request.Open()) return false;
  request.SetUrl(url);
  request.SetHeader("Content-Type", "application/json");
  request.SetPost();
  request.setPostParams(body.c_str());
  request.SetTimeouts(3, 2);
  request.SetAbortFlag(abort);
  if (request.doConnect() != 0) {
    LogCommon("<%s>: https connect fail  errcode :%d", name, request.GetCurlCode());
    return false;
  }
  status = request.GetResponseCode();
  // Other 2xx codes count as failures too, so a 204 would send the event to the cache.
  if (status != 200) {
    LogCommon("<%s>: https handle fail  respCode :%ld", name, status);
    return false;
  }
  return true;
}
}  // namespace

// ---- BuriedPoint ----

BuriedPoint& BuriedPoint::GetInstance() {
  // Never destroyed: tasks of the queue may still reach it while the process exits.
  static BuriedPoint* instance =
      new BuriedPoint(GetDataDir() + "cachedata", &HttpTaskQueue::GetInstance());
  return *instance;
}

// The queue is not owned and must outlive this object. CacheKeyPoint accepts a null queue; the
// methods that call Post need a real one.
BuriedPoint::BuriedPoint(std::string cachePath, HttpTaskQueue* queue)
    : queue_(queue), fileQueue_(std::make_unique<FileQueue>(std::move(cachePath), kCacheLimit)) {}

void BuriedPoint::SetContextProvider(std::function<BiContext()> provider) {
  provider_ = std::move(provider);
}

// Runs the provider anew at each call, on the calling thread. Without a provider apiBaseUrl is
// empty, so an upload address would be just the path.
BiContext BuriedPoint::Context() { return provider_ ? provider_() : BiContext(); }

void BuriedPoint::AddCommon(Json::Value& event, int tt, const BiContext& context) {
  uint32_t counter;
  {
    // The lock covers just the increment; the local copy is used afterwards, so two threads
    // building events at once cannot get the same number.
    std::lock_guard<std::mutex> lock(counterLock_);
    counter = ++counter_;
  }
  event["ns"] = "obx";
  event["aid"] = "888";
  event["uid"] = context.userId;
  event["did"] = context.deviceId;
  event["appv"] = kAddonClientVersion;
  event["sdkv"] = kAddonClientVersion;
  event["tv"] = "1.0.0";
  event["csrc"] = "pc";
  event["role"] = context.roleName;
  event["tt"] = tt;
  event["ct"] = 1;
  // The time and counter are fixed when the event is built. An event that waits in the cache keeps
  // both when it is uploaded later.
  event["time"] = static_cast<Json::Int64>(UnixMs());
  // The sent value runs from 1 to 255 and then 0 for the 256th event. The 32-bit counter wraps at
  // a multiple of 256, so the sequence continues unbroken there.
  event["counter"] = counter % 256;
  event["luid"] = context.lessonId;
  event["rid"] = context.roomId;
  event["muid"] = context.localUid ? std::to_string(context.localUid) : std::string();
  event["chn"] = context.channelName;
}

std::string BuriedPoint::BuildKeyPointEvent(const KeyPoint& point) {
  BiContext context = Context();
  Json::Value event(Json::objectValue);
  event["eid"] = point.eid;
  event["ep"] = point.ep;
  if (point.ev != 0) event["ev"] = static_cast<Json::UInt>(point.ev);
  AddCommon(event, 2, context);
  return platform::ToCompactJson(event);
}

std::string BuriedPoint::BuildDeviceInfoEvent() {
  BiContext context = Context();
  int width = screenWidth_, height = screenHeight_;
  std::string language = language_;
  // Screen size and locale are read again for each event unless test values were set, so a changed
  // display shows up in the next one.
  if (!systemOverride_) {
    platform::PrimaryScreenSize(width, height);
    language = LanguageNameFromLocale(SystemLocale());
  }
  Json::Value event(Json::objectValue);
  std::string os = GetPlatformName();
  event["os"] = os;
  event["osv"] = os;
  event["osl"] = language;
  event["sw"] = width;
  event["sh"] = height;
  event["dmf"] = "";
  event["dm"] = "";
  AddCommon(event, 4, context);
  return platform::ToCompactJson(event);
}

void BuriedPoint::Send(const std::string& eventText, const BiContext& context) {
  // The address is joined now and stored in the task, so a later change of context does not
  // redirect an upload already queued.
  queue_->Post(
      std::make_shared<UploadBiData>(this, context.apiBaseUrl + "/tracker/record", eventText));
}

void BuriedPoint::PostDeviceInfo() {
  std::string text = BuildDeviceInfoEvent();
  Send(text, Context());
}

void BuriedPoint::PostKeyPoint(const std::string& keyPointJson) {
  std::string text = BuildKeyPointEvent(KeyPoint::Parse(keyPointJson));
  // Context() is asked a second time, here for the address; the event text took its own reading in
  // BuildKeyPointEvent.
  Send(text, Context());
}

void BuriedPoint::CacheKeyPoint(const std::string& keyPointJson) {
  std::string text = BuildKeyPointEvent(KeyPoint::Parse(keyPointJson));
  // The queue takes drops as tasks, so the text is wrapped in one; DropLines hands it back for the
  // cache.
  auto task = std::make_shared<UploadBiData>(this, Context().apiBaseUrl + "/tracker/record", text);
  if (queue_)
    queue_->Drop(std::move(task));
  else
    PostSingleToFileCache(text);
}

void BuriedPoint::CacheLines(const std::vector<std::string>& lines) {
  if (!fileQueue_ || lines.empty()) return;
  if (!fileQueue_->Append(lines))
    LogCommon("%s: %zu dropped events not cached", "BuriedPoint::CacheLines", lines.size());
}

void BuriedPoint::OnFileCacheTimer() {
  // The address is read here, on the calling thread, and handed to the task, so the worker need
  // not call the provider.
  queue_->Post(std::make_shared<UploadBiFileCache>(this, Context().apiBaseUrl));
}

void BuriedPoint::PostSingleToFileCache(const std::string& eventText) {
  const char* name = "BuriedPoint::PostSingleToFileCache";
  if (!fileQueue_) {
    LogCommon("%s: pFileQueue is nullptr", name);
    return;
  }
  if (!fileQueue_->Append({eventText})) LogCommon("%s: PostSingle failed", name);
}

bool BuriedPoint::PostMultipleToFileCache(const std::string& jsonArrayText) {
  const char* name = "BuriedPoint::PostMultipleToFileCache";
  if (!fileQueue_) {
    LogCommon("%s: pFileQueue is nullptr", name);
    return false;
  }
  Json::Value array;
  // The whole text is checked before anything is written, so malformed input leaves the cache
  // unchanged.
  if (!platform::ParseJson(jsonArrayText, array) || !array.isArray()) {
    LogCommon("%s: parse strJsonMsgs failed", name);
    return false;
  }
  std::vector<std::string> lines;
  // Each element becomes a line of its own, so a later flush can regroup events from different
  // failed batches.
  for (const auto& element : array) lines.push_back(platform::ToCompactJson(element));
  if (!fileQueue_->Append(lines)) {
    LogCommon("%s: PostMultiple failed", name);
    return false;
  }
  return true;
}

bool BuriedPoint::SendFileCacheMessage(const std::string& apiBaseUrl) {
  const char* name = "BuriedPoint::SendFileCacheMessage";
  if (!fileQueue_) return false;
  // No cache file means nothing to flush, so it ends here without using up the one trim.
  if (FILE* probe = fopen(fileQueue_->Path().c_str(), "rb")) {
    fclose(probe);
  } else {
    return false;
  }
  if (!trimmed_) {
    LogCommon("%s : FileQueue Memory Checking......", name);
    int64_t start = platform::SteadyMs();
    // Size and Trim lock separately, but Trim measures again under its own lock, so an append in
    // between does no harm. Append keeps its own writes within the cap; this is for a larger file
    // found at the start.
    if (fileQueue_->Size() > kCacheLimit) fileQueue_->Trim(kCacheLimit);
    LogCommon("%s : MemCheck elapsed = %.3f", name,
              static_cast<double>(platform::SteadyMs() - start));
    trimmed_ = true;
  }
  std::vector<std::string> popped;
  // The lines leave the file before the upload. From here on they live in memory, and the batch
  // task puts them back if it fails or is dropped.
  if (!fileQueue_->Pop(popped, kBatchSize)) return false;
  if (!popped.empty()) {
    Json::Value array(Json::arrayValue);
    for (const auto& line : popped) {
      if (line.empty()) continue;
      Json::Value event;
      // A line that is not valid JSON is left out and, being already popped, does not come back;
      // one torn line cannot block the rest.
      if (platform::ParseJson(line, event)) array.append(event);
    }
    std::string text = platform::ToCompactJson(array);
    // An array of nothing but dropped lines is not worth a request.
    if (!array.empty())
      queue_->Post(
          std::make_shared<UploadBiDataBatch>(this, apiBaseUrl + "/tracker/recordBatch", text));
  }
  // True means the cache was read and cut, not that the upload worked. One call takes one batch:
  // 70 lines need three flushes of 30, 30 and 10.
  return true;
}

// ---- tasks ----

UploadBiData::UploadBiData(BuriedPoint* owner, std::string url, std::string body)
    : owner_(owner), url_(std::move(url)), body_(std::move(body)) {}

bool UploadBiData::Run() {
  // Stores the response code in status_, which OnFinish reads, so Run has to come first.
  return PostAnalytics("UploadBiData::Run", url_, body_, AbortFlag(), status_);
}

// With no response status_ is still 0, so the event is cached, as it is after a 503; after a 404
// it is not.
void UploadBiData::OnFinish(bool ok) {
  // A 4xx means the service refused this event: sending it again would not help.
  if (!ok && !(status_ >= 400 && status_ <= 499) && owner_) owner_->PostSingleToFileCache(body_);
}

void UploadBiData::DropLines(std::vector<std::string>& lines) { lines.push_back(body_); }

UploadBiDataBatch::UploadBiDataBatch(BuriedPoint* owner, std::string url, std::string body)
    : owner_(owner), url_(std::move(url)), body_(std::move(body)) {}

bool UploadBiDataBatch::Run() {
  long status = 0;
  return PostAnalytics("UploadBiDataBatch::Run", url_, body_, AbortFlag(), status);
}

void UploadBiDataBatch::OnFinish(bool ok) {
  // The status is not looked at here, so a batch goes back into the cache after any failure, 4xx
  // included.
  if (!ok && owner_) owner_->PostMultipleToFileCache(body_);
}

void UploadBiDataBatch::DropLines(std::vector<std::string>& lines) {
  Json::Value array;
  // The body is an array, but the cache holds one event a line, so it is taken apart again before
  // it is handed over.
  if (!platform::ParseJson(body_, array) || !array.isArray()) return;
  for (const auto& element : array) lines.push_back(platform::ToCompactJson(element));
}

UploadBiFileCache::UploadBiFileCache(BuriedPoint* owner, std::string apiBaseUrl)
    : owner_(owner), apiBaseUrl_(std::move(apiBaseUrl)) {}

// Must run on the HTTP worker, because SendFileCacheMessage uses trimmed_ without a lock.
bool UploadBiFileCache::Run() { return owner_ && owner_->SendFileCacheMessage(apiBaseUrl_); }
