#pragma once
// The trend window: the temperature of every shown reading against local time, in a window of
// its own beside the main window (vintrel --chart) or on a record file (vintrel chart FILE). Its
// controls are its own: the spans 10 minutes, 1 hour, 1 day and everything; the latest value and
// the span's least and greatest as text; "Save picture..." (PNG). It follows the palette, so a
// dark desktop gives a dark chart.
//
// A chart holds one line a probe, each with a store of its own (a sample without a probe is the
// probe named ""). The first probe is drawn in the palette's highlight colour, each further one
// in the chart theme's next series colour; with more than one probe a legend names them and the
// figures are given for each. A chart of one probe looks as one without probes: no legend, the
// figures on one line.
//
// Adding a sample only stores it; the chart is drawn at most once a second, from the store
// reduced to the least and greatest temperature of each pixel column (trend/TrendStore.h), each
// line of it updated with one replace; and drawn again whenever the plot's width changes (the
// window shown or resized), so the span always spreads over the columns it has. The axes tick at
// round values and round local times (trend/TrendTicks.h). Closing this window never ends the
// program: only the main window does that.
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QLabel>
#include <QLineSeries>
#include <QPushButton>
#include <QTimer>
#include <QValueAxis>
#include <QWidget>
#include <cstdint>
#include <string>
#include <vector>

#include "trend/TrendStore.h"

class TrendWindow : public QWidget {
  Q_OBJECT

 public:
  explicit TrendWindow(QWidget* parent = nullptr);

  // Stores a sample of the first probe (made, unnamed, at the first sample); the chart shows it
  // at its next redraw (within a second).
  void AddSample(std::int64_t unixMilliseconds, double temperature);
  // The index of the probe named `name`, made (as the next line) at its first use.
  std::size_t ProbeIndex(const std::string& name);
  // Stores a sample of the probe at `probe` (an index from ProbeIndex).
  void AddSample(std::size_t probe, std::int64_t unixMilliseconds, double temperature);
  // Says how many lines of a record file were skipped as broken ("" when none).
  void SetBrokenLines(std::uint64_t count);
  // Says what went wrong with the record being followed (it was removed, or is no record now).
  void SayProblem(const QString& text) { broken_->setText(text); }
  // Says which asked-for probes the record does not hold (yet); "" clears it.
  void SayMissingProbes(const QString& text) { missing_->setText(text); }
  // The span shown: kTenMinutes, kOneHour, kOneDay or kAllSpan.
  void SetSpan(std::int64_t span);
  std::int64_t Span() const { return span_; }

  // Draws the chart now, whatever the time since the last drawing.
  void Redraw();
  // The chart alone drawn into an image of `size` (for --png and tests); the window is resized
  // to it.
  QImage Render(QSize size);
  // Writes the chart as a PNG (whole or not at all, see WritePicture); false, with `error`, when
  // it cannot.
  bool SavePicture(const QString& path, QString& error);

  // The store of the probe at `probe`; an empty one when there is no such probe.
  const TrendStore& Store(std::size_t probe = 0) const;
  std::size_t ProbeCount() const { return probes_.size(); }
  const std::string& ProbeName(std::size_t probe) const { return probes_.at(probe).name; }
  // The probe's figures at the last redraw.
  const TrendFigures& Figures(std::size_t probe) const { return probes_.at(probe).figures; }
  // The probe's lines, one a stretch between gaps; the colour of the first is the probe's.
  const std::vector<QLineSeries*>& ProbeLines(std::size_t probe) const {
    return probes_.at(probe).lines;
  }
  QColor ProbeColour(std::size_t probe) const;
  std::uint64_t Redraws() const { return redraws_; }
  QChart* Chart() const { return chart_; }
  // Every line of every probe, in the order made: the first probe's first line first.
  const std::vector<QLineSeries*>& Lines() const { return lines_; }
  QString FiguresText() const { return figures_->text(); }
  QString BrokenText() const { return broken_->text(); }
  QString MissingText() const { return missing_->text(); }

  QPushButton* tenMinutesButton;
  QPushButton* oneHourButton;
  QPushButton* oneDayButton;
  QPushButton* everythingButton;
  QPushButton* saveButton;

 protected:
  void changeEvent(QEvent* event) override;

 private:
  void SaveClicked();
  void FollowPalette();
  struct Probe {
    std::string name;
    TrendStore store;
    std::vector<QLineSeries*> lines;  // one a stretch between gaps; unused ones are empty
    TrendFigures figures;
    bool placeholder = false;  // made before any sample or name: the first name takes it
  };

  QLineSeries* LineAt(std::size_t probe, std::size_t index);
  void NameLines();
  void SetTicks(std::int64_t from, std::int64_t to, double least, double greatest);

  std::vector<Probe> probes_;  // at most kMostRecordProbes from a record
  std::int64_t span_ = kOneHour;
  bool dirty_ = false;
  std::uint64_t redraws_ = 0;
  QChart* chart_;
  QChartView* view_;
  QCategoryAxis* timeAxis_;  // milliseconds since 1970, labelled at round local times
  QValueAxis* temperatureAxis_;
  std::vector<QLineSeries*> lines_;   // every probe's, in the order made
  std::vector<QColor> themeColours_;  // the theme's series colours but the highlight's
  QLabel* figures_;
  QLabel* broken_;
  QLabel* missing_;
  QTimer redrawTimer_;
  QTimer layoutRedraw_;  // a redraw once the plot's width has changed
  int drawnColumns_ = 0;
  std::vector<std::int64_t> timeTicks_;
};

// Writes `image` as a PNG to `path` whole or not at all (platform/ReplaceFile.h): a failed write
// leaves the picture that was there. Returns 0, or the errno of the step that failed (EIO when
// the image cannot be encoded).
int WritePicture(const QImage& image, const std::string& path);
