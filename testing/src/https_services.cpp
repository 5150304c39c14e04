/*
 * Steers a local HTTPS test server through its /__control/ addresses and swaps the settings file
 * for the length of a test. The HttpsServices calls go through Control, which counts a request as
 * done only on a 200 reply. TestEnvironment writes its file, names it in TAVRIX_SETTINGS and then
 * reloads, in that order.
 */
#include "testing/https_services.h"

#include <cstdlib>

#include "common/http_request.h"
#include "platform/json.h"
#include "platform/settings.h"

namespace http_testing {
namespace {
bool Control(const std::string& url, const std::string* postBody, std::string* reply,
             long timeoutSeconds = 60) {
  QVHttpRequest request;
  if (!request.Open()) return false;
  request.SetUrl(url);
  request.SetHeader("Content-Type", "application/json");
  if (postBody) {
    request.SetPost();
    request.setPostParams(postBody->c_str());
  }
  // Generous: a busy machine may take long to run the server's side of the handshake.
  request.SetTimeouts(timeoutSeconds, timeoutSeconds);
  if (request.doConnect() != 0 || request.GetResponseCode() != 200) return false;
  if (reply) *reply = request.ResponseData();
  return true;
}
}  // namespace

HttpsServices::HttpsServices(const std::string& cert) {
  server_.Start("https-services.js", {"--cert-dir", testsupport::TestCaDir(), "--cert", cert});
}

bool HttpsServices::SetBehaviour(const std::string& route, int status, int delayMs,
                                 const std::string* body) {
  Json::Value wanted;
  wanted["route"] = route;
  wanted["status"] = status;
  wanted["delayMs"] = delayMs;
  if (body) wanted["body"] = *body;
  std::string text = platform::ToCompactJson(wanted);
  return Control(BaseUrl() + "/__control/behaviour", &text, nullptr);
}

// behaviour is a copy, so the caller's value stays as it was; a "route" already in it gives way to
// the argument.
bool HttpsServices::SetBehaviourJson(const std::string& route, Json::Value behaviour) {
  behaviour["route"] = route;
  std::string text = platform::ToCompactJson(behaviour);
  return Control(BaseUrl() + "/__control/behaviour", &text, nullptr);
}

Json::Value HttpsServices::Received(const std::string& route) {
  std::string reply;
  // Starts as an empty array, so a failed request reads as nothing received and callers can still
  // take its size.
  Json::Value v(Json::arrayValue);
  if (Control(BaseUrl() + "/__control/received?route=" + route, nullptr, &reply))
    platform::ParseJson(reply, v);
  return v;
}

bool HttpsServices::WaitFor(const std::string& route, int count, int timeoutMs) {
  std::string reply;
  std::string url = BaseUrl() + "/__control/wait?route=" + route +
                    "&count=" + std::to_string(count) + "&timeoutMs=" + std::to_string(timeoutMs);
  // The request may last longer than the wait asked of the server, so that the server's own answer
  // can arrive first: 2500 ms gives 2500 / 1000 + 5 = 7 seconds.
  if (!Control(url, nullptr, &reply, timeoutMs / 1000 + 5)) return false;
  Json::Value v;
  return platform::ParseJson(reply, v) && v["ok"].asBool();
}

TestEnvironment::TestEnvironment(Json::Value settings) { Rewrite(std::move(settings)); }

// The variable goes before the reload, which would otherwise run with it still naming this test's
// file.
TestEnvironment::~TestEnvironment() {
  unsetenv("TAVRIX_SETTINGS");
  platform::ReloadSettingsForTesting();
}

// The test CA is filled in only where the test gave no caBundle, even a null one. A second call
// overwrites the same file, so settings can change in the middle of a test.
void TestEnvironment::Rewrite(Json::Value settings) {
  if (!settings.isMember("caBundle")) settings["caBundle"] = TestCaDir() + "/ca.pem";
  std::string file = dir_ / "settings.json";
  testsupport::WriteFile(file, platform::ToCompactJson(settings));
  setenv("TAVRIX_SETTINGS", file.c_str(), 1);
  platform::ReloadSettingsForTesting();
}

}  // namespace http_testing
