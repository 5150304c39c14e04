#pragma once
// Where the own-RTC engine's services are, per server environment: the media web server (the
// host's signalling address), the Kafka broker and topic of its reports and the server-selection
// service. The hosts are settings; staging always uses the test configuration.
#include <cstdint>
#include <string>

struct RtcServerConfig {
  std::string httpServerUrl;              // host[:port] of the media web server
  std::string httpServerConnType;         // its scheme
  std::string connectionRateServerUrl;    // Kafka broker list, host:port
  std::string connectionRateServerTopic;  // Kafka topic
  std::string grsUrl;                     // wss:// address of the server-selection service
};

// 1 production, 2 staging (a copy of test), anything else test. Read from the settings
// productionMediaWebHost, testMediaWebHost, productionKafkaHost, testKafkaHost, kafkaPort
// (9092), productionGrsHost and grsPort (8080). The test environment's server selection runs on
// the test media web host (without the port that host may carry).
RtcServerConfig RtcServerConfigFor(int32_t environment);
