#pragma once
// A record file in the trend window: read at start, then followed while it grows (polled once a
// second), so the chart of a running `vintrel measure` can be watched from a desktop. Each
// probe of the record is a line of its own (TrendWindow::ProbeIndex), in the order the record
// first names them; given probes (--probe), only those are drawn. An asked-for probe that the
// record does not hold is no failure of a poll, since a followed record may name it later: the
// window says it (SayMissingProbes) until it comes, and MissingProbes lists it.
#include <QImage>
#include <QObject>
#include <QSize>
#include <QTimer>
#include <string>
#include <vector>

#include "chart/TrendWindow.h"
#include "record/RecordReader.h"
#include "rtl/Result.h"

class RecordChart : public QObject {
  Q_OBJECT

 public:
  // `probes` empty: every probe of the record.
  RecordChart(std::string path, TrendWindow& window, std::vector<std::string> probes = {});

  // Reads what the file holds now into the window; fails for a file that is missing, unreadable
  // or no record.
  Result<> Poll();
  // Polls once a second from now on; a later failure (the file removed) is shown in the window.
  void Follow();

  // The asked-for probes that no sample read so far belongs to, in the order asked.
  std::vector<std::string> MissingProbes() const;
  // The names of the probes read so far ("" for samples without one), in the order first read.
  const std::vector<std::string>& ProbesRead() const { return read_; }

 private:
  static constexpr int kSkipped = -1;
  static constexpr int kUnseen = -2;

  // The window's index for a follower's probe number, or kSkipped for one not asked for.
  int LineOf(std::uint32_t probe);

  RecordFollower follower_;
  TrendWindow& window_;
  std::vector<std::string> asked_;
  std::vector<std::string> read_;
  std::vector<int> lineOf_;  // by the follower's probe number, at most kMostRecordProbes + 1
  QTimer timer_;
};

// `vintrel chart FILE --png OUT` in two steps, so that the program tells a record that cannot be
// had from a picture that cannot be written. DrawRecordPicture draws the chart of the record at
// `path` into an image of `size`, without a display; it fails for a record that cannot be had,
// and for one that holds no sample of an asked-for probe (`probes`; empty for all), naming the
// probes it does hold.
// SaveRecordPicture writes it as a PNG to `picture`, whole or not at all: when it fails, the
// picture that was there stays as it was.
Result<QImage> DrawRecordPicture(const std::string& path, std::int64_t span, QSize size,
                                 const std::vector<std::string>& probes = {});
Result<> SaveRecordPicture(const QImage& image, const std::string& picture);
