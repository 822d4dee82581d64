#pragma once
// A record file in the trend window: read at start, then followed while it grows (polled once a
// second), so the chart of a running `vintrel measure` can be watched from a desktop.
#include <QObject>
#include <QSize>
#include <QTimer>
#include <string>

#include "chart/TrendWindow.h"
#include "record/RecordReader.h"

class RecordChart : public QObject {
  Q_OBJECT

 public:
  RecordChart(std::string path, TrendWindow& window);

  // Reads what the file holds now into the window; false, with `error`, for a file that is
  // missing, unreadable or no record.
  bool Poll(std::string& error);
  // Polls once a second from now on; a later failure (the file removed) is shown in the window.
  void Follow();

 private:
  RecordFollower follower_;
  TrendWindow& window_;
  QTimer timer_;
};

// `vintrel chart FILE --png OUT`: the chart of the record at FILE drawn into a PNG of `size`,
// without a display. Returns 0, or 2 with the reason in `error` for a record that cannot be had,
// 1 for a picture that cannot be written (the picture that was at `picture` then stays as it was).
int DrawRecordPicture(const std::string& path, std::int64_t span, QSize size,
                      const std::string& picture, std::string& error);
