// The trend window on Qt's offscreen platform: charts of synthetic samples drawn into images of a
// known size and checked pixel by pixel (a ramp's row at chosen columns, a band where samples
// outnumber the pixels, a gap left open), its spans and figures, a record file followed while it
// grows, and the real program drawing a PNG without a display.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDateTime>
#include <QImage>
#include <QPalette>
#include <cmath>
#include <fstream>

#include "chart/RecordChart.h"
#include "chart/TrendWindow.h"
#include "record/RecordSample.h"
#include "tests/PtyFixture.h"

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
    const auto* axis = static_cast<QDateTimeAxis*>(window.Chart()->axes(Qt::Horizontal).front());
    return axis->max().toMSecsSinceEpoch() - axis->min().toMSecsSinceEpoch();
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
  TempDirectory directory;
  window.AddSample(kStart, 21.0);
  QString error;
  const QString path = QString::fromStdString(directory.Path() + "/trend.png");
  ASSERT_TRUE(window.SavePicture(path, error)) << error.toStdString();
  EXPECT_FALSE(QImage(path).isNull());
  EXPECT_FALSE(window.SavePicture("/nonexistent/vintrel/trend.png", error));
  EXPECT_EQ(error, "Cannot save the picture to /nonexistent/vintrel/trend.png");
}

// A record that grows while it is shown, with a broken line in it: the new samples reach the
// chart at the next poll, and the broken line is counted where the user sees it.
TEST_F(ChartTest, FollowsARecordFileWhileItGrows) {
  TempDirectory directory;
  const std::string path = directory.Path() + "/readings.csv";
  std::ofstream file(path);
  file << kCsvHeader << "\n"
       << FormatSample({kStart, "sim", 95'000.0, 21.0, 6.0}, RecordFormat::kCsv) << "not,a,line\n"
       << std::flush;
  RecordChart record(path, window);
  std::string error;
  ASSERT_TRUE(record.Poll(error)) << error;
  EXPECT_EQ(window.Store().Size(), 1u);
  EXPECT_EQ(window.BrokenText(), "1 broken line skipped");
  file << FormatSample({kStart + 1000, "sim", 95'000.0, 21.5, 6.0}, RecordFormat::kCsv)
       << std::flush;
  ASSERT_TRUE(record.Poll(error)) << error;
  EXPECT_EQ(window.Store().Size(), 2u);
  EXPECT_EQ(window.Store().Newest().temperature, 21.5F);
}

// ---- The program: vintrel chart FILE --png OUT, with no display ----

struct Outcome {
  int status = -1;
  std::string err;
};

Outcome Chart(const std::vector<std::string>& arguments) {
  std::string errPath = "/tmp/vintrel-chart-test-err-" + std::to_string(getpid());
  const pid_t child = fork();
  if (child == 0) {
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    unsetenv("QT_QPA_PLATFORM");
    freopen(errPath.c_str(), "w", stderr);
    std::vector<char*> argv{const_cast<char*>(VINTREL_BINARY), const_cast<char*>("chart")};
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(VINTREL_BINARY, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(child, &status, 0);
  Outcome outcome;
  outcome.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  std::ifstream in(errPath);
  outcome.err.assign(std::istreambuf_iterator<char>(in), {});
  std::remove(errPath.c_str());
  return outcome;
}

TEST(ChartProgram, DrawsAPngOfTheAskedSizeWithoutADisplay) {
  TempDirectory directory;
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

}  // namespace
