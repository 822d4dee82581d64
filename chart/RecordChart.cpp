#include "chart/RecordChart.h"

#include <span>

#include "platform/OsError.h"

RecordChart::RecordChart(std::string path, TrendWindow& window)
    : follower_(std::move(path)), window_(window) {
  timer_.setInterval(1000);
  connect(&timer_, &QTimer::timeout, this, [this] {
    std::string error;
    if (!Poll(error)) {
      window_.SayProblem(QString::fromStdString(error));
    }
  });
}

bool RecordChart::Poll(std::string& error) {
  const bool read = follower_.Poll(
      [this](std::span<const RecordPoint> points) {
        for (const RecordPoint& point : points) {
          window_.AddSample(point.unixMilliseconds, point.temperatureCelsius);
        }
      },
      error);
  window_.SetBrokenLines(follower_.BrokenLines());
  return read;
}

void RecordChart::Follow() {
  if (follower_.Following()) {
    timer_.start();
  }
}

int DrawRecordPicture(const std::string& path, std::int64_t span, QSize size,
                      const std::string& picture, std::string& error) {
  TrendWindow window;
  RecordChart record(path, window);
  if (!record.Poll(error)) {
    return 2;
  }
  window.SetSpan(span);
  const QImage image = window.Render(size);
  if (const int failed = WritePicture(image, picture); failed != 0) {
    error = "cannot write the picture " + picture + ": " + OsErrorText(failed);
    return 1;
  }
  return 0;
}
