/*
 * Finds crash dumps in a folder and uploads each as a form to a configured service. Start stores
 * the identity and starts a finder thread, which posts one UpLoadDmpFile task per dump to the
 * queue. A task owns copies of its texts, so Release can clear the uploader's while tasks are
 * still waiting. Run removes a dump only after the service accepts it; otherwise the file stays
 * for a later walk. The finder reads the identity without a lock, which works because those texts
 * change only after it has been joined.
 */
#include "services/upload_dmp_file.h"

#include <cstdio>
#include <filesystem>
#include <cstring>
#include <vector>

#include "services/json_log.h"
#include "services/utilities.h"
#include "platform/folders.h"
#include "platform/json.h"
#include "platform/regular_file.h"
#include "platform/settings.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "common/common.h"
#include "common/http_request.h"

namespace {
// The `code` member of an upload reply when it is a string; "-1" otherwise.
std::string UploadReplyCode(const std::string& reply) {
  // isObject comes first because indexing an array by name is an error in jsoncpp. {"code":"1"}
  // gives "1", while the number in {"code":1} gives "-1".
  Json::Value root;
  if (platform::ParseJson(reply, root) && root.isObject() && root["code"].isString())
    return root["code"].asString();
  return "-1";
}

std::string WithoutTrailingSlash(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}
}  // namespace

bool IsConfiguredDumpService(const std::string& hostUrl) {
  // The prefix test is case-sensitive and looks only at the start of the text.
  if (hostUrl.rfind("https://", 0) != 0) return false;
  for (const char* name : {"productionHostUrl", "stagingHostUrl", "testHostUrl"}) {
    std::string configured = platform::Setting(name);
    // The whole address must match apart from trailing slashes; a configured address with
    // something appended does not.
    if (!configured.empty() && WithoutTrailingSlash(configured) == WithoutTrailingSlash(hostUrl))
      return true;
  }
  return false;
}

bool UpLoadDmpFile::Run() {
  const char* name = "UpLoadDmpFile::Run";
  const std::string& path = record_.dumpPath;
  // Only a regular file of the dump folder itself is read: a link there (to a private file
  // elsewhere) is never followed, and a pipe or device never blocks the worker.
  std::vector<unsigned char> data;
  int error = 0;
  switch (platform::ReadRegularFile(path, data, error)) {
    case platform::RegularFileRead::kRead:
      break;
    case platform::RegularFileRead::kMissing:
      LogCommon("<%s> file is not exist", name);
      return false;
    case platform::RegularFileRead::kUnusable: {
      char text[512];
      snprintf(text, sizeof text, "file size is 0:%s", strerror(error));
      LogCommon("<%s>:%s", name, text);
      return false;
    }
    case platform::RegularFileRead::kNoMemory:
      LogCommon("getFileBuf new unsigned char fail");
      return false;
    case platform::RegularFileRead::kReadFailed:
      LogCommon("getFileBuf fread file fail");
      return false;
  }
  // Decided before a request exists, so the token and the dump go out only after a match.
  if (!IsConfiguredDumpService(record_.hostUrl)) {
    LogCommon("<%s>: not a configured https service, dump kept", name);
    return false;
  }
  // The name as the file system holds it: its bytes are already the UTF-8 the form carries.
  std::string fileName = path.substr(path.find_last_of('/') + 1);
  std::string address = record_.hostUrl + "/api/client_log/uploadLog";
  LogCommon("<%s>: url:%s", name, address.c_str());

  QVHttpRequest request;
  if (!request.Open()) return false;
  // The token is added here and not to `address`, which was logged above. Encoding keeps a
  // character such as & from splitting the query.
  request.SetUrl(address + "?access_token=" + UrlEncode(record_.accessToken));
  request.SetPost();
  // The form gets a pointer into `data`, which is declared before `request` and so outlives it.
  request.AddFormBuffer("file", fileName, data.data(), data.size());
  request.AddFormText("mobile", record_.mobile);
  request.UseForm();
  request.SetTimeouts(3, 3000);
  request.SetAbortFlag(AbortFlag());
  if (request.doConnect() != 0) {
    LogCommon("<%s>:fail to server", name);
    return false;
  }
  // A reply that is not JSON or has another code keeps the dump.
  if (UploadReplyCode(request.GetResponseJson()) == "1") {
    LogCommon("<%s>::UPLOAD_FILE_UPLOAD_END", name);
    std::remove(path.c_str());
    return true;
  }
  LogCommon("<%s>::UPLOAD_FILE_UPLOAD_ERROR", name);
  return false;
}

CUploadDmpFile& CUploadDmpFile::GetInstance() {
  // Never destroyed: the addon releases it at exit.
  static CUploadDmpFile* instance = new CUploadDmpFile(&HttpTaskQueue::GetInstance(), "");
  return *instance;
}

CUploadDmpFile::CUploadDmpFile(HttpTaskQueue* queue, std::string dumpFolder)
    : queue_(queue), folder_(std::move(dumpFolder)) {}

// Joins the finder: destroying a std::thread that is still joinable ends the process.
CUploadDmpFile::~CUploadDmpFile() { Release(); }

void CUploadDmpFile::Start(const std::string& mobile, const std::string& password,
                           const std::string& hostUrl) {
  // Release locks threadMutex_ itself and the mutex is not recursive, so this call has to come
  // before the lock below.
  Release();
  std::lock_guard<std::mutex> lock(threadMutex_);
  mobile_ = mobile;
  password_ = password;
  hostUrl_ = hostUrl;
  // Release left this true; unless reset before the thread starts, the finder would quit at its
  // first entry.
  stop_ = false;
  int error = 0;
  // Without its thread the dumps stay where they are, for the finder of a later start.
  if (!platform::StartThread(
          finder_, "DmpFinder", [this] { CheckDmpFileThread(); }, &error))
    LogCommon("<%s> cannot start its thread: %s", "CUploadDmpFile::CheckDmpFileThread",
              std::strerror(error));
}

// The flag is raised before the join so the finder leaves at its next entry, and the texts are
// cleared after it because the finder reads them. Holding the lock while joining cannot deadlock,
// as the finder does not take it. Tasks already posted are not withdrawn.
void CUploadDmpFile::Release() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  stop_ = true;
  if (finder_.joinable()) finder_.join();
  mobile_.clear();
  password_.clear();
  hostUrl_.clear();
}

// Leaves stop_ alone, so the walk runs to its end; a later Release then finds nothing to join.
void CUploadDmpFile::WaitForFinder() {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (finder_.joinable()) finder_.join();
}

void CUploadDmpFile::CheckDmpFileThread() {
  const char* name = "CUploadDmpFile::CheckDmpFileThread";
  std::string folder = folder_.empty() ? GetDataDir() + "dmp/" : folder_;
  LogCommon("<%s>:: file Path:%s", name, folder.c_str());
  std::vector<std::string> entries;
  ListFiles(folder, entries);
  for (const auto& entry : entries) {
    if (stop_) break;
    // ListFiles gives folders with their path and other entries by bare name, so only the latter
    // need the prefix.
    std::string full = entry.find('/') == std::string::npos ? folder + entry : entry;
    // Dumps are regular files; links and anything else in the folder are left alone.
    std::error_code error;
    // symlink_status does not follow links. On an error its result is not a regular file, so the
    // entry is skipped.
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(full, error))) continue;
    std::string stem = GetFileStem(full);
    // "T_DMP_12.dmp" passes; a shorter stem such as "T_DMP" simply compares unequal.
    if (stem.compare(0, 6, "T_DMP_") != 0) continue;
    std::string path = folder + full.substr(full.find_last_of('/') + 1);
    LogCommon("<%s>:: file name:%s", name, path.c_str());
    // The values follow the member order of DmpUploadRecord. All four are strings, so a swap would
    // still compile.
    queue_->Post(
        std::make_shared<UpLoadDmpFile>(DmpUploadRecord{mobile_, hostUrl_, path, password_}));
  }
}
