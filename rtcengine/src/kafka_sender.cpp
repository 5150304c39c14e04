// The report producer on librdkafka. Failures go to the engine log only; nothing here reaches
// the host.
#include "kafka_sender.h"

#include <librdkafka/rdkafka.h>

#include <algorithm>
#include <chrono>

#include "log_mgr.h"
#include "platform/thread.h"

namespace qvrtc {

namespace {
std::atomic<uint32_t> g_loggedFailures{0};
std::atomic<uint64_t> g_deliveryFailures{0};
std::atomic<uint64_t> g_queueFullDrops{0};
}  // namespace

uint64_t KafkaSender::QueueFullDrops() { return g_queueFullDrops.load(); }

size_t KafkaSender::Held() const {
  return m_producer ? static_cast<size_t>(std::max(rd_kafka_outq_len(m_producer), 0)) : 0;
}

uint64_t KafkaSender::DeliveryFailures() { return g_deliveryFailures.load(); }

void KafkaSender::ResetDeliveryFailuresForTesting() {
  g_loggedFailures = 0;
  g_deliveryFailures = 0;
}

KafkaSender::~KafkaSender() { Close(); }

void KafkaSender::CallbackMsg(rd_kafka_t*, const rd_kafka_message_t* msg, void*) {
  if (!msg || msg->err == RD_KAFKA_RESP_ERR_NO_ERROR) return;
  g_deliveryFailures.fetch_add(1);
  uint32_t n = g_loggedFailures.load();
  while (n < kLoggedFailureCap && !g_loggedFailures.compare_exchange_weak(n, n + 1)) {
  }
  if (n < kLoggedFailureCap)
    QVLOG_ERROR("%s - Message delivery failed: %s", "KafkaWapper::CallbackMsg",
                rd_kafka_err2str(msg->err));
}

void KafkaSender::CallbackError(rd_kafka_t* rk, int err, const char* reason, void*) {
  QVLOG_ERROR("%s - errCode = %d, reason = %s", "KafkaWapper::CallbackError", err,
              reason ? reason : "");
  if (err == RD_KAFKA_RESP_ERR__FATAL) {
    char text[512] = {0};
    rd_kafka_resp_err_t code = rd_kafka_fatal_error(rk, text, sizeof text);
    QVLOG_ERROR("%s - FATAL ERROR. errCode = %d, reason = %s", "KafkaWapper::CallbackError",
                static_cast<int>(code), text);
  }
}

// librdkafka's own log lines go to the engine log, not to standard error.
void KafkaSender::CallbackLog(const rd_kafka_t*, int level, const char* facility,
                              const char* text) {
  if (level <= 3)
    QVLOG_ERROR("%s - %s: %s", "KafkaWapper::Log", facility ? facility : "", text ? text : "");
  else
    QVLOG_INFO("%s - %s: %s", "KafkaWapper::Log", facility ? facility : "", text ? text : "");
}

int KafkaSender::CallbackStats(rd_kafka_t*, char*, size_t, void*) { return 0; }

// Called on a librdkafka thread when its event queue goes from empty to not empty.
void KafkaSender::OnQueueEvent(rd_kafka_t*, void* opaque) {
  static_cast<KafkaSender*>(opaque)->Kick();
}

void KafkaSender::Kick() {
  std::lock_guard<std::mutex> g(m_pollMutex);
  m_pollKick = true;
  m_pollCv.notify_one();
}

bool KafkaSender::Init(const std::string& brokers, const std::string& topic) {
  const char* fn = "KafkaWapper::Init";
  Close();  // a second Init starts from nothing
  m_strBrokers = brokers;
  m_strTopic = topic;
  QVLOG_INFO("%s - m_strBrokers = %s, m_strTopic = %s", fn, m_strBrokers.c_str(),
             m_strTopic.c_str());
  char errstr[512] = {0};
  if (m_strBrokers.empty()) {
    // Nothing could ever be delivered: no producer, every payload is dropped.
    QVLOG_ERROR("%s - errstr = %s", fn, "no broker list");
    return false;
  }
  m_conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(m_conf, "bootstrap.servers", m_strBrokers.c_str(), errstr, sizeof errstr) !=
      RD_KAFKA_CONF_OK) {
    QVLOG_ERROR("%s - errstr = %s", fn, errstr);
    rd_kafka_conf_destroy(m_conf);
    m_conf = nullptr;
    return false;
  }
  const std::string maxMessages = std::to_string(kMaxHeldMessages);
  const std::string maxKbytes = std::to_string(kMaxHeldKbytes);
  if (rd_kafka_conf_set(m_conf, "queue.buffering.max.messages", maxMessages.c_str(), errstr,
                        sizeof errstr) != RD_KAFKA_CONF_OK ||
      rd_kafka_conf_set(m_conf, "queue.buffering.max.kbytes", maxKbytes.c_str(), errstr,
                        sizeof errstr) != RD_KAFKA_CONF_OK)
    QVLOG_ERROR("%s - errstr = %s", fn, errstr);
  rd_kafka_conf_set_dr_msg_cb(m_conf, &KafkaSender::CallbackMsg);
  rd_kafka_conf_set_error_cb(m_conf, &KafkaSender::CallbackError);
  rd_kafka_conf_set_log_cb(m_conf, &KafkaSender::CallbackLog);
  rd_kafka_conf_set_stats_cb(m_conf, &KafkaSender::CallbackStats);
  m_producer = rd_kafka_new(RD_KAFKA_PRODUCER, m_conf, errstr, sizeof errstr);
  if (!m_producer) {
    QVLOG_ERROR("%s - Failed to create new producer, errstr = %s", fn, errstr);
    rd_kafka_conf_destroy(m_conf);  // not taken by a producer that was never made
    m_conf = nullptr;
    return false;
  }
  m_conf = nullptr;  // the producer owns it now
  m_topic = rd_kafka_topic_new(m_producer, m_strTopic.c_str(), nullptr);
  if (!m_topic) {
    QVLOG_ERROR("%s - Failed to create topic object, errstr = %s", fn,
                rd_kafka_err2str(rd_kafka_last_error()));
    rd_kafka_destroy(m_producer);
    m_producer = nullptr;
    return false;
  }
  // Events of the producer (delivery reports, errors) wake the poll thread; it sleeps otherwise.
  m_mainQueue = rd_kafka_queue_get_main(m_producer);
  rd_kafka_queue_cb_event_enable(m_mainQueue, &KafkaSender::OnQueueEvent, this);
  m_pollStop = false;
  m_pollThread = std::make_shared<std::thread>(&KafkaSender::PollThread, this);
  platform::NameThread(*m_pollThread, "qvrtc-kafkapoll");
  return true;
}

void KafkaSender::PollThread() {
  const char* fn = "KafkaWapper::PollThread";
  QVLOG_INFO("%s - thread started!", fn);
  for (;;) {
    {
      std::unique_lock<std::mutex> l(m_pollMutex);
      m_pollCv.wait(l, [this] { return m_pollStop.load() || m_pollKick; });
      if (m_pollStop) break;
      m_pollKick = false;
    }
    while (!m_pollStop && rd_kafka_outq_len(m_producer) > 0) rd_kafka_poll(m_producer, 100);
  }
  QVLOG_INFO("%s - thread exited!", fn);
}

bool KafkaSender::Produce(const std::string& payload) {
  if (!m_producer || !m_topic) return true;  // Init failed: dropped
  if (rd_kafka_produce(m_topic, RD_KAFKA_PARTITION_UA, RD_KAFKA_MSG_F_COPY,
                       const_cast<char*>(payload.data()), payload.size(), nullptr, 0,
                       nullptr) == -1) {
    const rd_kafka_resp_err_t err = rd_kafka_last_error();
    // A full queue (the broker is away) drops the report without waiting: the first drop of a
    // run of them is written, the rest only counted.
    const bool full = err == RD_KAFKA_RESP_ERR__QUEUE_FULL;
    if (!full || !m_full)
      QVLOG_ERROR("%s - Failed to produce to topic %s: %s", "KafkaWapper::Produce",
                  rd_kafka_topic_name(m_topic), rd_kafka_err2str(err));
    if (full) g_queueFullDrops.fetch_add(1);
    m_full = full;
  } else {
    m_full = false;
  }
  // Serve what is ready without waiting: the poll thread waits for the rest.
  rd_kafka_poll(m_producer, 0);
  Kick();
  return true;
}

void KafkaSender::Wait() {
  const char* fn = "KafkaWapper::Wait";
  QVLOG_INFO("%s - microseconds = %d", fn, -1);
  if (m_producer) {
    using clock = std::chrono::steady_clock;
    const auto deadline = clock::now() + std::chrono::milliseconds(kWaitBoundMs);
    while (rd_kafka_outq_len(m_producer) > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count();
      if (left <= 0) break;
      rd_kafka_poll(m_producer, static_cast<int>(std::min<long long>(left, 10)));
    }
    // What is still undelivered (the broker is away) is given up now, so closing the producer
    // does not wait for it either.
    if (const int left = rd_kafka_outq_len(m_producer); left > 0) {
      rd_kafka_purge(m_producer, RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      rd_kafka_poll(m_producer, 0);
      QVLOG_ERROR("%s - %d reports not delivered within %d ms are dropped", fn, left, kWaitBoundMs);
    }
  }
  QVLOG_INFO("%s - Finished!", fn);
  Close();
}

void KafkaSender::StopPollThread() {
  if (!m_pollThread) return;
  {
    std::lock_guard<std::mutex> g(m_pollMutex);
    m_pollStop = true;
    m_pollCv.notify_all();
  }
  if (m_pollThread->joinable()) m_pollThread->join();
  m_pollThread.reset();
}

void KafkaSender::Close() {
  StopPollThread();
  if (m_mainQueue) {
    rd_kafka_queue_cb_event_enable(m_mainQueue, nullptr, nullptr);
    rd_kafka_queue_destroy(m_mainQueue);
    m_mainQueue = nullptr;
  }
  if (m_topic) {
    rd_kafka_topic_destroy(m_topic);
    m_topic = nullptr;
  }
  if (m_producer) {
    rd_kafka_destroy(m_producer);
    m_producer = nullptr;
  }
  if (m_conf) {
    rd_kafka_conf_destroy(m_conf);
    m_conf = nullptr;
  }
}

}  // namespace qvrtc
