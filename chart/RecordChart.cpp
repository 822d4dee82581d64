#include "chart/RecordChart.h"

#include <span>
#include <utility>

#include "platform/OsError.h"

RecordChart::RecordChart(std::string path, TrendWindow& window)
    : follower_(std::move(path)), window_(window) {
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
      window_.AddSample(point.unixMilliseconds, point.temperatureCelsius);
    }
  });
  window_.SetBrokenLines(follower_.BrokenLines());
  return read;
}

void RecordChart::Follow() {
  if (follower_.Following()) {
    timer_.start();
  }
}

Result<QImage> DrawRecordPicture(const std::string& path, std::int64_t span, QSize size) {
  TrendWindow window;
  RecordChart record(path, window);
  if (Result<> read = record.Poll(); !read) {
    return std::move(read).TakeFailure();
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
