// What clients that a library would never be cost the HTTP server of `vintrel measure --http`:
// the real program, measuring a steady simulated probe every second, against raw connections on
// 127.0.0.1 (testsupport/RawHttp.h). Each benchmark starts a run of its own:
// - BM_SlowHeaders: four clients send their header a byte every 0.5 s; the time a new GET of
//   /metrics takes meanwhile (20 of them, 0.1 s apart), against 20 taken before they came;
// - BM_IdleClients: the same with 500 connections that say nothing;
// - BM_HeaderFlood: eight clients each send a 4 MiB header line without end and one sends
//   1,000,000 short header fields, all at once; the growth of the run's resident set (VmHWM, the
//   peak, against VmRSS before) and the answers they had;
// - BM_StopWithTrickler: SIGTERM while a client trickles its header and 100 say nothing; the
//   time until the run has ended;
// - BM_KeepAlive: GETs of /metrics one after the other for 2 s on one kept-alive connection,
//   against a new connection for each.
//
//   http_bench [benchmark flags] VINTREL
#include <benchmark/benchmark.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/BenchSupport.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/RawHttp.h"

namespace {

using std::chrono::milliseconds;

const char* vintrelPath = nullptr;

// The run every benchmark plays against, serving on a port of its own.
class Serving {
 public:
  Serving()
      : port_(FreeLoopbackPort()),
        run_(vintrelPath,
             {"measure", "--port", "sim:21,steady", "--every", "1", "--http",
              "127.0.0.1:" + std::to_string(port_)},
             QuietOptions()) {
    ready_ = run_.Started() &&
             WaitFor([this] { return AcceptsConnections(port_); }, milliseconds(20000));
  }
  ~Serving() {
    if (run_.Started() && !run_.Ended()) {
      run_.Signal(SIGTERM);
      static_cast<void>(run_.AwaitExit(milliseconds(10000)));  // a hung run is the child's kill
    }
  }

  bool Ready() const { return ready_; }
  int Port() const { return port_; }
  ChildProcess& Run() { return run_; }

  // A field of /proc/PID/status in kB ("VmRSS", "VmHWM"); 0 when unread.
  double StatusKilobytes(const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(run_.Pid()) + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind(name + ":", 0) == 0) {
        return std::stod(line.substr(name.size() + 1));
      }
    }
    return 0.0;
  }

 private:
  int port_;
  ChildProcess run_;
  bool ready_ = false;
};

// The time a new GET of /metrics takes to its whole answer, in ms; a negative one when it had
// no 200 within 10 s.
double GetMilliseconds(int port) {
  const auto start = std::chrono::steady_clock::now();
  RawHttpConnection client(port);
  if (!client.Connected() || !client.Send(PlainGet(port, "/metrics"))) {
    return -1.0;
  }
  const std::string answer = client.Read(milliseconds(10000), true);
  const double took =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  return RawHttpConnection::Status(answer) == 200 ? took : -took;
}

// 20 GETs 0.1 s apart: the median and the worst in ms, and how many had no answer.
struct Gets {
  double median = 0.0;
  double worst = 0.0;
  int failed = 0;
};

Gets TwentyGets(int port) {
  Gets gets;
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    const double took = GetMilliseconds(port);
    if (took < 0) {
      ++gets.failed;
    }
    times.push_back(took < 0 ? -took : took);
    gets.worst = std::max(gets.worst, times.back());
    std::this_thread::sleep_for(milliseconds(100));
  }
  gets.median = bench::Median(times);
  return gets;
}

// Clients that send a header a byte every `gap`, from a thread of their own, until destroyed.
class Tricklers {
 public:
  Tricklers(int port, int count, milliseconds gap) {
    for (int i = 0; i < count; ++i) {
      connections_.push_back(std::make_unique<RawHttpConnection>(port));
    }
    thread_ = std::thread([this, gap] {
      const std::string header = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
      for (std::size_t k = 0; !stop_.load(); ++k) {
        for (auto& connection : connections_) {
          static_cast<void>(connection->Send(std::string(1, k < header.size() ? header[k] : 'a')));
        }
        for (int slept = 0; slept < gap.count() && !stop_.load(); slept += 10) {
          std::this_thread::sleep_for(milliseconds(10));
        }
      }
    });
  }
  ~Tricklers() {
    stop_.store(true);
    thread_.join();
  }
  Tricklers(const Tricklers&) = delete;
  Tricklers& operator=(const Tricklers&) = delete;

 private:
  std::vector<std::unique_ptr<RawHttpConnection>> connections_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

void BM_SlowHeaders(benchmark::State& state) {
  for (auto _ : state) {
    Serving serving;
    if (!serving.Ready()) {
      state.SkipWithError("the run did not listen");
      return;
    }
    const Gets plain = TwentyGets(serving.Port());
    const Tricklers slow(serving.Port(), 4, milliseconds(500));
    std::this_thread::sleep_for(milliseconds(1000));
    const Gets held = TwentyGets(serving.Port());
    state.counters["plain_get_median_ms"] = plain.median;
    state.counters["slow_get_median_ms"] = held.median;
    state.counters["slow_get_worst_ms"] = held.worst;
    state.counters["slow_get_failed"] = held.failed + plain.failed;
  }
}
BENCHMARK(BM_SlowHeaders)->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleClients(benchmark::State& state) {
  for (auto _ : state) {
    Serving serving;
    if (!serving.Ready()) {
      state.SkipWithError("the run did not listen");
      return;
    }
    std::vector<std::unique_ptr<RawHttpConnection>> idle;
    for (int i = 0; i < 500; ++i) {
      idle.push_back(std::make_unique<RawHttpConnection>(serving.Port()));
    }
    const Gets held = TwentyGets(serving.Port());
    state.counters["idle_get_median_ms"] = held.median;
    state.counters["idle_get_worst_ms"] = held.worst;
    state.counters["idle_get_failed"] = held.failed;
  }
}
BENCHMARK(BM_IdleClients)->Iterations(1)->Unit(benchmark::kSecond);

void BM_HeaderFlood(benchmark::State& state) {
  for (auto _ : state) {
    Serving serving;
    if (!serving.Ready()) {
      state.SkipWithError("the run did not listen");
      return;
    }
    static_cast<void>(GetMilliseconds(serving.Port()));  // its answer's buffers in place
    const double before = serving.StatusKilobytes("VmRSS");
    std::atomic<int> refused{0};
    std::vector<std::thread> flood;
    const std::string start = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    for (int i = 0; i < 9; ++i) {
      flood.emplace_back([&, i] {
        RawHttpConnection client(serving.Port());
        std::string piece;
        int pieces = 0;
        if (i < 8) {
          piece = std::string(64 * 1024, 'a');
          pieces = 64;  // 4 MiB
          static_cast<void>(client.Send(start + "X-Long: "));
        } else {
          for (int k = 0; k < 10'000; ++k) {
            piece += "A: b\r\n";
          }
          pieces = 100;  // 1,000,000 fields
          static_cast<void>(client.Send(start));
        }
        for (int k = 0; k < pieces && client.Send(piece); ++k) {
        }
        const std::string answer = client.Read(milliseconds(5000));
        refused.fetch_add(RawHttpConnection::Status(answer) == 431 ? 1 : 0);
      });
    }
    for (std::thread& thread : flood) {
      thread.join();
    }
    const double peak = serving.StatusKilobytes("VmHWM");
    state.counters["flood_rss_before_mb"] = before / 1024.0;
    state.counters["flood_rss_growth_mb"] = (peak - before) / 1024.0;
    state.counters["flood_refused_431"] = refused.load();
    state.counters["flood_get_after_ms"] = GetMilliseconds(serving.Port());
  }
}
BENCHMARK(BM_HeaderFlood)->Iterations(1)->Unit(benchmark::kSecond);

void BM_StopWithTrickler(benchmark::State& state) {
  for (auto _ : state) {
    Serving serving;
    if (!serving.Ready()) {
      state.SkipWithError("the run did not listen");
      return;
    }
    const Tricklers slow(serving.Port(), 1, milliseconds(200));
    std::vector<std::unique_ptr<RawHttpConnection>> idle;
    for (int i = 0; i < 100; ++i) {
      idle.push_back(std::make_unique<RawHttpConnection>(serving.Port()));
    }
    std::this_thread::sleep_for(milliseconds(1000));
    const auto signalled = std::chrono::steady_clock::now();
    serving.Run().Signal(SIGTERM);
    if (!serving.Run().AwaitExit(milliseconds(60000))) {
      state.SkipWithError("the run did not end within 60 s of SIGTERM");
      return;
    }
    state.counters["stop_ms"] =
        std::chrono::duration<double, std::milli>(serving.Run().EndedAt() - signalled).count();
    state.counters["stop_exit_code"] = serving.Run().ExitCode();
  }
}
BENCHMARK(BM_StopWithTrickler)->Iterations(1)->Unit(benchmark::kSecond);

// GETs of /metrics for `span`, each on a new connection or all on one kept-alive one; the
// requests answered a second.
double RequestsPerSecond(int port, bool keepAlive, std::chrono::seconds span) {
  const auto start = std::chrono::steady_clock::now();
  const auto end = start + span;
  int answered = 0;
  std::unique_ptr<RawHttpConnection> kept;
  while (std::chrono::steady_clock::now() < end) {
    if (!keepAlive || !kept || kept->Closed()) {
      kept = std::make_unique<RawHttpConnection>(port);
    }
    if (!kept->Send(PlainGet(port, "/metrics", keepAlive))) {
      kept.reset();
      continue;
    }
    const std::string answer = kept->Read(milliseconds(5000), true);
    answered += RawHttpConnection::Status(answer) == 200 ? 1 : 0;
    if (!keepAlive || answer.find("Connection: close") != std::string::npos) {
      kept.reset();
    }
  }
  return answered / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_KeepAlive(benchmark::State& state) {
  for (auto _ : state) {
    Serving serving;
    if (!serving.Ready()) {
      state.SkipWithError("the run did not listen");
      return;
    }
    state.counters["close_rps"] = RequestsPerSecond(serving.Port(), false, std::chrono::seconds(2));
    state.counters["keepalive_rps"] =
        RequestsPerSecond(serving.Port(), true, std::chrono::seconds(2));
  }
}
BENCHMARK(BM_KeepAlive)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: http_bench [benchmark flags] VINTREL\n");
    return 2;
  }
  vintrelPath = argv[1];
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
