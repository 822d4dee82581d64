#include "chart/RecordChart.h"

#include <algorithm>
#include <span>
#include <utility>

#include "platform/OsError.h"

namespace {

std::string Listed(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    text += (text.empty() ? "" : ", ") + (name.empty() ? std::string("(none)") : name);
  }
  return text;
}

}  // namespace

RecordChart::RecordChart(std::string path, TrendWindow& window, std::vector<std::string> probes)
    : follower_(std::move(path)), window_(window), asked_(std::move(probes)) {
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, [this] {
    if (const Result<> read = Poll(); !read) {
      window_.SayProblem(QString::fromStdString(read.Message()));
    }
  });
}

Result<> RecordChart::Poll() {
  Result<> read = follower_.Poll([this](std::span<const RecordPoint> points) {
    for (const RecordPoint& point : points) {
      if (const int line = LineOf(point.probe); line != kSkipped) {
        window_.AddSample(static_cast<std::size_t>(line), point.unixMilliseconds,
                          point.temperatureCelsius);
      }
    }
  });
  window_.SetBrokenLines(follower_.BrokenLines());
  const std::vector<std::string> missing = MissingProbes();
  window_.SayMissingProbes(
      missing.empty()
          ? QString()
          : QString::fromStdString(
                (missing.size() == 1 ? "no readings of the probe " : "no readings of the probes ") +
                Listed(missing) + " yet"));
  return read;
}

int RecordChart::LineOf(std::uint32_t probe) {
  if (probe >= lineOf_.size()) {
    lineOf_.resize(probe + 1, kUnseen);
  }
  int& line = lineOf_[probe];
  if (line == kUnseen) {
    const std::string& name = follower_.ProbeName(probe);
    read_.push_back(name);
    line = asked_.empty() || std::ranges::find(asked_, name) != asked_.end()
               ? static_cast<int>(window_.ProbeIndex(name))
               : kSkipped;
  }
  return line;
}

std::vector<std::string> RecordChart::MissingProbes() const {
  std::vector<std::string> missing;
  for (const std::string& name : asked_) {
    if (std::ranges::find(read_, name) == read_.end()) {
      missing.push_back(name);
    }
  }
  return missing;
}

void RecordChart::Follow() {
  if (follower_.Following()) {
    timer_.start();
  }
}

Result<QImage> DrawRecordPicture(const std::string& path, std::int64_t span, QSize size,
                                 const std::vector<std::string>& probes) {
  TrendWindow window;
  RecordChart record(path, window, probes);
  if (Result<> read = record.Poll(); !read) {
    return std::move(read).TakeFailure();
  }
  if (const std::vector<std::string> missing = record.MissingProbes(); !missing.empty()) {
    const std::vector<std::string>& held = record.ProbesRead();
    const bool named = std::ranges::any_of(held, [](const std::string& n) { return !n.empty(); });
    const std::string heldText =
        named          ? "; it holds " + Listed(held)
        : held.empty() ? std::string("; it holds no samples yet")
                       : std::string("; its samples carry no probe's name: leave out --probe");
    return Failure{"the record " + path + " holds no probe " + Listed(missing) + heldText};
  }
  window.SetSpan(span);
  return window.Render(size);
}

Result<> SaveRecordPicture(const QImage& image, const std::string& picture) {
  if (const int failed = WritePicture(image, picture); failed != 0) {
    return Failure{"cannot write the picture " + picture + ": " + OsErrorText(failed)};
  }
  return {};
}
