/*
 * Starts a Node script from the source tree's devcloud folder and takes its port from the first
 * output line that holds "port" in quotes, waiting up to a minute for it.
 */
#include "testing/devcloud.h"

#include <json/json.h>

#include "platform/json.h"

namespace testsupport {

bool DevcloudServer::Start(const std::string& script, const std::vector<std::string>& args) {
  std::vector<std::string> command = {"node", SourceDir() + "/devcloud/" + script};
  command.insert(command.end(), args.begin(), args.end());
  if (!process_.Start(command)) return false;
  std::string line;
  if (!process_.WaitLine(
          [](const std::string& l) { return l.find("\"port\"") != std::string::npos; }, &line,
          60000))
    return false;
  Json::Value v;
  // isObject comes before the look-up by name, which jsoncpp refuses on an array or a number.
  if (!platform::ParseJson(line, v) || !v.isObject() || !v["port"].isInt()) return false;
  port_ = v["port"].asInt();
  return port_ > 0;
}

}  // namespace testsupport
