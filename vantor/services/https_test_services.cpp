/*
 * Runs a Node HTTPS server as a child process for tests and steers it through its /__control
 * routes. The constructor starts the script and learns the port from the first line it prints; the
 * other calls then build their URLs on that port, and the destructor stops and reaps the child.
 * The environment class points the program's settings at a temporary directory, and by default at
 * the CA in the same directory from which the server takes its certificate.
 */
#include "vantor/services/https_test_services.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/json.h"
#include "platform/settings.h"
#include "vantor/services/http_request.h"

namespace http_testing {
namespace {
// A variable that is set but empty counts as unset.
std::string EnvOr(const char* name, const std::string& def) {
  const char* v = getenv(name);
  return v && *v ? v : def;
}

std::string SourceDir() { return EnvOr("TAVRIX_SOURCE_DIR", "."); }

// Reads one line from fd, waiting at most ~10 s for a slow node start.
std::string ReadLine(int fd) {
  std::string line;
  char c;
  // End of file or a read error ends the loop too, so a child that dies early gives a partial or
  // empty line.
  while (read(fd, &c, 1) == 1) {
    if (c == '\n') break;
    line.push_back(c);
  }
  return line;
}

// Sends a POST when postBody is given. Anything but status 200 is a failure, and then *reply is
// left untouched.
bool Control(const std::string& url, const std::string* postBody, std::string* reply,
             long timeoutSeconds = 10) {
  QVHttpRequest request;
  if (!request.Open()) return false;
  request.SetUrl(url);
  request.SetHeader("Content-Type", "application/json");
  if (postBody) {
    request.SetPost();
    request.setPostParams(postBody->c_str());
  }
  request.SetTimeouts(3, timeoutSeconds);
  if (request.doConnect() != 0 || request.GetResponseCode() != 200) return false;
  if (reply) *reply = request.ResponseData();
  return true;
}
}  // namespace

HttpsServices::HttpsServices(const std::string& cert) {
  int in[2], out[2];
  // Close-on-exec keeps the original pipe ends out of the executed program; the copies dup2 makes
  // on 0 and 1 lose the flag and survive.
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  std::string script = SourceDir() + "/devcloud/https-services.js";
  std::string certDir = TestEnvironment::TestCaDir();
  pid_ = fork();
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    execlp("node", "node", script.c_str(), "--cert-dir", certDir.c_str(), "--cert", cert.c_str(),
           static_cast<char*>(nullptr));
    // If node cannot be executed, _exit ends the child without running the parent's exit handlers
    // or flushing its copied buffers.
    _exit(127);
  }
  close(in[0]);
  // While the parent held this write end, ReadLine would never see end of file from a child that
  // failed.
  close(out[1]);
  stdinFd_ = in[1];
  if (pid_ < 0) {
    close(out[0]);
    return;
  }
  std::string line = ReadLine(out[0]);
  close(out[0]);
  Json::Value v;
  // The object check comes first because JsonCpp rejects a lookup by name on a number or string.
  // Without a valid port, port_ keeps its initial value.
  if (platform::ParseJson(line, v) && v.isObject() && v["port"].isInt()) port_ = v["port"].asInt();
}

HttpsServices::~HttpsServices() {
  if (stdinFd_ >= 0) close(stdinFd_);
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status;
    waitpid(pid_, &status, 0);
  }
}

std::string HttpsServices::BaseUrl() const { return "https://127.0.0.1:" + std::to_string(port_); }

bool HttpsServices::SetBehaviour(const std::string& route, int status, int delayMs,
                                 const std::string* body) {
  Json::Value wanted;
  wanted["route"] = route;
  wanted["status"] = status;
  wanted["delayMs"] = delayMs;
  // Without a body the member is left out, which differs from sending an empty text.
  if (body) wanted["body"] = *body;
  std::string text = platform::ToCompactJson(wanted);
  return Control(BaseUrl() + "/__control/behaviour", &text, nullptr);
}

bool HttpsServices::SetBehaviourJson(const std::string& route, Json::Value behaviour) {
  // The argument wins over a "route" already present in the JSON.
  behaviour["route"] = route;
  std::string text = platform::ToCompactJson(behaviour);
  return Control(BaseUrl() + "/__control/behaviour", &text, nullptr);
}

Json::Value HttpsServices::Received(const std::string& route) {
  std::string reply;
  // Starts as an empty array, so a failed request still gives callers something to iterate.
  Json::Value v(Json::arrayValue);
  if (Control(BaseUrl() + "/__control/received?route=" + route, nullptr, &reply))
    platform::ParseJson(reply, v);
  return v;
}

bool HttpsServices::WaitFor(const std::string& route, int count, int timeoutMs) {
  std::string reply;
  std::string url = BaseUrl() + "/__control/wait?route=" + route +
                    "&count=" + std::to_string(count) + "&timeoutMs=" + std::to_string(timeoutMs);
  // The request must outlast the wait it asks for: 2500 ms gives 2 + 5 = 7 s.
  if (!Control(url, nullptr, &reply, timeoutMs / 1000 + 5)) return false;
  Json::Value v;
  return platform::ParseJson(reply, v) && v["ok"].asBool();
}

std::string BuildDir() {
  if (const char* v = getenv("TAVRIX_BUILD_DIR"); v && *v) return v;
  // Test binaries live in <build>/tests/.
  return std::filesystem::canonical("/proc/self/exe").parent_path().parent_path().string();
}

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "tavrix-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so pattern then holds the real name. On failure path_ stays
  // empty and the destructor removes nothing.
  if (mkdtemp(pattern.data())) path_ = pattern + "/";
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

TestEnvironment::TestEnvironment(Json::Value settings) {
  setenv("APPDATA", dir_.path().c_str(), 1);
  Rewrite(std::move(settings));
}

TestEnvironment::~TestEnvironment() {
  // The variable goes before the reload, so that the reload no longer finds this test's file.
  unsetenv("TAVRIX_SETTINGS");
  platform::ReloadSettingsForTesting();
}

void TestEnvironment::Rewrite(Json::Value settings) {
  if (!settings.isMember("caBundle")) settings["caBundle"] = TestCaDir() + "/ca.pem";
  std::string file = dir_.path() + "settings.json";
  WriteFile(file, platform::ToCompactJson(settings));
  setenv("TAVRIX_SETTINGS", file.c_str(), 1);
  platform::ReloadSettingsForTesting();
}

std::string TestEnvironment::TestCaDir() { return BuildDir() + "/test-ca"; }

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

}  // namespace http_testing
