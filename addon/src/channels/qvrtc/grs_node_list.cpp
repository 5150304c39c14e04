/*
 * Turns the measured server list from JSON text into fixed-size records, building them in a local
 * vector that replaces the caller's only at the end, so an early refusal changes nothing.
 */
#include "grs_node_list.h"

#include <json/json.h>

#include <cstring>
#include <memory>

#include "platform/json.h"

bool ParseGrsNodeList(const std::string& text, std::vector<QVRTC::NodePerf>& nodes) {
  Json::Value root;
  if (!platform::ParseJson(text, root)) return false;
  if (!root.isObject() || !root["nodePerf"].isArray()) return false;

  const Json::Value& list = root["nodePerf"];
  std::vector<QVRTC::NodePerf> parsed;
  parsed.reserve(list.size());
  bool result = true;
  for (const Json::Value& element : list) {
    QVRTC::NodePerf node;
    std::memset(&node, 0, sizeof node);
    if (!element.isObject()) {
      result = false;
      parsed.push_back(node);
      continue;
    }
    const Json::Value& url = element["url"];
    if (url.isString()) {
      const std::string value = url.asString();
      // A text exactly as long as the field is refused too, because the last byte has to stay the
      // zero that memset wrote as terminator.
      if (value.size() >= sizeof node.url) {
        result = false;
        continue;
      }
      std::memcpy(node.url, value.data(), value.size());
    } else {
      result = false;
    }
    const Json::Value& delay = element["delay"];
    if (delay.isNumeric() && !delay.isBool())
      node.delay = delay.asDouble();
    else
      result = false;
    parsed.push_back(node);
  }
  nodes = std::move(parsed);
  return result;
}
