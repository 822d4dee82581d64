#pragma once
// Writes every sample it takes, as the record's line protocol (FormatSample with
// RecordFormat::kInflux: the device and probe tags, nanosecond times), to an InfluxDB server, on
// a thread of its own, so that a slow or absent server never lengthens a pass of a wait or a
// cycle. One writer serves every probe of a run.
//
// Lines go in batches: a batch is posted once its oldest line has waited `batchAge` (a second) or
// `batchLines` (5,000) wait, whichever comes first, and batches go in order. A batch the server
// accepted is never posted again. A batch that it refuses with a 4xx other than 429 is bad (its
// lines, the database, the credentials): it is dropped and counted, and the refusal said with the
// server's message. So is a batch answered with a redirect (3xx), which is not followed: the URL
// is wrong, and the message names the redirect's target for the user to give instead. After a 5xx,
// a 429 or no answer at all the batch is kept and posted again after 1 s, doubling up to 60 s.
// While the server is away, lines wait up to `backlogLimit` (an hour of the run's readings,
// InfluxBacklogFor, within a bound of memory); beyond it the oldest are dropped and counted, and
// the messages say how long the bound lasts. Each change of state is said once: cannot reach the
// server, reached again (with what waited and was dropped), refused.
//
// Stop posts what waits within `stopGrace` (0.8 s), also cutting short a post under way at its
// end (the transport asks every 20 ms), so that a stop ends within a second whatever the server
// does; and it says how many lines the server did not get (waiting, dropped, refused), which
// Undelivered counts for the run's exit status, as the record's unwritten lines are. What it does
// not guarantee: that a line the server accepted is kept (the server's retention), that a batch cut
// short at the stop did not reach the server. No message holds the password or the token.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "influx/InfluxTransport.h"
#include "sink/SampleSink.h"

// How many lines may wait while the server is away, and how long that keeps a run's readings for
// at the least.
struct InfluxBacklog {
  std::size_t lines = 0;
  std::chrono::seconds lasts{0};
};

// The most lines that ever wait, whatever the run: about 40 MB (195 bytes of memory a waiting line
// of the usual 125 bytes; bench/mqtt_bench.cpp, BM_InfluxHostileServer).
inline constexpr std::size_t kInfluxMostWaitingLines = 200'000;

// Room for an hour of the readings of `probes` probes, each shown at most once every
// `cycleSeconds` (the shortest a cycle can be), and for no more than kInfluxMostWaitingLines;
// `lasts` is an hour, or how long the lines that fit keep the readings for at the least.
InfluxBacklog InfluxBacklogFor(std::size_t probes, double cycleSeconds);

struct InfluxWriterConfig {
  std::string serverText;  // how messages name the server (InfluxServerText)
  std::size_t batchLines = 5'000;
  std::chrono::milliseconds batchAge{1'000};
  // One probe at two cycles a second: an hour of it. The program sets it for its run.
  std::size_t backlogLimit = 2 * 3'600;
  std::chrono::seconds backlogLasts{3'600};
  std::chrono::milliseconds firstRetry{1'000};
  std::chrono::milliseconds lastRetry{60'000};
  std::chrono::milliseconds stopGrace{800};
};

class InfluxWriter final : public SampleSink {
 public:
  InfluxWriter(InfluxWriterConfig config, std::unique_ptr<InfluxTransport> transport);
  ~InfluxWriter() override;
  InfluxWriter(const InfluxWriter&) = delete;
  InfluxWriter& operator=(const InfluxWriter&) = delete;

  void Take(const RecordSample& sample) override;
  std::vector<SinkReport> TakeReports() override;
  void Stop() override;
  // After Stop: every reading the server did not get, which the run's exit answers for: those
  // still waiting at the stop, those dropped beyond the bound and those refused.
  std::uint64_t Undelivered() const override;

  // For tests.
  struct Counts {
    std::size_t waiting = 0;        // taken, not yet accepted
    std::uint64_t delivered = 0;    // lines the server accepted
    std::uint64_t refused = 0;      // lines of batches refused (4xx)
    std::uint64_t dropped = 0;      // the oldest, beyond the bound
    std::uint64_t posts = 0;        // batches posted, the retries among them
    std::uint64_t undelivered = 0;  // after Stop: what still waited
  };
  Counts Snapshot() const;

 private:
  struct Waiting {
    std::uint64_t number = 0;  // in the order of Take
    std::string line;
    std::chrono::steady_clock::time_point taken;
  };
  enum class State { kFine, kAway, kRefusing };

  void Run();
  // Posts the first batch that waits; true when the server accepted or refused it.
  bool PostBatch();
  bool GiveUp();
  void Say(const std::string& text, bool failure);

  const InfluxWriterConfig config_;
  const std::unique_ptr<InfluxTransport> transport_;

  mutable std::mutex mutex_;  // guards everything below
  std::condition_variable wake_;
  std::deque<Waiting> waiting_;
  std::vector<SinkReport> reports_;
  Counts counts_;
  std::uint64_t nextNumber_ = 1;
  std::uint64_t droppedInSpell_ = 0;
  std::uint64_t refusedInSpell_ = 0;
  bool saidDropping_ = false;
  bool stopping_ = false;
  bool stopped_ = false;
  std::chrono::steady_clock::time_point stopDeadline_;

  // The writer's thread's own.
  State state_ = State::kFine;

  std::thread thread_;
};
