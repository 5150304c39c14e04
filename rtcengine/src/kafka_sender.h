#pragma once
// The report producer: one librdkafka producer writing to one topic, a poll thread serving its
// delivery and error callbacks, and a bounded wait for what is still on its way.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

typedef struct rd_kafka_s rd_kafka_t;
typedef struct rd_kafka_topic_s rd_kafka_topic_t;
typedef struct rd_kafka_conf_s rd_kafka_conf_t;
typedef struct rd_kafka_queue_s rd_kafka_queue_t;
typedef struct rd_kafka_message_s rd_kafka_message_t;

namespace qvrtc {

class BaseSender {
 public:
  virtual bool Init(const std::string& brokers, const std::string& topic) = 0;
  virtual bool Produce(const std::string& payload) = 0;
  virtual void Wait() = 0;
  // Reports handed over and not yet delivered or given up (they count against the queue's
  // cap); thread-safe.
  virtual size_t Held() const { return 0; }
  virtual ~BaseSender() = default;
};

class KafkaSender : public BaseSender {
 public:
  // How long Wait serves messages that are still on their way before the producer goes.
  static constexpr int kWaitBoundMs = 1000;
  // Delivery failures written to the log per process; later ones are only counted.
  static constexpr uint32_t kLoggedFailureCap = 20;

  KafkaSender() = default;
  KafkaSender(const KafkaSender&) = delete;
  KafkaSender& operator=(const KafkaSender&) = delete;
  ~KafkaSender() override;

  // False (after an error line) when the producer or the topic could not be made; Produce
  // then drops every payload.
  bool Init(const std::string& brokers, const std::string& topic) override;
  // Hands the payload to librdkafka (copied); never retried. Always true.
  bool Produce(const std::string& payload) override;
  // Serves the out-queue until it is empty or the bound has passed, drops what is left, then
  // closes.
  void Wait() override;
  size_t Held() const override;
  // librdkafka's own queue: no more reports than the engine's queue keeps, and a bound on
  // their bytes; a report beyond is dropped and counted.
  static constexpr int kMaxHeldMessages = 10000;
  static constexpr int kMaxHeldKbytes = 8192;
  // Reports librdkafka refused because its queue was full, in this process.
  static uint64_t QueueFullDrops();

  // Every delivery failure of the process, logged or not.
  static uint64_t DeliveryFailures();
  // Tests: start the process-wide log cap afresh.
  static void ResetDeliveryFailuresForTesting();

 private:
  static void CallbackMsg(rd_kafka_t* rk, const rd_kafka_message_t* msg, void* opaque);
  static void CallbackError(rd_kafka_t* rk, int err, const char* reason, void* opaque);
  static void CallbackLog(const rd_kafka_t* rk, int level, const char* facility, const char* text);
  static int CallbackStats(rd_kafka_t* rk, char* json, size_t len, void* opaque);
  static void OnQueueEvent(rd_kafka_t* rk, void* opaque);

  void PollThread();
  void Kick();
  void StopPollThread();
  void Close();

  std::string m_strBrokers, m_strTopic;
  rd_kafka_t* m_producer = nullptr;
  bool m_full = false;  // the last Produce found librdkafka's queue full
  rd_kafka_topic_t* m_topic = nullptr;
  rd_kafka_conf_t* m_conf = nullptr;  // owned only until the producer takes it
  rd_kafka_queue_t* m_mainQueue = nullptr;
  std::shared_ptr<std::thread> m_pollThread;
  // The poll thread sleeps until a message was handed over or librdkafka queued an event.
  std::mutex m_pollMutex;
  std::condition_variable m_pollCv;
  bool m_pollKick = false;
  std::atomic<bool> m_pollStop{false};
};

}  // namespace qvrtc
