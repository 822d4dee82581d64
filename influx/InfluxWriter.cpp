#include "influx/InfluxWriter.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "record/RecordSample.h"

namespace {

std::string Lines(std::uint64_t count) {
  return std::to_string(count) + (count == 1 ? " reading" : " readings");
}

// "an hour", "6 minutes", "10 seconds": a span that is not more than `lasts`.
std::string SpanText(std::chrono::seconds lasts) {
  const auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(lasts.count(), 0));
  const auto count = [](std::uint64_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
  };
  if (seconds >= 7'200) {
    return count(seconds / 3'600, "hour", "hours");
  }
  if (seconds >= 3'600) {
    return "an hour";
  }
  if (seconds >= 120) {
    return count(seconds / 60, "minute", "minutes");
  }
  return count(seconds, "second", "seconds");
}

std::string AnswerText(const InfluxAnswer& answer) {
  if (answer.status == 0) {
    return answer.message;
  }
  return "HTTP " + std::to_string(answer.status) +
         (answer.message.empty() ? std::string() : ": " + answer.message);
}

}  // namespace

InfluxBacklog InfluxBacklogFor(std::size_t probes, double cycleSeconds) {
  const double shown = static_cast<double>(std::max<std::size_t>(probes, 1));
  const double cycle = std::max(cycleSeconds, 0.001);
  const double hour = std::ceil(3'600.0 * shown / cycle);
  if (hour <= static_cast<double>(kInfluxMostWaitingLines)) {
    return {static_cast<std::size_t>(hour), std::chrono::hours(1)};
  }
  return {kInfluxMostWaitingLines,
          std::chrono::seconds(static_cast<std::int64_t>(
              std::floor(static_cast<double>(kInfluxMostWaitingLines) * cycle / shown)))};
}

InfluxWriter::InfluxWriter(InfluxWriterConfig config, std::unique_ptr<InfluxTransport> transport)
    : config_(std::move(config)), transport_(std::move(transport)) {
  thread_ = std::thread([this] { Run(); });
}

InfluxWriter::~InfluxWriter() {
  Stop();
}

void InfluxWriter::Take(const RecordSample& sample) {
  std::string line = FormatSample(sample, RecordFormat::kInflux);
  line.shrink_to_fit();  // it may wait long, among many: no room to grow into
  bool wake = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      return;
    }
    // The thread learns when the first line is due, and when a batch is full.
    wake = waiting_.empty();
    waiting_.push_back({nextNumber_++, std::move(line), std::chrono::steady_clock::now()});
    while (waiting_.size() > config_.backlogLimit) {
      waiting_.pop_front();
      ++counts_.dropped;
      ++droppedInSpell_;
      if (!saidDropping_) {
        saidDropping_ = true;
        reports_.push_back({"InfluxDB: more than " + Lines(config_.backlogLimit) + " (at least " +
                                SpanText(config_.backlogLasts) + " of them) wait for " +
                                config_.serverText + "; the oldest are dropped from now on",
                            true});
      }
    }
    counts_.waiting = waiting_.size();
    wake = wake || waiting_.size() == config_.batchLines;
  }
  if (wake) {
    wake_.notify_all();
  }
}

std::vector<SinkReport> InfluxWriter::TakeReports() {
  std::lock_guard lock(mutex_);
  return std::exchange(reports_, {});
}

void InfluxWriter::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) {
      return;
    }
    stopping_ = true;
    stopped_ = true;
    stopDeadline_ = std::chrono::steady_clock::now() + config_.stopGrace;
  }
  wake_.notify_all();
  if (thread_.joinable()) {
    thread_.join();
  }
}

InfluxWriter::Counts InfluxWriter::Snapshot() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

void InfluxWriter::Say(const std::string& text, bool failure) {
  std::lock_guard lock(mutex_);
  reports_.push_back({"InfluxDB: " + text, failure});
}

bool InfluxWriter::GiveUp() {
  std::lock_guard lock(mutex_);
  return stopping_ && std::chrono::steady_clock::now() >= stopDeadline_;
}

void InfluxWriter::Run() {
  std::chrono::milliseconds pause = config_.firstRetry;
  for (;;) {
    {
      // Until a batch is due: its oldest line has waited long enough, or it is full, or a stop.
      std::unique_lock lock(mutex_);
      for (;;) {
        if (stopping_) {
          break;
        }
        if (waiting_.size() >= config_.batchLines) {
          break;
        }
        if (waiting_.empty()) {
          wake_.wait(lock);
          continue;
        }
        const auto due = waiting_.front().taken + config_.batchAge;
        if (std::chrono::steady_clock::now() >= due) {
          break;
        }
        wake_.wait_until(lock, due);
      }
      if (stopping_) {
        break;
      }
    }
    if (PostBatch()) {
      pause = config_.firstRetry;
      continue;
    }
    std::unique_lock lock(mutex_);
    if (wake_.wait_for(lock, pause, [this] { return stopping_; })) {
      break;
    }
    pause = std::min(pause * 2, config_.lastRetry);
  }
  // The stop: what waits goes, batch after batch, until the grace is over or the server fails.
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty() || std::chrono::steady_clock::now() >= stopDeadline_) {
        break;
      }
    }
    if (!PostBatch()) {
      break;
    }
  }
  std::lock_guard lock(mutex_);
  counts_.undelivered = waiting_.size();
  const std::uint64_t lost = counts_.undelivered + counts_.dropped + counts_.refused;
  if (lost != 0) {
    std::string parts;
    const auto part = [&parts](std::uint64_t count, const char* what) {
      if (count != 0) {
        parts += (parts.empty() ? "" : ", ") + std::to_string(count) + " " + what;
      }
    };
    part(counts_.undelivered, "still waiting at the stop");
    part(counts_.dropped, "dropped beyond the bound");
    part(counts_.refused, "refused");
    reports_.push_back({"InfluxDB: " + Lines(lost) + " were not delivered to " +
                            config_.serverText + " (" + parts + "), so the run exits 1",
                        true});
  }
}

std::uint64_t InfluxWriter::Undelivered() const {
  std::lock_guard lock(mutex_);
  return counts_.undelivered + counts_.dropped + counts_.refused;
}

bool InfluxWriter::PostBatch() {
  std::string body;
  std::uint64_t last = 0;
  std::size_t count = 0;
  {
    std::lock_guard lock(mutex_);
    for (const Waiting& waiting : waiting_) {
      if (count == config_.batchLines) {
        break;
      }
      body += waiting.line;
      last = waiting.number;
      ++count;
    }
    if (count == 0) {
      return true;
    }
    ++counts_.posts;
  }
  const InfluxAnswer answer = transport_->Post(body, [this] { return GiveUp(); });
  // The lines of the batch are those up to `last` that are still there: the bound may have
  // dropped some of them meanwhile.
  const auto takeBatch = [this, last] {
    std::uint64_t taken = 0;
    while (!waiting_.empty() && waiting_.front().number <= last) {
      waiting_.pop_front();
      ++taken;
    }
    counts_.waiting = waiting_.size();
    return taken;
  };
  switch (answer.kind) {
    case InfluxAnswer::Kind::kAccepted: {
      std::uint64_t dropped = 0;
      std::uint64_t refused = 0;
      std::size_t waiting = 0;
      {
        std::lock_guard lock(mutex_);
        counts_.delivered += takeBatch();
        waiting = waiting_.size();
        dropped = std::exchange(droppedInSpell_, 0);
        refused = std::exchange(refusedInSpell_, 0);
        saidDropping_ = false;
      }
      std::string dropNote;
      if (dropped != 0) {
        dropNote = ", and " + Lines(dropped) + " of the oldest were dropped";
      }
      if (state_ == State::kAway) {
        Say("reached " + config_.serverText + " again; " + Lines(waiting) + " more wait to follow" +
                dropNote,
            false);
      } else if (state_ == State::kRefusing) {
        Say(config_.serverText + " takes the readings again; " + Lines(refused) +
                " were refused and dropped" + dropNote,
            false);
      }
      state_ = State::kFine;
      return true;
    }
    case InfluxAnswer::Kind::kRefused:
    case InfluxAnswer::Kind::kRedirected: {
      // A redirect is a wrong URL, as a refusal is wrong lines or credentials: the user must
      // give the right one, and waiting would not help.
      std::uint64_t refused = 0;
      {
        std::lock_guard lock(mutex_);
        refused = takeBatch();
        counts_.refused += refused;
        refusedInSpell_ += refused;
      }
      if (state_ != State::kRefusing) {
        if (answer.kind == InfluxAnswer::Kind::kRefused) {
          Say(config_.serverText + " refused " + Lines(refused) + " (" + AnswerText(answer) +
                  "); they are dropped, and so are the next it refuses",
              true);
        } else {
          Say(config_.serverText + " answers HTTP " + std::to_string(answer.status) +
                  ", a redirect " +
                  (answer.message.empty() ? std::string("without a target")
                                          : "to " + answer.message) +
                  ", which is not followed (it would send the readings and the credentials "
                  "elsewhere): give --influx the URL to write to. " +
                  Lines(refused) + (refused == 1 ? " is" : " are") +
                  " dropped, and so are the next until it takes them",
              true);
        }
      }
      state_ = State::kRefusing;
      return true;
    }
    case InfluxAnswer::Kind::kUnavailable:
    case InfluxAnswer::Kind::kUnreachable:
      if (state_ != State::kAway && !GiveUp()) {
        Say("cannot reach " + config_.serverText + " (" + AnswerText(answer) +
                "). Trying again; the readings wait (at least " + SpanText(config_.backlogLasts) +
                " of them, " + std::to_string(config_.backlogLimit) + " at most)",
            true);
        state_ = State::kAway;
      }
      return false;
  }
  return false;
}
