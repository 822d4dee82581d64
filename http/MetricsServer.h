#pragma once
// The HTTP server of `vintrel measure --http`, a sink of every probe of the run:
//   GET /metrics         the probes' text exposition (ProbeMetrics.h), Content-Type
//                        "text/plain; version=0.0.4", for Prometheus to scrape;
//   GET /api/v1/latest   each probe's latest sample as JSON (LatestJson);
//   GET /                the live page (page/LivePage.h), which reads the two paths beside it;
//   GET /api/v1/trend    each probe's trend since the run began, a day at most (TrendJson);
// HEAD of any; any other path is 404, and any other method 405. Nothing it serves changes
// anything.
//
// The server is the HTTP server module's (HttpListener.h), loaded for --http, and runs on one
// thread of its own that holds every connection at once. The measuring thread never waits on
// it: Take and Counted only update the state under a mutex (and the trend under its own), which
// a request holds just long enough to copy the state, never while it makes the text or writes
// to a socket. A client that sends nothing or sends slowly costs a connection until its header's
// deadline, never the measurement nor another client (HttpServingLimits says how).
//
// NOTE: it serves plain HTTP without authentication: anyone who can reach the address can read
// the metrics. That is why the default address is the loopback one (ListenAddress.h).
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http/HttpListener.h"
#include "http/ListenAddress.h"
#include "metrics/ProbeMetrics.h"
#include "page/TrendMemory.h"
#include "rtl/Result.h"
#include "sink/SampleSink.h"

class MetricsServer final : public SampleSink {
 public:
  // Listens on `address` through `module` (ServerModule.h) and serves from then on; or what the
  // user is told when the address cannot be had (in use, not this machine's, not allowed).
  // `cadence`: how the run's samples come; `probes`: the run's probes, served from the start;
  // `version`: vintrel_build_info's. Make it in a RunSignalsBlocked, so that its threads never
  // take the run's signals.
  static Result<std::unique_ptr<MetricsServer>> Start(const HttpServerModule& module,
                                                      const ListenAddress& address,
                                                      SampleCadence cadence,
                                                      const std::vector<MetricsProbe>& probes,
                                                      std::string version);
  ~MetricsServer() override;
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  void Take(const RecordSample& sample) override;
  void Counted(const std::string& device, const std::string& probe, CycleResult result) override;
  // Stops listening, lets the requests in progress end (within their timeouts) and ends the
  // threads.
  void Stop() override;
  std::vector<SinkReport> TakeReports() override { return {}; }

 private:
  MetricsServer(SampleCadence cadence, const std::vector<MetricsProbe>& probes,
                std::string version);
  HttpReply Answer(const std::string& path);
  std::vector<ProbeStatus> Copy();

  const std::string version_;
  std::mutex mutex_;
  ProbeMetrics metrics_;                    // under mutex_
  TrendMemory trend_;                       // what the live page draws; its own lock
  std::unique_ptr<HttpListener> listener_;  // last: stopped before the state it reads goes
};
