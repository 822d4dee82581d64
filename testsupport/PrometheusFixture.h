#pragma once
// A real Prometheus for tests and benchmarks: Debian's prometheus on 127.0.0.1 at a free port,
// its config and its storage in a temporary folder, scraping the given ports on 127.0.0.1 every
// second; stopped by the caller (Stop) or killed when the object goes. Its HTTP API is read with
// cpp-httplib, so whoever includes this links PkgConfig::HTTPLIB.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "testsupport/BrokerFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"

class Prometheus {
 public:
  explicit Prometheus(const std::vector<int>& targets)
      : port_(FreeLoopbackPort()), process_(Start(directory_, port_, targets)) {
    client_.set_connection_timeout(1, 0);
    client_.set_read_timeout(5, 0);
  }
  Prometheus(const Prometheus&) = delete;
  Prometheus& operator=(const Prometheus&) = delete;

  bool Started() const { return process_.Started(); }
  const std::string& StartError() const { return process_.StartError(); }
  pid_t Pid() const { return process_.Pid(); }
  int Port() const { return port_; }
  // What it said on its standard error so far.
  const std::string& Err() {
    process_.Pump(std::chrono::milliseconds(0));
    return process_.Err();
  }

  // GETs `path`; true with the body on 200, else false with the status or the error in `body`.
  bool Get(const std::string& path, std::string& body) {
    process_.Pump(std::chrono::milliseconds(0));
    const httplib::Result got = client_.Get(path);
    if (!got) {
      body = httplib::to_string(got.error());
      return false;
    }
    body = got->body;
    return got->status == 200;
  }

  // The answer of the instant query `query` (written as it goes into the URL).
  bool Query(const std::string& query, std::string& body) {
    return Get("/api/v1/query?query=" + query, body);
  }

  // SIGTERM, then up to 10 s for it to end; false when it did not.
  bool Stop() {
    process_.Signal(SIGTERM);
    return process_.AwaitExit(std::chrono::seconds(10));
  }

 private:
  static ChildProcess Start(const TemporaryDirectory& directory, int port,
                            const std::vector<int>& targets) {
    const std::string config = directory.File("prometheus.yml");
    std::ofstream file(config);
    file << "global:\n  scrape_interval: 1s\n  evaluation_interval: 1s\n"
         << "scrape_configs:\n  - job_name: vintrel\n    static_configs:\n      - targets: [";
    for (std::size_t i = 0; i < targets.size(); ++i) {
      file << (i > 0 ? ", " : "") << "'127.0.0.1:" << targets[i] << "'";
    }
    file << "]\n";
    file.close();
    ChildOptions quiet;
    quiet.out = ChildOptions::Stream::kDiscard;
    quiet.err = ChildOptions::Stream::kCapture;
    return ChildProcess(
        "prometheus",
        {"--config.file=" + config, "--web.listen-address=127.0.0.1:" + std::to_string(port),
         "--storage.tsdb.path=" + directory.File("data")},
        quiet);
  }

  TemporaryDirectory directory_;
  int port_;
  ChildProcess process_;
  httplib::Client client_{"127.0.0.1", port_};
};
