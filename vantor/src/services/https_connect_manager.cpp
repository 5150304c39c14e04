#include "services/https_connect_manager.h"

#include <cerrno>
#include <cstring>

#include "common/http_request.h"
#include "common/log.h"
#include "platform/clock.h"
#include "platform/file_info.h"
#include "services/link_messages.h"

namespace {
// "scheme://authority" in lower case, or "" when the text is no absolute URL.
std::string Origin(const std::string& url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string::npos || scheme == 0) return "";
  size_t end = url.find_first_of("/?#", scheme + 3);
  std::string origin = url.substr(0, end == std::string::npos ? url.size() : end);
  if (origin.size() == scheme + 3) return "";
  for (char& c : origin) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  // User information in the authority ("https://good@evil") never matches a service.
  if (origin.find('@') != std::string::npos) return "";
  return origin;
}
}  // namespace

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name == "." || name == ".." || name.size() > 200) return false;
  for (unsigned char c : name)
    if (c == '/' || c == '\\' || c < 0x20 || c == 0x7f) return false;
  return true;
}

bool IsConfiguredServiceUrl(const std::string& url, const ServiceSettings& services) {
  const std::string origin = Origin(url);
  if (origin.rfind("https://", 0) != 0) return false;
  for (const std::string* base :
       {&services.chatBaseUrl, &services.slideBaseUrl, &services.fileBaseUrl,
        &services.gatewayBaseUrl, &services.actionReportBaseUrl})
    if (!base->empty() && Origin(*base) == origin) return true;
  return false;
}

// ---- plain requests ----
int PingServer(const std::string& baseUrl, const std::atomic<bool>* abort) {
  QVHttpRequest request;
  if (!request.Open()) return -1;
  request.SetUrl(baseUrl + "/api/load-balancing/ping");
  static const char kBody[] = R"({"mobile":"","lessonuid":"","isok":false})";
  request.setPostParams(kBody);
  request.SetHeader("Content-Type", "application/json");
  // The connect time-out lies within the total one: a longer one would never apply.
  request.SetTimeouts(3, 3);
  request.SetPost();
  if (abort) request.SetAbortFlag(abort);
  // Wall time: processor time would not count the time spent waiting for the server.
  const int64_t start = platform::SteadyMs();
  const int code = request.doConnect();
  const int64_t elapsed = platform::SteadyMs() - start;
  if (code != 0) {
    LogPrint(" PingServer fail error is %d", code);
    return -1;
  }
  return static_cast<int>(elapsed < 0 ? 0 : elapsed);
}

httpsConnectManager::httpsConnectManager(const ServiceSettings& services) : services_(services) {
  QVHttpRequestManager::GetInstance();
  thread_ = std::make_shared<std::thread>(&httpsConnectManager::Worker, this);
}

httpsConnectManager::~httpsConnectManager() {
  // An upload may run for up to its 3000 s time-out; the program's end does not wait for it.
  abort_ = true;
  running_ = false;
  queue_.Stop();
  if (thread_ && thread_->joinable()) thread_->join();
  queue_.Clear();
}

void httpsConnectManager::PushRequest(std::shared_ptr<HttpsRequest> request) {
  if (!request) return;
  request->SetAbortFlag(&abort_);
  queue_.Push(std::move(request));
}

void httpsConnectManager::Worker() {
  while (running_) {
    std::shared_ptr<HttpsRequest> request;
    if (!queue_.Pop(request)) break;
    request->Run();
  }
}

int httpsConnectManager::GetIpInfoFrom(const ServiceSettings& services, std::string& ip,
                                       const std::atomic<bool>* abort) {
  QVHttpRequest request;
  if (!request.Open()) return -1;
  request.SetUrl(services.gatewayBaseUrl + "/qvGateway/client/ip");
  request.SetHeader("Content-Type", "application/json");
  request.SetTimeouts(2, 2);
  if (abort) request.SetAbortFlag(abort);
  const int code = request.doConnect();
  if (code != 0) {
    LogPrint("<%s>: https connect fail  errcode :%d", "httpsConnectManager::GetIpInfo", code);
    return -1;
  }
  const ClientIpReply reply = ParseClientIpReply(request.GetResponseJson());
  if (reply.code != "0") return -1;
  ip = reply.clientIp;
  return 0;
}

std::string httpsConnectManager::ActionDataUrl(const std::string& baseUrl,
                                               const std::string& info) {
  // The report is compact JSON ending in a line feed, which the service does not want; a text
  // without one is sent whole.
  std::string text = info;
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return baseUrl + "/acc?logInfo=" + UrlEncode(text);
}

int httpsConnectManager::UploadActionData(const std::string& info) {
  QVHttpRequest request;
  if (!request.Open()) return -1;
  request.SetUrl(ActionDataUrl(services_.actionReportBaseUrl, info));
  request.SetTimeouts(2, 2);
  const int code = request.doConnect();
  if (code != 0)
    LogPrint("<%s>: https connect fail  errcode :%d", "httpsConnectManager::UploadActionData",
             code);
  return code;
}

// ---- recording upload ----
UpLoadRecordFile::UpLoadRecordFile(std::function<void(_UploadFileInfo)> callback,
                                   const _RecordUploadInfo& info, const ServiceSettings& services)
    : callback_(std::move(callback)), info_(info), services_(services) {}

void UpLoadRecordFile::Report(int kind, int value, const std::string& text,
                              const std::string& path) {
  callback_(_UploadFileInfo{kind, value, text, path});
}

void UpLoadRecordFile::Run() {
  if (!callback_) return;
  const std::string& path = info_.filePath;
  Report(0, 0, "", path);
  // Recordings go only to the services this program is configured for, and only over TLS.
  if (!IsConfiguredServiceUrl(info_.HostUrl, services_)) {
    LogPrint("<%s>: upload host is not a configured https service: %s", "UpLoadRecordFile::Run",
             info_.HostUrl.c_str());
    Report(-2, 0, "fail to server", path);
    return;
  }
  platform::FileInfo file;
  int statError = 0;
  if (!platform::GetFileInfo(path, file, &statError)) {
    Report(-2, 0, std::strerror(statError), path);
    return;
  }
  if (!file.regular) {
    Report(-2, 0, std::strerror(EISDIR), path);
    return;
  }
  if (file.size == 0) {
    Report(-2, 0, "file size is 0:" + path, path);
    return;
  }
  // The file is streamed by the transfer; this only checks that it can be read now.
  if (const int err = platform::OpenForReadingError(path)) {
    LogPrint("getFileBuf open file fail");
    Report(-2, 0, std::strerror(err), path);
    return;
  }

  QVHttpRequest request;
  if (!request.Open()) {
    Report(-2, 0, "fail to server", path);
    return;
  }
  request.EnableProgress([this](int percent) { Report(1, percent, "", ""); });
  request.SetUrl(info_.HostUrl + "/api/audio-event/push_audio2");
  // The name as the file system holds it: its bytes are already the UTF-8 the form carries.
  const size_t slash = path.find_last_of('/');
  const std::string fileName = slash == std::string::npos ? path : path.substr(slash + 1);
  request.AddFormFile("file", fileName, path);
  request.AddFormText("lessonUID", info_.lessonId);
  request.AddFormText("user", info_.userName);
  // The form makes it a POST (setting plain POST afterwards would drop the form).
  request.UseForm();
  request.SetTimeouts(6, 3000);
  if (abort_) request.SetAbortFlag(abort_);
  if (request.doConnect() != 0) {
    if (abort_ && abort_->load())
      LogPrint("<%s>: upload aborted, the program ends", "UpLoadRecordFile::Run");
    Report(-2, 0, "fail to server", path);
    return;
  }
  std::string code, data, message;
  ParseUploadReply(request.GetResponseJson(), code, data, message);
  if (code == "1")
    Report(2, 100, "", path);
  else
    Report(-2, 100, "", path);
}
