#include "http/MetricsServer.h"

#include <chrono>
#include <utility>

#include "page/LivePage.h"

namespace {

std::int64_t UnixMillisecondsNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

MetricsServer::MetricsServer(SampleCadence cadence, const std::vector<MetricsProbe>& probes,
                             std::string version)
    : version_(std::move(version)), metrics_(std::move(cadence), probes, UnixMillisecondsNow()) {}

Result<std::unique_ptr<MetricsServer>> MetricsServer::Start(const HttpServerModule& module,
                                                            const ListenAddress& address,
                                                            SampleCadence cadence,
                                                            const std::vector<MetricsProbe>& probes,
                                                            std::string version) {
  std::unique_ptr<MetricsServer> made(
      new MetricsServer(std::move(cadence), probes, std::move(version)));
  MetricsServer* self = made.get();
  Result<std::unique_ptr<HttpListener>> listening =
      module.listen(address, [self](const std::string& path) { return self->Answer(path); });
  if (!listening) {
    return Failure{"--http: cannot listen on " + address.Text() + " (" + listening.Message() +
                   "); name another port or address"};
  }
  made->listener_ = std::move(*listening);
  return made;
}

MetricsServer::~MetricsServer() {
  Stop();
}

HttpReply MetricsServer::Answer(const std::string& path) {
  if (path == "/metrics") {
    return {
        200, "text/plain; version=0.0.4", MetricsText(Copy(), UnixMillisecondsNow(), version_), {}};
  }
  if (path == "/api/v1/latest") {
    return {200, "application/json", LatestJson(Copy(), UnixMillisecondsNow()) + "\n", {}};
  }
  if (path == "/") {
    return {200, "text/html; charset=utf-8", LivePageHtml(), {{"Cache-Control", "no-store"}}};
  }
  if (path == "/api/v1/trend") {
    return {200, "application/json", TrendJson(trend_.Trends()) + "\n", {}};
  }
  return {404,
          "text/plain; charset=utf-8",
          "not found; GET /, /metrics, /api/v1/latest or /api/v1/trend\n",
          {}};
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
  metrics_.Count(device, probe, result, UnixMillisecondsNow());
}

void MetricsServer::Stop() {
  if (listener_) {
    listener_->Stop();
  }
}
