/*
 * Builds the engine's service addresses for one environment from the settings, with Build joining
 * hosts and ports and WithoutPort cleaning the host that the test environment uses for two
 * services.
 */
#include "rtc_server_config.h"

#include <cctype>

#include "platform/settings.h"

namespace {

RtcServerConfig Build(const std::string& mediaWebHost, const std::string& kafkaHost,
                      const std::string& grsHost) {
  const std::string kafkaPort = platform::Setting("kafkaPort", "9092");
  const std::string grsPort = platform::Setting("grsPort", "8080");
  RtcServerConfig c;
  c.httpServerUrl = mediaWebHost;
  c.httpServerConnType = "https";
  // No broker host configured: no broker list, so the engine sends no reports.
  c.connectionRateServerUrl = kafkaHost.empty() ? std::string() : kafkaHost + ":" + kafkaPort;
  c.connectionRateServerTopic = "QvrtcMonitor";
  c.grsUrl = "wss://" + grsHost + ":" + grsPort;
  return c;
}

// "host:443" -> "host"; a host without a port stays as it is.
std::string WithoutPort(const std::string& host) {
  // Only digits after the last colon count as a port: "media:8443" becomes "media", while "media:"
  // and "media:80a" stay whole.
  const size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon + 1 == host.size()) return host;
  for (size_t i = colon + 1; i < host.size(); ++i)
    if (!std::isdigit(static_cast<unsigned char>(host[i]))) return host;
  return host.substr(0, colon);
}

}  // namespace

RtcServerConfig RtcServerConfigFor(int32_t environment) {
  if (environment == 1)
    return Build(platform::Setting("productionMediaWebHost"),
                 platform::Setting("productionKafkaHost"), platform::Setting("productionGrsHost"));
  const std::string media = platform::Setting("testMediaWebHost");
  // The web address keeps its port; for server selection it is removed because Build appends
  // grsPort, which would otherwise make "host:443:8080".
  return Build(media, platform::Setting("testKafkaHost"), WithoutPort(media));
}
