#include "chart/RecordChart.h"

#include <vector>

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
  std::vector<RecordSample> samples;
  if (!follower_.Poll(samples, error)) {
    return false;
  }
  for (const RecordSample& sample : samples) {
    window_.AddSample(sample.unixMilliseconds, sample.temperatureCelsius);
  }
  window_.SetBrokenLines(follower_.BrokenLines());
  return true;
}

void RecordChart::Follow() {
  timer_.start();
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
  if (!image.save(QString::fromStdString(picture), "PNG")) {
    error = "cannot write the picture " + picture;
    return 1;
  }
  return 0;
}
