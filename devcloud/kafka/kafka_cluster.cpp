// devcloud_kafka_cluster: librdkafka's mock cluster for the demo and the end-to-end tests, and
// a reader that prints what a topic holds.
//
//   devcloud_kafka_cluster [--topic T]...
//     Starts a one-broker mock cluster (each named topic made with one partition), prints
//     {"bootstrap":"127.0.0.1:PORT"} on one line and runs until its input closes or it gets
//     SIGTERM or SIGINT.
//   devcloud_kafka_cluster --consume BOOTSTRAP --topic T [--count N] [--wait-ms MS]
//     Reads topic T from the beginning and writes every message's payload to standard output,
//     byte for byte; ends after N messages or once nothing new arrived for MS milliseconds
//     (default 2000). Exit status 0, or 1 when N was given and fewer arrived.
#include <json/json.h>
#include <librdkafka/rdkafka.h>
#include <librdkafka/rdkafka_mock.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  std::vector<std::string> topics;
  std::string consume;  // bootstrap servers of --consume
  long count = -1;
  long waitMs = 2000;
};

bool ParseNumber(const char* text, long* out) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (!end || *end || end == text || v < 0) return false;
  *out = v;
  return true;
}

bool Parse(int argc, char** argv, Options* o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--topic") {
      o->topics.push_back(v);
    } else if (a == "--consume") {
      o->consume = v;
    } else if (a == "--count") {
      if (!ParseNumber(v, &o->count)) return false;
    } else if (a == "--wait-ms") {
      if (!ParseNumber(v, &o->waitMs)) return false;
    } else {
      return false;
    }
  }
  return o->consume.empty() || o->topics.size() == 1;
}

bool Set(rd_kafka_conf_t* conf, const char* key, const char* value) {
  char err[512];
  if (rd_kafka_conf_set(conf, key, value, err, sizeof err) == RD_KAFKA_CONF_OK) return true;
  std::fprintf(stderr, "devcloud_kafka_cluster: %s: %s\n", key, err);
  return false;
}

std::string CompactLine(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v) + "\n";
}

int RunCluster(const Options& o) {
  // Only this thread takes the stop signals: every librdkafka thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  int sigfd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  if (sigfd < 0) return 1;

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  Set(conf, "log_level", "3");  // the cluster's owner handle has no brokers of its own: quiet
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err);
  if (!rk) {
    std::fprintf(stderr, "devcloud_kafka_cluster: %s\n", err);
    rd_kafka_conf_destroy(conf);
    return 1;
  }
  rd_kafka_mock_cluster_t* cluster = rd_kafka_mock_cluster_new(rk, 1);
  int status = 0;
  if (!cluster) {
    std::fprintf(stderr, "devcloud_kafka_cluster: no mock cluster\n");
    status = 1;
  }
  for (const auto& t : o.topics) {
    if (status == 0 && rd_kafka_mock_topic_create(cluster, t.c_str(), 1, 1)) {
      std::fprintf(stderr, "devcloud_kafka_cluster: cannot create topic %s\n", t.c_str());
      status = 1;
    }
  }
  if (status == 0) {
    Json::Value line(Json::objectValue);
    line["bootstrap"] = rd_kafka_mock_cluster_bootstraps(cluster);
    std::fputs(CompactLine(line).c_str(), stdout);
    std::fflush(stdout);
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sigfd, POLLIN, 0}};
    for (;;) {
      if (poll(fds, 2, -1) < 0) continue;  // EINTR
      if (fds[1].revents) break;
      if (fds[0].revents) {
        char buf[256];
        if (read(STDIN_FILENO, buf, sizeof buf) <= 0) break;  // closed
      }
    }
  }
  if (cluster) rd_kafka_mock_cluster_destroy(cluster);
  rd_kafka_destroy(rk);
  close(sigfd);
  return status;
}

int RunConsumer(const Options& o) {
  using clock = std::chrono::steady_clock;
  const std::string& topic = o.topics.front();
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (!Set(conf, "bootstrap.servers", o.consume.c_str()) ||
      !Set(conf, "group.id", "devcloud-kafka-consume") ||
      !Set(conf, "enable.auto.commit", "false")) {
    rd_kafka_conf_destroy(conf);
    return 2;
  }
  char err[512];
  rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err);
  if (!rk) {
    std::fprintf(stderr, "devcloud_kafka_cluster: %s\n", err);
    rd_kafka_conf_destroy(conf);
    return 2;
  }
  rd_kafka_poll_set_consumer(rk);
  long received = 0;
  auto last = clock::now();
  auto quiet = [&] { return clock::now() - last >= std::chrono::milliseconds(o.waitMs); };
  // Every partition of the topic, from its beginning; the topic may not exist yet.
  bool assigned = false;
  rd_kafka_topic_t* rkt = rd_kafka_topic_new(rk, topic.c_str(), nullptr);
  while (!assigned && !quiet()) {
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(rk, 0, rkt, &md, 500) == RD_KAFKA_RESP_ERR_NO_ERROR && md) {
      if (md->topic_cnt == 1 && md->topics[0].err == RD_KAFKA_RESP_ERR_NO_ERROR &&
          md->topics[0].partition_cnt > 0) {
        rd_kafka_topic_partition_list_t* parts =
            rd_kafka_topic_partition_list_new(md->topics[0].partition_cnt);
        for (int i = 0; i < md->topics[0].partition_cnt; ++i)
          rd_kafka_topic_partition_list_add(parts, topic.c_str(), md->topics[0].partitions[i].id)
              ->offset = RD_KAFKA_OFFSET_BEGINNING;
        assigned = rd_kafka_assign(rk, parts) == RD_KAFKA_RESP_ERR_NO_ERROR;
        rd_kafka_topic_partition_list_destroy(parts);
      }
      rd_kafka_metadata_destroy(md);
    }
    if (!assigned) usleep(50 * 1000);
  }
  rd_kafka_topic_destroy(rkt);
  while (assigned && (o.count < 0 || received < o.count) && !quiet()) {
    rd_kafka_message_t* m = rd_kafka_consumer_poll(rk, 100);
    if (!m) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fwrite(m->payload, 1, m->len, stdout);
      std::fflush(stdout);
      ++received;
      last = clock::now();
    }
    rd_kafka_message_destroy(m);
  }
  rd_kafka_consumer_close(rk);
  rd_kafka_destroy(rk);
  return o.count >= 0 && received < o.count ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!Parse(argc, argv, &o)) {
    std::fprintf(stderr,
                 "usage: devcloud_kafka_cluster [--topic T]...\n"
                 "       devcloud_kafka_cluster --consume BOOTSTRAP --topic T [--count N] "
                 "[--wait-ms MS]\n");
    return 2;
  }
  return o.consume.empty() ? RunCluster(o) : RunConsumer(o);
}
