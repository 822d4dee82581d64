// The trend window on Qt's offscreen platform: charts of synthetic samples drawn into images of a
// known size and checked pixel by pixel (a ramp's row at chosen columns, a band where samples
// outnumber the pixels, a gap left open), its spans and figures, a record file followed while it
// grows, a record of several probes drawn as a line, a colour, a legend entry and figures a probe
// (and --probe choosing them), and the real program drawing a PNG without a display.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCategoryAxis>
#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QImage>
#include <QLegend>
#include <QLegendMarker>
#include <QPalette>
#include <QValueAxis>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <set>
#include <thread>
#include <vector>

#include "chart/RecordChart.h"
#include "chart/TrendWindow.h"
#include "record/RecordSample.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

constexpr std::int64_t kStart = 1'797'400'000'000;
const QSize kPicture(800, 400);

bool IsLine(QRgb pixel, const QColor& line) {
  const QColor colour(pixel);
  return std::abs(colour.red() - line.red()) < 40 && std::abs(colour.green() - line.green()) < 40 &&
         std::abs(colour.blue() - line.blue()) < 40;
}

// Whether the line's colour is within `rows` pixels above or below (x, y).
bool LineNear(const QImage& image, QPointF at, const QColor& line, int rows = 2) {
  const int x = static_cast<int>(std::lround(at.x()));
  const int y = static_cast<int>(std::lround(at.y()));
  for (int dy = -rows; dy <= rows; ++dy) {
    for (int dx = -1; dx <= 1; ++dx) {
      if (image.rect().contains(x + dx, y + dy) && IsLine(image.pixel(x + dx, y + dy), line)) {
        return true;
      }
    }
  }
  return false;
}

class ChartTest : public testing::Test {
 protected:
  QPointF At(std::int64_t time, double temperature) {
    return window.Chart()->mapToPosition(QPointF(static_cast<qreal>(time), temperature),
                                         window.Lines().front());
  }
  QColor Line() const { return window.palette().color(QPalette::Highlight); }

  TrendWindow window;
};

// Ten minutes at a sample a second, from 20 to 22 °C: the curve passes through the points of the
// ramp at chosen columns, and nowhere far from them.
TEST_F(ChartTest, ARampIsDrawnThroughItsPoints) {
  for (int i = 0; i < 600; ++i) {
    window.AddSample(kStart + i * 1000LL, 20.0 + 2.0 * i / 599.0);
  }
  window.SetSpan(kTenMinutes);
  const QImage image = window.Render(kPicture);
  ASSERT_EQ(image.size(), kPicture);
  for (const int i : {150, 300, 450}) {
    const double temperature = 20.0 + 2.0 * i / 599.0;
    const QPointF point = At(kStart + i * 1000LL, temperature);
    EXPECT_TRUE(LineNear(image, point, Line()))
        << "sample " << i << " at " << point.x() << "," << point.y();
    EXPECT_FALSE(LineNear(image, At(kStart + i * 1000LL, temperature + 0.4), Line()))
        << "sample " << i << ": the line is where a higher temperature would be";
  }
  EXPECT_EQ(window.FiguresText(),
            QString::fromUtf8("latest 22.00 °C   least 20.00 °C   greatest 22.00 °C"));
}

// A day at a sample a second between 20 and 22 °C: 86,400 samples on 800 pixels are a band that
// fills each column from 20 to 22.
TEST_F(ChartTest, ManySamplesOnFewPixelsAreABand) {
  for (int i = 0; i < 86'400; ++i) {
    window.AddSample(kStart + i * 1000LL, i % 2 == 0 ? 20.0 : 22.0);
  }
  window.SetSpan(kOneDay);
  const QImage image = window.Render(kPicture);
  for (const std::int64_t hour : {3, 12, 20}) {
    for (const double temperature : {20.5, 21.0, 21.5}) {
      EXPECT_TRUE(LineNear(image, At(kStart + hour * 3'600'000, temperature), Line(), 0))
          << "hour " << hour << ", " << temperature << " °C";
    }
  }
}

// Five minutes, a pause of five, five minutes more, all at 21 °C: the pause's columns stay empty,
// where a line joining the stretches would run at 21 °C.
TEST_F(ChartTest, APauseInTheReadingsLeavesAGapOpen) {
  for (int i = 0; i < 300; ++i) {
    window.AddSample(kStart + i * 1000LL, 21.0);
    window.AddSample(kStart + 600'000 + i * 1000LL, 21.0 + (i == 0 ? 0.5 : 0.0));
  }
  window.SetSpan(kAllSpan);
  const QImage image = window.Render(kPicture);
  EXPECT_TRUE(LineNear(image, At(kStart + 150'000, 21.0), Line()));
  EXPECT_TRUE(LineNear(image, At(kStart + 750'000, 21.0), Line()));
  for (const std::int64_t second : {360, 450, 540}) {
    EXPECT_FALSE(LineNear(image, At(kStart + second * 1000, 21.0), Line(), 4))
        << "drawn across the pause at " << second << " s";
  }
}

TEST_F(ChartTest, TheSpanButtonsChooseWhatIsShown) {
  for (int i = 0; i <= 2 * 86'400; i += 60) {
    window.AddSample(kStart + i * 1000LL, 20.0 + (i % 3600) / 3600.0);
  }
  const auto shown = [this] {
    const auto* axis = qobject_cast<QValueAxis*>(window.Chart()->axes(Qt::Horizontal).front());
    return static_cast<std::int64_t>(axis->max() - axis->min());
  };
  window.tenMinutesButton->click();
  EXPECT_EQ(shown(), kTenMinutes);
  window.oneHourButton->click();
  EXPECT_EQ(shown(), kOneHour);
  EXPECT_TRUE(window.oneHourButton->isChecked());
  EXPECT_FALSE(window.tenMinutesButton->isChecked());
  window.oneDayButton->click();
  EXPECT_EQ(shown(), kOneDay);
  window.everythingButton->click();
  EXPECT_EQ(shown(), 2LL * kOneDay);
}

// `vintrel chart day.csv` on a record that ended yesterday: the window is given its span before it
// is shown, and no sample comes after. Once shown, the hour is drawn across the plot's width,
// not in its left-most column.
TEST_F(ChartTest, ARecordThatEndedYesterdayFillsTheShownWindowsSpan) {
  const std::int64_t end = QDateTime::currentMSecsSinceEpoch() - 86'400'000;
  for (int i = 0; i < 7'200; ++i) {
    window.AddSample(end - (7'199 - i) * 1000LL, 20.0 + 2.0 * i / 7'199.0);
  }
  window.SetSpan(kOneHour);
  window.show();
  QElapsedTimer waited;
  waited.start();
  while (waited.elapsed() < 300) {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  std::set<qreal> columns;
  for (const QLineSeries* line : window.Lines()) {
    for (const QPointF& point : line->points()) {
      columns.insert(point.x());
    }
  }
  ASSERT_FALSE(columns.empty());
  EXPECT_GT(columns.size(), 300u) << "an hour at a sample a second on a plot of "
                                  << window.Chart()->plotArea().width() << " px";
  EXPECT_LE(*columns.begin(), static_cast<qreal>(end - kOneHour + 60'000));
  EXPECT_GE(*columns.rbegin(), static_cast<qreal>(end - 60'000));
}

// Ten minutes from 16.3 to 23.7 °C, starting at no round time: the value axis ticks at whole
// degrees (1, 2 or 5 times a power of ten), the time axis at whole minutes, every 2, on the
// window's picture as on the PNG (both come from Render).
TEST_F(ChartTest, TheAxesTickAtRoundValuesAndTimes) {
  const std::int64_t begin = kStart + 13'456;
  for (int i = 0; i < 600; ++i) {
    window.AddSample(begin + i * 1000LL, 16.3 + 7.4 * i / 599.0);
  }
  window.SetSpan(kTenMinutes);
  window.Render(kPicture);
  const auto* values = qobject_cast<QValueAxis*>(window.Chart()->axes(Qt::Vertical).front());
  ASSERT_NE(values, nullptr);
  EXPECT_EQ(values->tickType(), QValueAxis::TicksDynamic);
  EXPECT_DOUBLE_EQ(values->tickInterval(), 1.0);
  EXPECT_DOUBLE_EQ(values->tickAnchor(), 16.0);
  EXPECT_EQ(values->labelFormat(), "%.0f");
  auto* times = qobject_cast<QCategoryAxis*>(window.Chart()->axes(Qt::Horizontal).front());
  ASSERT_NE(times, nullptr) << "the time axis has no ticks of its own";
  const QStringList labels = times->categoriesLabels();
  ASSERT_GE(labels.size(), 4);
  for (const QString& label : labels) {
    const auto at = static_cast<std::int64_t>(times->endValue(label));
    EXPECT_EQ(at % 120'000, 0) << label.toStdString();
    EXPECT_EQ(label, QDateTime::fromMSecsSinceEpoch(at).toString("HH:mm"));
  }
}

// Adding samples only stores them; the drawing waits for the once-a-second redraw.
TEST_F(ChartTest, AddingASampleDoesNotRedrawAtOnce) {
  const std::uint64_t before = window.Redraws();
  for (int i = 0; i < 1000; ++i) {
    window.AddSample(kStart + i * 1000LL, 21.0);
  }
  EXPECT_EQ(window.Redraws(), before);
  EXPECT_EQ(window.Store().Size(), 1000u);
}

TEST_F(ChartTest, ADarkPaletteGivesADarkChart) {
  QPalette dark;
  dark.setColor(QPalette::Window, QColor(30, 30, 30));
  dark.setColor(QPalette::WindowText, QColor(220, 220, 220));
  dark.setColor(QPalette::Highlight, QColor(80, 160, 255));
  window.setPalette(dark);
  window.AddSample(kStart, 21.0);
  const QImage image = window.Render(kPicture);
  EXPECT_LT(QColor(image.pixel(5, 5)).lightness(), 64);
  window.setPalette(QPalette(QColor(240, 240, 240)));
  EXPECT_GT(QColor(window.Render(kPicture).pixel(5, 5)).lightness(), 192);
}

TEST_F(ChartTest, SavesThePictureAsAPng) {
  TemporaryDirectory directory;
  window.AddSample(kStart, 21.0);
  QString error;
  const QString path = QString::fromStdString(directory.Path() + "/trend.png");
  ASSERT_TRUE(window.SavePicture(path, error)) << error.toStdString();
  EXPECT_FALSE(QImage(path).isNull());
  EXPECT_FALSE(window.SavePicture("/nonexistent/vintrel/trend.png", error));
  EXPECT_EQ(error,
            "Cannot save the picture to /nonexistent/vintrel/trend.png: No such file or "
            "directory");
}

// A record that grows while it is shown, with a broken line in it: the new samples reach the
// chart at the next poll, and the broken line is counted where the user sees it.
TEST_F(ChartTest, FollowsARecordFileWhileItGrows) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  std::ofstream file(path);
  file << kCsvHeader << "\n"
       << FormatSample({kStart, "sim", 95'000.0, 21.0, 6.0}, RecordFormat::kCsv) << "not,a,line\n"
       << std::flush;
  RecordChart record(path, window);
  const Result<> first = record.Poll();
  ASSERT_TRUE(first.Ok()) << first.Message();
  EXPECT_EQ(window.Store().Size(), 1u);
  EXPECT_EQ(window.BrokenText(), "1 broken line skipped");
  file << FormatSample({kStart + 1000, "sim", 95'000.0, 21.5, 6.0}, RecordFormat::kCsv)
       << std::flush;
  const Result<> second = record.Poll();
  ASSERT_TRUE(second.Ok()) << second.Message();
  EXPECT_EQ(window.Store().Size(), 2u);
  EXPECT_EQ(window.Store().Newest().temperature, 21.5F);
}

// A record with the probe column reaches the chart whole: every sample of every probe and of
// none, each on its probe's line, and a line whose probe is no name counted where the user sees
// it.
TEST_F(ChartTest, ReadsARecordWithTheProbeColumn) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  std::ofstream(path) << kCsvProbeHeader << "\n"
                      << FormatSample({kStart, "sim", 95'000.0, 21.0, 6.0, "left"},
                                      RecordFormat::kCsv)
                      << FormatSample({kStart + 500, "sim:30", 95'000.0, 30.0, 6.0, "right"},
                                      RecordFormat::kCsv)
                      << FormatSample({kStart + 1000, "sim", 95'000.0, 21.5, 6.0},
                                      RecordFormat::kCsv, CsvLayout::kWithProbe)
                      << "2026-12-16T07:24:01.123Z,sim,95000.00,21.0000,6.00,bed\t2\n";
  RecordChart record(path, window);
  const Result<> read = record.Poll();
  ASSERT_TRUE(read.Ok()) << read.Message();
  ASSERT_EQ(window.ProbeCount(), 3u);
  std::size_t samples = 0;
  for (std::size_t probe = 0; probe < window.ProbeCount(); ++probe) {
    samples += window.Store(probe).Size();
  }
  EXPECT_EQ(samples, 3u);
  EXPECT_EQ(window.ProbeName(2), "");
  EXPECT_EQ(window.Store(2).Newest().temperature, 21.5F);
  EXPECT_EQ(window.BrokenText(), "1 broken line skipped");
}

// ---- A record of several probes: one line a probe ----

// A CSV record in the probe layout: for each second, one sample of each probe, probe i at
// 20 + i °C plus a ramp of a tenth of a degree a minute.
std::string ProbesRecord(const std::vector<std::string>& probes, int seconds) {
  std::string text = std::string(kCsvProbeHeader) + "\n";
  for (int s = 0; s < seconds; ++s) {
    for (std::size_t i = 0; i < probes.size(); ++i) {
      text += FormatSample({kStart + s * 1000LL, "sim", 95'000.0,
                            20.0 + static_cast<double>(i) + s / 600.0, 6.0, probes[i]},
                           RecordFormat::kCsv);
    }
  }
  return text;
}

std::vector<QString> LegendNames(const QChart* chart) {
  std::vector<QString> names;
  if (chart->legend()->isVisible()) {
    for (const QLegendMarker* marker : chart->legend()->markers()) {
      if (marker->isVisible()) {
        names.push_back(marker->label());
      }
    }
  }
  return names;
}

struct ProbesRow {
  const char* name;
  std::vector<std::string> inRecord;
  std::vector<std::string> asked;  // --probe
  std::vector<std::string> drawn;  // the lines, in order
};
std::ostream& operator<<(std::ostream& os, const ProbesRow& row) {
  return os << row.name;
}

class ChartProbes : public testing::TestWithParam<ProbesRow> {
 protected:
  TrendWindow window;
};

// Each drawn probe has its own store, lines in a colour of its own (the first in the highlight
// colour, as a chart of one probe), an entry in the legend when there are several, and figures
// of its own; a probe not asked for is not read into the chart at all.
TEST_P(ChartProbes, DrawsOneLineAProbeInItsOwnColourNamedInTheLegend) {
  const ProbesRow& row = GetParam();
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/probes.csv";
  std::ofstream(path) << ProbesRecord(row.inRecord, 600);
  RecordChart record(path, window, row.asked);
  const Result<> read = record.Poll();
  ASSERT_TRUE(read.Ok()) << read.Message();
  EXPECT_TRUE(record.MissingProbes().empty());
  EXPECT_EQ(window.MissingText(), "");
  window.SetSpan(kTenMinutes);
  static_cast<void>(window.Render(kPicture));

  ASSERT_EQ(window.ProbeCount(), row.drawn.size());
  std::set<QRgb> colours;
  std::vector<QString> names;
  QStringList figures;
  for (std::size_t p = 0; p < row.drawn.size(); ++p) {
    SCOPED_TRACE(row.drawn[p]);
    EXPECT_EQ(window.ProbeName(p), row.drawn[p]);
    EXPECT_EQ(window.Store(p).Size(), 600u);
    ASSERT_FALSE(window.ProbeLines(p).empty());
    EXPECT_EQ(window.ProbeLines(p).front()->pen().color(), window.ProbeColour(p));
    EXPECT_FALSE(window.ProbeLines(p).front()->points().isEmpty());
    colours.insert(window.ProbeColour(p).rgb());
    names.push_back(QString::fromStdString(row.drawn[p]));
    const double base = 20.0 + static_cast<double>(std::ranges::find(row.inRecord, row.drawn[p]) -
                                                   row.inRecord.begin());
    const TrendFigures& own = window.Figures(p);
    ASSERT_TRUE(own.found);
    EXPECT_NEAR(own.least, base, 1e-3);
    EXPECT_NEAR(own.greatest, base + 599 / 600.0, 1e-3);
    EXPECT_NEAR(own.latest, base + 599 / 600.0, 1e-3);
    figures.append(QString::fromStdString(row.drawn[p]) + ": latest " +
                   QString::number(base + 599 / 600.0, 'f', 2) + " °C   least " +
                   QString::number(base, 'f', 2) + " °C   greatest " +
                   QString::number(base + 599 / 600.0, 'f', 2) + " °C");
  }
  EXPECT_EQ(colours.size(), row.drawn.size());
  EXPECT_EQ(window.ProbeColour(0), window.palette().color(QPalette::Highlight));
  if (row.drawn.size() > 1) {
    EXPECT_EQ(LegendNames(window.Chart()), names);
    EXPECT_EQ(window.FiguresText(), figures.join("\n"));
  } else {
    EXPECT_TRUE(LegendNames(window.Chart()).empty());
    EXPECT_EQ(window.FiguresText(), figures.front().mid(figures.front().indexOf(": ") + 2));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChartProbes,
    testing::Values(
        ProbesRow{"TwoProbes", {"left", "right"}, {}, {"left", "right"}},
        ProbesRow{
            "ThreeProbes", {"kitchen", "attic", "cellar"}, {}, {"kitchen", "attic", "cellar"}},
        ProbesRow{"OneOfThreeAsked", {"kitchen", "attic", "cellar"}, {"attic"}, {"attic"}},
        ProbesRow{"TwoOfThreeAsked",
                  {"kitchen", "attic", "cellar"},
                  {"cellar", "kitchen"},
                  {"kitchen", "cellar"}},
        ProbesRow{"OneProbeNamed", {"only"}, {}, {"only"}}),
    [](const testing::TestParamInfo<ProbesRow>& param) { return std::string(param.param.name); });

// A record without the probe column is one unnamed probe: no legend, today's figures.
TEST_F(ChartTest, ARecordWithoutProbesIsOneLineWithoutALegend) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  std::ofstream(path) << kCsvHeader << "\n"
                      << FormatSample({kStart, "sim", 95'000.0, 21.0, 6.0}, RecordFormat::kCsv)
                      << FormatSample({kStart + 1000, "sim", 95'000.0, 21.5, 6.0},
                                      RecordFormat::kCsv);
  RecordChart record(path, window);
  ASSERT_TRUE(record.Poll().Ok());
  static_cast<void>(window.Render(kPicture));
  ASSERT_EQ(window.ProbeCount(), 1u);
  EXPECT_EQ(window.ProbeName(0), "");
  EXPECT_FALSE(window.Chart()->legend()->isVisible());
  EXPECT_EQ(window.FiguresText(), "latest 21.50 °C   least 21.00 °C   greatest 21.50 °C");
  for (const QLineSeries* line : window.Lines()) {
    EXPECT_EQ(line->pen().color(), Line());
  }
}

// An asked-for probe that a followed record does not hold yet is said in the window, and the
// notice goes once the record names it.
TEST_F(ChartTest, AnAskedForProbeNotInTheRecordIsSaidUntilItComes) {
  TemporaryDirectory directory;
  const std::string path = directory.Path() + "/probes.csv";
  std::ofstream file(path);
  file << ProbesRecord({"kitchen"}, 5) << std::flush;
  RecordChart record(path, window, {"kitchen", "attic"});
  ASSERT_TRUE(record.Poll().Ok());
  EXPECT_EQ(record.MissingProbes(), std::vector<std::string>{"attic"});
  EXPECT_EQ(window.MissingText(), "no readings of the probe attic yet");
  EXPECT_EQ(window.ProbeCount(), 1u);
  file << FormatSample({kStart + 6000, "sim", 95'000.0, 25.0, 6.0, "attic"}, RecordFormat::kCsv)
       << std::flush;
  ASSERT_TRUE(record.Poll().Ok());
  EXPECT_TRUE(record.MissingProbes().empty());
  EXPECT_EQ(window.MissingText(), "");
  ASSERT_EQ(window.ProbeCount(), 2u);
  EXPECT_EQ(window.ProbeName(1), "attic");
}

// ---- The program: vintrel chart FILE --png OUT, with no display ----

struct Outcome {
  int status = -1;
  std::string err;
};

// A limit on the size of the files the child writes (-1: none), as a full disk would stop it.
struct ChildSetting {
  long fileSizeLimit = -1;
};

// Runs `vintrel chart ARGUMENTS`; a child that is still running after 30 s is killed (status
// 128 + SIGKILL), so a hang fails the test instead of holding it.
Outcome Chart(const std::vector<std::string>& arguments, ChildSetting setting = {}) {
  ChildOptions options;
  options.out = ChildOptions::Stream::kInherit;
  options.unsetVariables = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
  if (setting.fileSizeLimit >= 0) {
    const rlimit limit{static_cast<rlim_t>(setting.fileSizeLimit),
                       static_cast<rlim_t>(setting.fileSizeLimit)};
    options.inChild = [limit] {
      signal(SIGXFSZ, SIG_IGN);
      return setrlimit(RLIMIT_FSIZE, &limit) == 0;
    };
  }
  std::vector<std::string> words{"chart"};
  words.insert(words.end(), arguments.begin(), arguments.end());
  const ChildOutcome run = RunChild(VINTREL_BINARY, words, options, std::chrono::seconds(30));
  return {run.ExitCode(), run.err};
}

std::string RecordText(int count) {
  std::string text = std::string(kCsvHeader) + "\n";
  for (int i = 0; i < count; ++i) {
    text += FormatSample({kStart + i * 1000LL, "sim:21,steady", 95'000.0, 21.0 + i / 120.0, 6.0},
                         RecordFormat::kCsv);
  }
  return text;
}

std::string WriteRecord(const std::string& path, int count) {
  std::ofstream(path, std::ios::binary) << RecordText(count);
  return path;
}

TEST(ChartProgram, DrawsAPngOfTheAskedSizeWithoutADisplay) {
  TemporaryDirectory directory;
  const std::string record = directory.Path() + "/readings.csv";
  std::ofstream file(record);
  file << kCsvHeader << "\n";
  for (int i = 0; i < 120; ++i) {
    file << FormatSample({kStart + i * 1000LL, "sim", 95'000.0, 21.0 + i / 120.0, 6.0},
                         RecordFormat::kCsv);
  }
  file.close();
  const std::string picture = directory.Path() + "/trend.png";
  const Outcome drawn = Chart({record, "--span", "10m", "--png", picture, "--size", "640x360"});
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  const QImage image(QString::fromStdString(picture));
  ASSERT_FALSE(image.isNull());
  EXPECT_EQ(image.size(), QSize(640, 360));

  const Outcome missing = Chart({directory.Path() + "/none.csv", "--png", picture});
  EXPECT_EQ(missing.status, 2);
  EXPECT_NE(missing.err.find("vintrel: cannot read the record"), std::string::npos) << missing.err;
  const std::string notes = directory.Path() + "/notes.txt";
  std::ofstream(notes) << "shopping list\n";
  const Outcome other = Chart({notes, "--png", picture});
  EXPECT_EQ(other.status, 2);
  EXPECT_NE(other.err.find("is not a record of readings"), std::string::npos) << other.err;
}

// --probe with --png: a name the record does not hold ends the program with exit 2 and no picture,
// naming what the record holds; a name that is no probe's name is refused as a usage error.
TEST(ChartProgram, AProbeTheRecordDoesNotHoldEndsThePictureWithExitTwo) {
  TemporaryDirectory directory;
  const std::string probes = directory.Path() + "/probes.csv";
  std::ofstream(probes) << ProbesRecord({"kitchen", "attic"}, 30);
  const std::string old = WriteRecord(directory.Path() + "/old.csv", 30);
  const std::string picture = directory.Path() + "/trend.png";

  const Outcome picked =
      Chart({probes, "--probe", "attic", "--probe", "kitchen", "--png", picture});
  EXPECT_EQ(picked.status, 0) << picked.err;
  EXPECT_FALSE(QImage(QString::fromStdString(picture)).isNull());
  std::filesystem::remove(picture);

  const struct {
    std::vector<std::string> arguments;
    const char* said;
  } refused[] = {
      {{probes, "--probe", "cellar", "--png", picture}, "vintrel: the record " /* path */},
      {{probes, "--probe", "kitchen", "--probe", "cellar", "--png", picture},
       "holds no probe cellar; it holds kitchen, attic"},
      {{old, "--probe", "kitchen", "--png", picture},
       "holds no probe kitchen; its samples carry no probe's name: leave out --probe"},
      {{probes, "--probe", " two words", "--png", picture}, "is not a probe's name"},
      {{WriteRecord(directory.Path() + "/new.csv", 0), "--probe", "attic", "--png", picture},
       "holds no probe attic; it holds no samples yet"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.arguments[2]);
    const Outcome outcome = Chart(row.arguments);
    EXPECT_EQ(outcome.status, 2) << outcome.err;
    EXPECT_NE(outcome.err.find(row.said), std::string::npos) << outcome.err;
    EXPECT_NE(access(picture.c_str(), F_OK), 0) << "a picture was written";
  }
}

// ---- What the program reads: files that are no record, streams, a record with a BOM ----

// An input the chart is given, made in `directory`; its path is returned.
struct InputRow {
  const char* name;
  std::string (*make)(const std::string& directory);
  int status;
  const char* said;  // a part of what the program says on the standard error ("" for nothing)
};
std::ostream& operator<<(std::ostream& os, const InputRow& row) {
  return os << row.name;
}

class ChartInputs : public testing::TestWithParam<InputRow> {};

TEST_P(ChartInputs, AreDrawnOrRefusedWithAReasonAndNeverAbort) {
  TemporaryDirectory directory;
  const std::string input = GetParam().make(directory.Path());
  const std::string picture = directory.Path() + "/trend.png";
  const Outcome outcome = Chart({input, "--png", picture});
  EXPECT_EQ(outcome.status, GetParam().status) << outcome.err;
  EXPECT_NE(outcome.err.find(GetParam().said), std::string::npos) << outcome.err;
  if (GetParam().status == 0) {
    EXPECT_EQ(outcome.err.find("vintrel: "), std::string::npos) << outcome.err;
    EXPECT_FALSE(QImage(QString::fromStdString(picture)).isNull());
  } else {
    EXPECT_NE(outcome.err.find("vintrel: "), std::string::npos) << outcome.err;
    EXPECT_NE(access(picture.c_str(), F_OK), 0) << "a picture of no record was written";
  }
}

std::string Bytes(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, ChartInputs,
    testing::Values(
        InputRow{"Directory", [](const std::string& d) { return d; }, 2, "is a directory"},
        InputRow{"DevNull", [](const std::string&) { return std::string("/dev/null"); }, 2,
                 "is a device"},
        InputRow{"EmptyFile", [](const std::string& d) { return Bytes(d + "/empty.csv", ""); }, 2,
                 "is empty"},
        InputRow{
            "Nuls",
            [](const std::string& d) { return Bytes(d + "/nuls.csv", std::string(8192, '\0')); }, 2,
            "is not a record of readings"},
        InputRow{"ProcUptime", [](const std::string&) { return std::string("/proc/uptime"); }, 2,
                 "is not a record of readings"},
        InputRow{"ProcMaps", [](const std::string&) { return std::string("/proc/self/maps"); }, 2,
                 "is not a record of readings"},
        InputRow{"FifoWithoutWriter",
                 [](const std::string& d) {
                   const std::string path = d + "/fifo";
                   mkfifo(path.c_str(), 0600);
                   return path;
                 },
                 2, "is empty"},
        InputRow{"HeaderOnly", [](const std::string& d) { return WriteRecord(d + "/new.csv", 0); },
                 0, ""},
        InputRow{"Utf8Bom",
                 [](const std::string& d) {
                   return Bytes(d + "/bom.csv", "\xEF\xBB\xBF" + RecordText(20));
                 },
                 0, ""},
        InputRow{"BomAndCrLf",
                 [](const std::string& d) {
                   std::string text = "\xEF\xBB\xBF" + RecordText(20);
                   for (std::size_t at = text.find('\n'); at != std::string::npos;
                        at = text.find('\n', at + 2)) {
                     text.insert(at, "\r");
                   }
                   return Bytes(d + "/crlf.csv", text);
                 },
                 0, ""},
        InputRow{"ProbeColumn",
                 [](const std::string& d) {
                   std::string text = std::string(kCsvProbeHeader) + "\n";
                   for (int i = 0; i < 20; ++i) {
                     text += FormatSample({kStart + i * 1000LL, "sim", 95'000.0, 21.0 + i / 120.0,
                                           6.0, i % 2 == 0 ? "left" : "right"},
                                          RecordFormat::kCsv);
                   }
                   return Bytes(d + "/probes.csv", text);
                 },
                 0, ""},
        InputRow{"LongLineBeforeTheHeader",
                 [](const std::string& d) {
                   return Bytes(d + "/long.csv", std::string(1 << 20, 'x') + "\n" + RecordText(5));
                 },
                 2, "is not a record of readings"}),
    [](const testing::TestParamInfo<InputRow>& param) { return std::string(param.param.name); });

// `vintrel chart <(head -100 rec.csv)`: a pipe, read to its end as it comes, in pieces. The
// writer is a process of its own, so a reader that gives up ends it (SIGPIPE) instead of leaving
// it blocked.
TEST(ChartProgram, ReadsAPipeToItsEnd) {
  TemporaryDirectory directory;
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const std::string text = RecordText(5'000);  // far more than a pipe holds at once
  const pid_t writer = fork();
  if (writer == 0) {
    close(ends[0]);
    for (std::size_t at = 0; at < text.size();) {
      const ssize_t done =
          write(ends[1], text.data() + at, std::min<std::size_t>(4000, text.size() - at));
      if (done <= 0) {
        _exit(1);
      }
      at += static_cast<std::size_t>(done);
    }
    _exit(0);
  }
  close(ends[1]);
  const std::string picture = directory.Path() + "/trend.png";
  const Outcome drawn =
      Chart({"/dev/fd/" + std::to_string(ends[0]), "--span", "all", "--png", picture});
  close(ends[0]);
  int status = 0;
  waitpid(writer, &status, 0);
  EXPECT_EQ(drawn.status, 0) << drawn.err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the pipe was not read to its end";
  EXPECT_FALSE(QImage(QString::fromStdString(picture)).isNull());
}

// A picture that cannot be written whole fails the program, and the picture that was there
// before stays as it was: the file system full (here: a limit on the file's size), a place where
// no file can be made.
TEST(ChartProgram, AFailedPictureWriteExitsOneAndKeepsTheOldPicture) {
  TemporaryDirectory directory;
  const std::string record = WriteRecord(directory.Path() + "/readings.csv", 120);
  const std::string picture = directory.Path() + "/trend.png";
  ASSERT_EQ(Chart({record, "--png", picture}).status, 0);
  std::ifstream before(picture, std::ios::binary);
  const std::string old(std::istreambuf_iterator<char>(before), {});
  ASSERT_GT(old.size(), 2000u);

  const Outcome full =
      Chart({record, "--span", "all", "--png", picture, "--size", "1600x900"}, {2000});
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_NE(full.err.find("vintrel: cannot write the picture " + picture), std::string::npos)
      << full.err;
  std::ifstream after(picture, std::ios::binary);
  EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(after), {}) == old)
      << "the old picture was changed";
  for (const auto& entry : std::filesystem::directory_iterator(directory.Path())) {
    EXPECT_TRUE(entry.path().filename() == "trend.png" || entry.path().filename() == "readings.csv")
        << "left behind: " << entry.path();
  }

  const Outcome proc = Chart({record, "--png", "/proc/version"});
  EXPECT_EQ(proc.status, 1) << proc.err;
  EXPECT_NE(proc.err.find("vintrel: cannot write the picture /proc/version"), std::string::npos)
      << proc.err;
}

}  // namespace
