#include "http/MetricsServer.h"

#include <httplib.h>

#include <chrono>
#include <utility>

#include "page/LivePage.h"

namespace {

constexpr int kServingThreads = 4;
constexpr std::size_t kLargestBody = 4096;
constexpr time_t kReadTimeoutSeconds = 1;
constexpr time_t kWriteTimeoutSeconds = 1;
constexpr time_t kKeepAliveSeconds = 1;
constexpr std::size_t kKeepAliveRequests = 100;

std::int64_t UnixMillisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MetricsServer::MetricsServer(double intervalSeconds, std::string version)
    : version_(std::move(version)),
      metrics_(intervalSeconds),
      server_(std::make_unique<httplib::Server>()) {}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const ListenAddress& address,
                                                            double intervalSeconds,
                                                            std::string version) {
  std::unique_ptr<MetricsServer> made(new MetricsServer(intervalSeconds, std::move(version)));
  httplib::Server& server = *made->server_;
  server.new_task_queue = [] { return new httplib::ThreadPool(kServingThreads); };
  server.set_read_timeout(kReadTimeoutSeconds, 0);
  server.set_write_timeout(kWriteTimeoutSeconds, 0);
  server.set_keep_alive_timeout(kKeepAliveSeconds);
  server.set_keep_alive_max_count(kKeepAliveRequests);
  server.set_payload_max_length(kLargestBody);
  server.set_pre_routing_handler([](const httplib::Request& request, httplib::Response& response) {
    if (request.method == "GET" || request.method == "HEAD") {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    response.status = 405;
    response.set_header("Allow", "GET, HEAD");
    response.set_content("only GET and HEAD are served here\n", "text/plain; charset=utf-8");
    return httplib::Server::HandlerResponse::Handled;
  });
  MetricsServer* self = made.get();
  server.Get("/metrics", [self](const httplib::Request&, httplib::Response& response) {
    const std::vector<ProbeStatus> probes = self->Copy();
    response.set_content(MetricsText(probes, UnixMillisecondsNow(), self->version_),
                         "text/plain; version=0.0.4");
  });
  server.Get("/api/v1/latest", [self](const httplib::Request&, httplib::Response& response) {
    const std::vector<ProbeStatus> probes = self->Copy();
    response.set_content(LatestJson(probes, UnixMillisecondsNow()) + "\n", "application/json");
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_header("Cache-Control", "no-store");
    response.set_content(LivePageHtml(), "text/html; charset=utf-8");
  });
  server.Get("/api/v1/trend", [self](const httplib::Request&, httplib::Response& response) {
    response.set_content(TrendJson(self->trend_.Trends()) + "\n", "application/json");
  });
  server.set_error_handler([](const httplib::Request&, httplib::Response& response) {
    if (response.status == 404) {
      response.set_content("not found; GET /, /metrics, /api/v1/latest or /api/v1/trend\n",
                           "text/plain; charset=utf-8");
    }
  });
  if (!server.bind_to_port(address.host, address.port)) {
    return Failure{"--http: cannot listen on " + address.Text() +
                   " (in use by another program, or not an address of this machine); name "
                   "another port or address"};
  }
  made->listener_ = std::thread([&server] { server.listen_after_bind(); });
  return made;
}

MetricsServer::~MetricsServer() {
  Stop();
}

std::vector<ProbeStatus> MetricsServer::Copy() {
  const std::lock_guard<std::mutex> lock(mutex_);
  return metrics_.Probes();
}

void MetricsServer::Take(const RecordSample& sample) {
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    metrics_.Take(sample);
  }
  trend_.Take(sample);
}

void MetricsServer::Counted(const std::string& device, const std::string& probe,
                            CycleResult result) {
  const std::lock_guard<std::mutex> lock(mutex_);
  metrics_.Count(device, probe, result);
}

void MetricsServer::Stop() {
  if (listener_.joinable()) {
    server_->stop();
    listener_.join();
  }
}
