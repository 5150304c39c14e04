/*
 * Runs HTTP requests through libcurl, with one easy handle for each transfer. Open makes the
 * handle and doConnect performs the transfer, logs it and releases the handle, so the setters and
 * form methods belong between those two calls. During the transfer WriteMemory gathers the body in
 * data_, while ProgressCallback reports percentages and reads the abort flag. The body outlives
 * the handle, which lets GetResponseJson read it afterwards. Log lines go through one writer
 * shared by all requests.
 */
#include "common/http_request.h"

#include "common/secrets.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/clock.h"
#include "platform/settings.h"
#include "common/log.h"

namespace {
void VantorLogWriter(const char* line) { LogPrint("%s", line); }

// Atomic because SetLogWriter may swap the writer while another thread is logging a request. It is
// never null: SetLogWriter puts the default back when given null.
std::atomic<QVHttpRequest::LogWriter> g_logWriter{&VantorLogWriter};

void WriteLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
void WriteLine(const char* format, ...) {
  char buf[1024];
  va_list args, again;
  va_start(args, format);
  // The first vsnprintf uses up args, so the second pass for a long line needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  // vsnprintf returns the full length without the terminator. With 1023 characters the text still
  // fits the buffer; with 1024 it would lose its last one, so it is formatted again into 1025
  // bytes.
  if (n >= static_cast<int>(sizeof buf)) {
    std::string longer(static_cast<size_t>(n) + 1, '\0');
    vsnprintf(longer.data(), longer.size(), format, again);
    g_logWriter.load()(longer.c_str());
  } else {
    g_logWriter.load()(n >= 0 ? buf : "");
  }
  va_end(again);
}
}  // namespace

QVHttpRequestManager& QVHttpRequestManager::GetInstance() {
  // Kept until the process ends: a worker may still be in a transfer while statics are destroyed.
  static QVHttpRequestManager* instance = new QVHttpRequestManager();
  return *instance;
}

QVHttpRequestManager::QVHttpRequestManager() { curl_global_init(CURL_GLOBAL_ALL); }

namespace {
// libcurl and OpenSSL are set up when the program or module loads, on its main thread: that
// thread lives as long as the process, so TLS state made during the set-up stays reachable.
const bool g_curlReady = (QVHttpRequestManager::GetInstance(), true);
}  // namespace

QVHttpRequestManager::~QVHttpRequestManager() { curl_global_cleanup(); }

void QVHttpRequest::SetLogWriter(LogWriter writer) {
  g_logWriter.store(writer ? writer : &VantorLogWriter);
}

QVHttpRequest::QVHttpRequest() = default;

QVHttpRequest::~QVHttpRequest() {
  // The handle goes first because it still points at the form and the header list.
  if (handle_) curl_easy_cleanup(handle_);
  free(data_);
  if (form_) curl_mime_free(form_);
  if (headers_) curl_slist_free_all(headers_);
}

bool QVHttpRequest::Open() {
  QVHttpRequestManager::GetInstance();
  if (handle_) curl_easy_cleanup(handle_);
  handle_ = curl_easy_init();
  length_ = 0;
  // The buffer and its capacity are kept for the next response; only the text is emptied.
  if (data_) data_[0] = '\0';
  if (form_) {
    curl_mime_free(form_);
    form_ = nullptr;
  }
  // The callbacks belonged to the old handle. Clearing this lets InstallProgress put them on the
  // new one, so EnableProgress or SetAbortFlag has to be called after Open.
  progressInstalled_ = false;
  if (!handle_) return false;
  // The system's store unless a bundle is configured; verification is never switched off.
  std::string bundle = platform::Setting("caBundle");
  if (!bundle.empty()) curl_easy_setopt(handle_, CURLOPT_CAINFO, bundle.c_str());
  curl_easy_setopt(handle_, CURLOPT_NOSIGNAL, 1L);
  // A name look-up still running when the transfer ends (time-out, abort) is left to finish on
  // its own: waiting for it would hold the caller as long as the name server stays silent.
  curl_easy_setopt(handle_, CURLOPT_QUICK_EXIT, 1L);
  return true;
}

void QVHttpRequest::SetUrl(const std::string& url) {
  url_ = url;
  if (handle_) curl_easy_setopt(handle_, CURLOPT_URL, url_.c_str());
}

void QVHttpRequest::SetHeader(const std::string& name, const std::string& value) {
  if (!handle_) return;
  std::string line = name + ":" + value;
  curl_slist* list = curl_slist_append(headers_, line.c_str());
  // A failed append returns null and leaves the old list intact, so headers_ is replaced only on
  // success and stays owned by this object.
  if (!list) return;
  headers_ = list;
  curl_easy_setopt(handle_, CURLOPT_HTTPHEADER, headers_);
}

void QVHttpRequest::setPostParams(const char* text) {
  if (!handle_) return;
  WriteLine("QVHttpRequest::setPostParams %s \n", MaskSecrets(text ? text : "").c_str());
  // libcurl keeps the pointer and does not copy the text, so the caller must keep it alive and
  // unchanged until doConnect returns. No size is given, so the body ends at the first null byte.
  curl_easy_setopt(handle_, CURLOPT_POSTFIELDS, text);
}

void QVHttpRequest::SetPost() {
  if (handle_) curl_easy_setopt(handle_, CURLOPT_POST, 1L);
}

void QVHttpRequest::SetTimeouts(long connectSeconds, long totalSeconds) {
  if (!handle_) return;
  curl_easy_setopt(handle_, CURLOPT_CONNECTTIMEOUT, connectSeconds);
  // The total covers the connect phase too. Zero means no limit here, while for the connect
  // time-out it means libcurl's default.
  curl_easy_setopt(handle_, CURLOPT_TIMEOUT, totalSeconds);
}

curl_mimepart* QVHttpRequest::AddPart(const std::string& name) {
  if (!handle_) return nullptr;
  // The form is made with the first part and tied to the current handle, so parts can be added
  // only after Open, which also frees the form of an earlier request.
  if (!form_) form_ = curl_mime_init(handle_);
  if (!form_) return nullptr;
  curl_mimepart* part = curl_mime_addpart(form_);
  if (part) curl_mime_name(part, name.c_str());
  return part;
}

void QVHttpRequest::AddFormText(const std::string& name, const std::string& value) {
  curl_mimepart* part = AddPart(name);
  if (!part) return;
  // libcurl copies these bytes, and the explicit length lets the value hold null bytes.
  curl_mime_data(part, value.data(), value.size());
}

void QVHttpRequest::AddFormBuffer(const std::string& name, const std::string& fileName,
                                  const void* data, size_t length) {
  curl_mimepart* part = AddPart(name);
  if (!part) return;
  curl_mime_filename(part, fileName.c_str());
  curl_mime_type(part, "application/octet-stream");
  // The caller keeps the bytes alive for the transfer; no copy of a large dump.
  curl_mime_data_cb(
      part, static_cast<curl_off_t>(length),
      [](char* buffer, size_t size, size_t items, void* arg) -> size_t {
        // The pair holds the next byte to send and the count still left. With 150 bytes and room
        // for 100, successive calls give 100, then 50, then 0, which marks the end. The last
        // callback deletes the pair when libcurl frees the part.
        auto* cursor = static_cast<std::pair<const char*, size_t>*>(arg);
        size_t n = std::min(size * items, cursor->second);
        memcpy(buffer, cursor->first, n);
        cursor->first += n;
        cursor->second -= n;
        return n;
      },
      [](void* arg, curl_off_t offset, int origin) -> int { return CURL_SEEKFUNC_CANTSEEK; },
      [](void* arg) { delete static_cast<std::pair<const char*, size_t>*>(arg); },
      new std::pair<const char*, size_t>(static_cast<const char*>(data), length));
}

void QVHttpRequest::AddFormFile(const std::string& name, const std::string& fileName,
                                const std::string& path) {
  curl_mimepart* part = AddPart(name);
  if (!part) return;
  curl_mime_filedata(part, path.c_str());
  // Has to follow curl_mime_filedata, which sets the part's file name to the base name of the
  // path.
  curl_mime_filename(part, fileName.c_str());
  curl_mime_type(part, "application/octet-stream");
}

// Attaches the form to the handle; without this call the added parts are not sent.
void QVHttpRequest::UseForm() {
  if (handle_ && form_) curl_easy_setopt(handle_, CURLOPT_MIMEPOST, form_);
}

void QVHttpRequest::EnableProgress(std::function<void(int)> progress) {
  if (!handle_) return;
  progress_ = std::move(progress);
  InstallProgress();
}

void QVHttpRequest::SetAbortFlag(const std::atomic<bool>* abort) {
  // Only the pointer is kept, so the flag must outlive the transfer.
  abort_ = abort;
  if (handle_ && abort_) InstallProgress();
}

void QVHttpRequest::InstallProgress() {
  if (progressInstalled_) return;
  // libcurl leaves progress calls off by default, and the callback would not run without this.
  curl_easy_setopt(handle_, CURLOPT_NOPROGRESS, 0L);
  curl_xferinfo_callback callback = &QVHttpRequest::ProgressCallback;
  curl_easy_setopt(handle_, CURLOPT_XFERINFOFUNCTION, callback);
  curl_easy_setopt(handle_, CURLOPT_XFERINFODATA, this);
  progressInstalled_ = true;
}

int QVHttpRequest::doConnect() {
  // Without a handle nothing is sent and the code of the last transfer is returned.
  if (!handle_) return curlCode_;
  curl_easy_setopt(handle_, CURLOPT_WRITEFUNCTION, &QVHttpRequest::WriteMemory);
  curl_easy_setopt(handle_, CURLOPT_WRITEDATA, this);
  // Elapsed wall time from the steady clock: processor time would hide the waiting.
  int64_t start = platform::SteadyMs();
  CURLcode result = curl_easy_perform(handle_);
  int64_t elapsed = platform::SteadyMs() - start;
  if (result == CURLE_OK) curl_easy_getinfo(handle_, CURLINFO_RESPONSE_CODE, &responseCode_);
  curlCode_ = result;
  WriteLine(">>> doConnect:%s, ret=%d ResponseCode:%ld, process time = %ld",
            MaskSecrets(url_).c_str(), curlCode_, responseCode_, static_cast<long>(elapsed));
  curl_easy_cleanup(handle_);
  handle_ = nullptr;
  return curlCode_;
}

std::string QVHttpRequest::GetResponseJson() const {
  if (!data_ || length_ == 0) return "";
  // Text in front of the first brace is dropped: ok {"a":1} gives {"a":1}. A body without a brace
  // comes back whole.
  const char* brace = strchr(data_, '{');
  return brace ? std::string(brace) : std::string(data_);
}

size_t QVHttpRequest::WriteMemory(char* ptr, size_t size, size_t count, void* self) {
  size_t chunk = size * count;
  auto* request = static_cast<QVHttpRequest*>(self);
  if (!request) return chunk;
  // Counted in 64 bits so the sum cannot wrap before the check against the 32-bit limit. The extra
  // byte is for the terminator: 10 bytes held and 5 arriving need 16.
  uint64_t needed = uint64_t(request->length_) + chunk + 1;
  if (needed > UINT32_MAX) return 0;  // ends the transfer with a write error
  if (request->capacity_ < needed) {
    char* grown = static_cast<char*>(realloc(request->data_, needed));
    // A failed realloc leaves the old block valid and still owned by data_. Returning 0 for a
    // chunk that is not empty makes libcurl end the transfer.
    if (!grown) return 0;
    request->data_ = grown;
    request->capacity_ = static_cast<uint32_t>(needed);
  }
  memcpy(request->data_ + request->length_, ptr, chunk);
  request->length_ += static_cast<uint32_t>(chunk);
  request->data_[request->length_] = '\0';
  return chunk;
}

// A known download size wins over the upload: 50 of 200 bytes gives 25. With neither total known
// the result is -1, which ProgressCallback does not pass on.
int QVHttpRequest::ProgressPercent(int64_t dlTotal, int64_t dlNow, int64_t ulTotal, int64_t ulNow) {
  if (dlTotal > 0) return static_cast<int>(dlNow * 100 / dlTotal);
  if (ulTotal > 0) return static_cast<int>(ulNow * 100 / ulTotal);
  return -1;
}

int QVHttpRequest::ProgressCallback(void* self, int64_t dlTotal, int64_t dlNow, int64_t ulTotal,
                                    int64_t ulNow) {
  auto* request = static_cast<QVHttpRequest*>(self);
  if (!request) return 0;
  // A value other than zero makes libcurl stop the transfer, and doConnect then returns its
  // aborted-by-callback code.
  if (request->abort_ && request->abort_->load()) return 1;
  int percent = ProgressPercent(dlTotal, dlNow, ulTotal, ulNow);
  if (percent >= 0 && request->progress_) request->progress_(percent);
  return 0;
}
