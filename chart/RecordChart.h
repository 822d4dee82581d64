#pragma once
// A record file in the trend window: read at start, then followed while it grows (polled once a
// second), so the chart of a running `vintrel measure` can be watched from a desktop.
#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>
#include <string>

#include "chart/TrendWindow.h"
#include "record/RecordReader.h"
#include "rtl/Result.h"

class RecordChart : public QObject {
  Q_OBJECT

 public:
  RecordChart(std::string path, TrendWindow& window);

  // Reads what the file holds now into the window; fails for a file that is missing, unreadable
  // or no record.
  Result<> Poll();
  // Polls once a second from now on; a later failure (the file removed) is shown in the window.
  void Follow();

 private:
  RecordFollower follower_;
  TrendWindow& window_;
  QTimer timer_;
};

// `vintrel chart FILE --png OUT` in two steps, so that the program tells a record that cannot be
// had from a picture that cannot be written. DrawRecordPicture draws the chart of the record at
// `path` into an image of `size`, without a display; it fails for a record that cannot be had.
// SaveRecordPicture writes it as a PNG to `picture`, whole or not at all: when it fails, the
// picture that was there stays as it was.
Result<QImage> DrawRecordPicture(const std::string& path, std::int64_t span, QSize size);
Result<> SaveRecordPicture(const QImage& image, const std::string& picture);
