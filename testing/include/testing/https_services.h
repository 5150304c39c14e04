#pragma once
// Tests: devcloud's HTTPS services (devcloud/https-services.js) as a node child process on a
// port of its own, with the test CA of the build folder, plus a private settings file and data
// folder for the test process.
#include <json/json.h>

#include <string>

#include "testing/devcloud.h"
#include "testing/temp_dir.h"

namespace http_testing {

class HttpsServices {
 public:
  // cert: "server" (trusted, localhost), "other-server" (untrusted CA), "wrong-host".
  explicit HttpsServices(const std::string& cert = "server");
  HttpsServices(const HttpsServices&) = delete;
  HttpsServices& operator=(const HttpsServices&) = delete;

  bool Started() const { return server_.port() > 0; }
  int Port() const { return server_.port(); }
  // "https://127.0.0.1:<port>"
  std::string BaseUrl() const { return server_.url(); }
  // routes: record, recordBatch, config, uploadLog, ping, clientIp, actionData, uploadRecord
  bool SetBehaviour(const std::string& route, int status, int delayMs = 0,
                    const std::string* body = nullptr);
  // Any behaviour object, e.g. {"hangUp":true} or {"sequence":[{...},{...}]}; "route" is added.
  bool SetBehaviourJson(const std::string& route, Json::Value behaviour);
  bool SetBody(const std::string& route, int status, const std::string& body) {
    return SetBehaviour(route, status, 0, &body);
  }
  Json::Value Received(const std::string& route);
  // Waits on the server until `count` requests of the route have arrived.
  bool WaitFor(const std::string& route, int count, int timeoutMs = 30000);

 private:
  testsupport::DevcloudServer server_;
};

// Points TAVRIX_SETTINGS at a file holding `settings` plus "caBundle" (the test CA) unless
// given, and APPDATA at a fresh folder; reloads the settings.
class TestEnvironment {
 public:
  explicit TestEnvironment(Json::Value settings = Json::Value(Json::objectValue));
  ~TestEnvironment();
  void Rewrite(Json::Value settings);
  // With a trailing '/'.
  std::string AppData() const { return dir_.path() + "/"; }
  // "<AppData>/TavrixData/"
  std::string DataDir() const { return dir_.Data(); }
  static std::string TestCaDir() { return testsupport::TestCaDir(); }

 private:
  testsupport::DataFolder dir_;
};

}  // namespace http_testing
