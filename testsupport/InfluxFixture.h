#pragma once
// A real InfluxDB for tests: Debian's InfluxDB 1.6 on 127.0.0.1 at a free port, its files in a
// temporary folder, killed when the object goes. Its HTTP API is read with cpp-httplib, so
// whoever includes this links PkgConfig::HTTPLIB. Each test (or each row of one) may keep its
// points apart in a database of its own.
#include <httplib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "testsupport/BrokerFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/TemporaryDirectory.h"

class InfluxFixture {
 public:
  // Starts the server and waits up to 10 s for it to answer its ping.
  InfluxFixture() : port_(FreeLoopbackPort()) {
    client_.set_connection_timeout(1, 0);
    client_.set_read_timeout(5, 0);
    const std::string config = directory_.File("influxdb.conf");
    std::ofstream(config) << "reporting-disabled = true\n"
                          << "bind-address = \"127.0.0.1:" << FreeLoopbackPort() << "\"\n"
                          << "[meta]\n  dir = \"" << directory_.File("meta") << "\"\n"
                          << "[data]\n  dir = \"" << directory_.File("data") << "\"\n"
                          << "  wal-dir = \"" << directory_.File("wal") << "\"\n"
                          << "  query-log-enabled = false\n"
                          << "[monitor]\n  store-enabled = false\n"
                          << "[subscriber]\n  enabled = false\n"
                          << "[continuous_queries]\n  enabled = false\n"
                          << "[http]\n  bind-address = \"127.0.0.1:" << port_ << "\"\n"
                          << "  log-enabled = false\n";
    server_ = std::make_unique<ChildProcess>(
        "/usr/bin/influxd", std::vector<std::string>{"-config", config}, QuietOptions());
    ready_ = server_->Started() && WaitFor(
                                       [this] {
                                         const httplib::Result ping = client_.Get("/ping");
                                         return ping && ping->status == 204;
                                       },
                                       std::chrono::seconds(10));
  }
  InfluxFixture(const InfluxFixture&) = delete;
  InfluxFixture& operator=(const InfluxFixture&) = delete;

  bool Ready() const { return ready_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The URL that vintrel measure --influx writes to `database` with.
  std::string WriteUrl(const std::string& database) const {
    return Base() + "/write?db=" + database;
  }

  // Makes `database` (a name of letters, digits and '_'); false when the server refused.
  bool CreateDatabase(const std::string& database) {
    const httplib::Result made =
        client_.Post("/query", httplib::Params{{"q", "CREATE DATABASE " + database}});
    return made && made->status == 200;
  }

  // The JSON answer of `query` on `database`, times in Unix milliseconds (which a double holds
  // exactly, where nanoseconds would not) or in the `epoch` given; empty when there was none.
  std::string Query(const std::string& database, const std::string& query,
                    const std::string& epoch = "ms") {
    const httplib::Result got =
        client_.Get("/query", httplib::Params{{"db", database}, {"epoch", epoch}, {"q", query}},
                    httplib::Headers{});
    return got && got->status == 200 ? got->body : std::string();
  }

 private:
  TemporaryDirectory directory_{"vintrel-influxdb"};
  int port_;
  httplib::Client client_{"127.0.0.1", port_};
  std::unique_ptr<ChildProcess> server_;
  bool ready_ = false;
};
