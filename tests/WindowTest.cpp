// The window on Qt's offscreen platform: the stored layout, the handlers behind the buttons, the
// error box and the log. Probes are simulated or scripted; the 500 ms rest is skipped, and clicks
// that a user would make during a wait or a rest are posted so that the loop's own pumps deliver
// them. The error box is replaced by a recorder unless a test needs the real one.
#include <gtest/gtest.h>
#include <locale.h>
#include <signal.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QMessageBox>
#include <QScrollBar>
#include <QTimer>
#include <cerrno>
#include <clocale>
#include <cmath>
#include <deque>
#include <map>
#include <ostream>
#include <regex>
#include <set>

#include "chart/TrendSink.h"
#include "chart/TrendWindow.h"
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "platform/SimulatedProbe.h"
#include "rtl/NumberText.h"
#include "rtl/RegionalSettings.h"
#include "sink/RecordSink.h"
#include "tests/ShownReadings.h"
#include "testsupport/ScriptedProbe.h"
#include "window/StopSignalClose.h"
#include "window/temperature.h"

namespace {

struct Box {
  std::string title;
  std::string text;
};

// A window whose COM1 and COM2 devices are made by the test.
class WindowTest : public testing::Test {
 protected:
  void SetUp() override {
    SetDecimalSeparator(".");
    ClockMHz = 500.0;
    SetErrorBoxPresenter([this](const std::string& title, const std::string& text) {
      boxes.push_back({title, text});
    });
  }
  void TearDown() override {
    SetErrorBoxPresenter({});
    ClockMHz = 500.0;
  }

  // `devices` maps a device name to how it is made; anything else opens for real.
  void MakeForm(PortNames names = {"scripted:1", "scripted:2"}) {
    CycleTiming timing = SystemCycleTiming();
    timing.sleep = [this](unsigned milliseconds) {
      rests.push_back(milliseconds);
      if (onRest) {
        onRest();
      }
    };
    if (stamps) {
      timing.stamp = stamps;
      timing.mark = marks;
      timing.steadyNanoseconds = steadyClock;
    }
    form = std::make_unique<TForm1>(
        std::move(names),
        [this](const std::string& device) -> DeviceOpenResult {
          opens.push_back({device, pauseClock});
          if (int& refused = refusals[device]; refused > 0) {
            --refused;
            return {nullptr, ENOENT};
          }
          if (device == "sim") {
            SimulatedProbeSettings steady;
            steady.driftAmplitude = 0.0;
            steady.noise = 0.0;
            return SimulatedProbe::Open("sim-window-test", steady);
          }
          if (const auto it = scripts.find(device); it != scripts.end()) {
            ProbeScript script = it->second;
            if (std::deque<ProbeScript>& next = nextScripts[device]; !next.empty()) {
              script = next.front();
              next.pop_front();
            }
            records[device] = std::make_shared<ProbeRecord>();
            return {std::make_unique<ScriptedProbe>(script, records[device]), 0};
          }
          return OpenProbeDevice(device);
        },
        std::move(timing));
  }

  // Lost ports are opened again, with pauses on `pauseClock`, which only the naps move. After
  // MakeForm. A loop still pausing after a day on that clock is ended as a Stop would end it.
  void Reconnect() {
    form->ReconnectLostPort({[this] { return pauseClock; },
                             [this](unsigned milliseconds) {
                               naps.push_back(milliseconds);
                               napCaptions.insert(form->Button7->text().toStdString());
                               pauseClock += std::int64_t{milliseconds} * 1'000'000;
                               if (pauseClock > 86'400LL * 1'000'000'000) {
                                 ADD_FAILURE() << "the pauses went on for a day";
                                 form->SetRunState(kStoppedCaption);
                               }
                               if (onNap) {
                                 onNap();
                               }
                             }});
  }

  // Posts a click: the next pump inside the running loop delivers it.
  static void PostClick(QPushButton* button, int afterMs = 0) {
    QTimer::singleShot(afterMs, button, &QPushButton::click);
  }
  // Injected stamps 96 ms apart at 500 counts a µs, each mark the stamp due next and the steady
  // clock beside them, so that nothing but the stamps enters a cycle's bound and the machine's
  // pauses cannot make a cycle be measured again. Before MakeForm.
  void InjectCharges() {
    stamps = [this] {
      const std::uint64_t stamp = nextStamp_;
      nextStamp_ += 500ULL * 96'000;
      return stamp;
    };
    marks = [this] { return nextStamp_; };
    steadyClock = [this] { return static_cast<std::int64_t>(nextStamp_ * 2); };
  }

  // Stops the loop from its rest after `cycles` cycles, as a click on Stop would.
  void StopAfterCycles(std::size_t cycles) {
    onRest = [this, cycles] {
      if (rests.size() == cycles) {
        PostClick(form->Button7);
      }
    };
  }

  std::unique_ptr<TForm1> form;
  std::vector<Box> boxes;
  std::vector<unsigned> rests;
  std::function<void()> onRest;
  // With `marks` and `steadyClock`, which must read the same counter and a clock beside it.
  std::function<std::uint64_t()> stamps;
  std::function<std::uint64_t()> marks;
  std::function<std::int64_t()> steadyClock;
  std::map<std::string, ProbeScript> scripts;
  std::map<std::string, std::shared_ptr<ProbeRecord>> records;
  std::map<std::string, int> refusals;  // opens of a device that fail (ENOENT) before one works
  // For a device of `scripts`: each open takes the next of these first.
  std::map<std::string, std::deque<ProbeScript>> nextScripts;
  std::vector<std::pair<std::string, std::int64_t>> opens;  // device, pauseClock at the open
  // The reopen's clock (Reconnect) and its naps, with the captions of Start seen at them.
  std::int64_t pauseClock = 0;
  std::vector<unsigned> naps;
  std::set<std::string> napCaptions;
  std::function<void()> onNap;

 private:
  std::uint64_t nextStamp_ = 1'000'000;
};

// ---- The stored layout ----

}  // namespace
// Readable geometry in failures.
void PrintTo(const QRect& rect, std::ostream* os) {
  *os << rect.x() << "," << rect.y() << " " << rect.width() << "x" << rect.height();
}
namespace {

struct ControlRow {
  const char* name;
  const char* kind;
  const char* parent;
  int left, top, width, height;
  const char* caption;
  int pixelSize;
};
std::ostream& operator<<(std::ostream& os, const ControlRow& row) {
  return os << row.name;
}

class Layout : public WindowTest, public testing::WithParamInterface<ControlRow> {};

QString CaptionOf(QWidget* widget) {
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    return label->text();
  }
  if (auto* button = qobject_cast<QPushButton*>(widget)) {
    return button->text();
  }
  if (auto* edit = qobject_cast<QLineEdit*>(widget)) {
    return edit->text();
  }
  if (auto* group = qobject_cast<QGroupBox*>(widget)) {
    return group->title();
  }
  if (auto* memo = qobject_cast<QPlainTextEdit*>(widget)) {
    return memo->toPlainText();
  }
  return {};
}

TEST_P(Layout, ControlStandsWhereTheStoredLayoutPutsIt) {
  const ControlRow& row = GetParam();
  MakeForm();
  form->ensurePolished();
  auto* widget = form->findChild<QWidget*>(row.name);
  ASSERT_NE(widget, nullptr);
  widget->ensurePolished();
  EXPECT_STREQ(widget->metaObject()->className(), row.kind);
  EXPECT_EQ(widget->parentWidget()->objectName().toStdString(), row.parent);
  if (auto* label = qobject_cast<QLabel*>(widget)) {
    // A label sizes itself to its caption: it keeps its stored place and height, and its stored
    // width unless the installed face needs more to show the whole caption.
    const int needed = label->fontMetrics().horizontalAdvance(label->text());
    EXPECT_EQ(widget->geometry(),
              QRect(row.left, row.top, std::max(row.width, needed), row.height));
  } else {
    EXPECT_EQ(widget->geometry(), QRect(row.left, row.top, row.width, row.height));
  }
  EXPECT_EQ(CaptionOf(widget).toStdString(), row.caption);
  EXPECT_EQ(widget->font().pixelSize(), row.pixelSize);
  EXPECT_EQ(widget->font().family().toStdString(), "MS Sans Serif");
}

INSTANTIATE_TEST_SUITE_P(
    Controls, Layout,
    testing::Values(ControlRow{"Label2", "QLabel", "Form1", 160, 40, 31, 13, "Speed", 11},
                    ControlRow{"Label5", "QLabel", "Form1", 192, 96, 16, 13, "A =", 11},
                    ControlRow{"Label6", "QLabel", "Form1", 192, 128, 16, 13, "B =", 11},
                    ControlRow{"Button1", "QPushButton", "Form1", 48, 32, 75, 25, "Calibrate", 11},
                    ControlRow{"Button6", "QPushButton", "Form1", 48, 96, 75, 25, "Open COM2", 11},
                    ControlRow{"Button7", "QPushButton", "Form1", 48, 128, 75, 25, "Start", 11},
                    ControlRow{"GroupBox1", "QGroupBox", "Form1", 48, 176, 233, 113, "Data", 11},
                    ControlRow{"tempLabel", "QLabel", "GroupBox1", 160, 65, 5, 24, "", 19},
                    ControlRow{"Label3", "QLabel", "GroupBox1", 160, 33, 5, 24, "", 19},
                    ControlRow{"Label1", "QLabel", "GroupBox1", 16, 33, 78, 24, "Time [us]", 19},
                    ControlRow{"Label4", "QLabel", "GroupBox1", 16, 65, 84, 24, "Temp [°C]", 19},
                    ControlRow{"Button2", "QPushButton", "Form1", 295, 32, 75, 25, "Log", 11},
                    ControlRow{"Memo1", "QPlainTextEdit", "Form1", 295, 64, 75, 225, "", 11},
                    ControlRow{"Button3", "QPushButton", "Form1", 48, 64, 75, 25, "Open COM1", 11},
                    ControlRow{"Edit1", "QLineEdit", "Form1", 216, 96, 41, 21, "2707", 11},
                    ControlRow{"Edit2", "QLineEdit", "Form1", 216, 128, 41, 21, "-215", 11}),
    [](const testing::TestParamInfo<ControlRow>& row) { return std::string(row.param.name); });

TEST_F(WindowTest, TheWindowItsTabOrderAndItsStartingState) {
  MakeForm();
  EXPECT_EQ(form->objectName(), "Form1");
  EXPECT_EQ(form->windowTitle(), "Vintrel");
  EXPECT_EQ(form->pos(), QPoint(199, 182));
  EXPECT_EQ(form->size(), QSize(405, 308));

  std::vector<std::string> order;
  const std::vector<std::string> stops = {"Button1", "Button6", "Button7", "GroupBox1", "Button2",
                                          "Memo1",   "Button3", "Edit1",   "Edit2"};
  QWidget* widget = form->Button1;
  for (std::size_t i = 0; i < 64 && order.size() < stops.size(); ++i) {
    const std::string name = widget->objectName().toStdString();
    if (std::find(stops.begin(), stops.end(), name) != stops.end() &&
        std::find(order.begin(), order.end(), name) == order.end()) {
      order.push_back(name);
    }
    widget = widget->nextInFocusChain();
  }
  EXPECT_EQ(order, stops);

  EXPECT_EQ(form->PortHandle, 0u);
  EXPECT_EQ(form->LastTemp, 0.0);
  EXPECT_EQ(form->StartStamp, 0u);
  EXPECT_EQ(form->StopStamp, 0u);
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_EQ(form->Timer2->interval(), 1000);
  EXPECT_EQ(form->Memo1->document()->blockCount(), 1);
  EXPECT_EQ(form->Memo1->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_EQ(form->Memo1->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOff);
  EXPECT_FALSE(form->Memo1->isReadOnly());
}

// ---- Measuring ----

double ShownNumber(QLabel* label) {
  return std::stod(label->text().toStdString());
}

// Before any calibration the counts are taken at 500 per µs; after it, every cycle the window
// shows is the probe's own temperature, however busy the machine is: a cycle the machine
// disturbed is measured again, not shown. The probe is steady, so its every charge lasts the
// same. Each run ends after enough shown cycles, or after 50 cycles as a way out.
TEST_F(WindowTest, MeasuresTheSimulatedProbeAfterCalibration) {
  MakeForm({"sim", "scripted:2"});
  form->Button3->click();
  ASSERT_TRUE(boxes.empty()) << boxes.front().text;

  struct Shown {
    double time;
    double temperature;
  };
  std::vector<Shown> shown;
  std::size_t wanted = 1;
  std::size_t cycles = 0;
  onRest = [&] {
    ++cycles;
    if (form->LastCycle.shown) {
      shown.push_back({ShownNumber(form->Label3), form->LastTemp});
    }
    if (shown.size() == wanted || cycles == 50) {
      PostClick(form->Button7);
    }
  };

  form->Button7->click();
  ASSERT_TRUE(boxes.empty()) << boxes.front().text;
  ASSERT_EQ(shown.size(), 1u) << "no cycle of 50 was shown";
  const Shown uncalibrated = shown.front();

  form->Button1->click();
  EXPECT_TRUE(
      std::regex_match(form->Label2->text().toStdString(), std::regex(R"(Clock: \d+\.\d\d MHz)")))
      << form->Label2->text().toStdString();
  const double rate = ClockMHz;
  const double charge = SimulatedChargeMicroseconds(21.0);
  EXPECT_NEAR(uncalibrated.time, charge * rate / 500.0, charge * rate / 500.0 * 0.01);

  shown.clear();
  cycles = 0;
  wanted = 5;
  form->Button7->click();
  ASSERT_TRUE(boxes.empty()) << boxes.front().text;
  EXPECT_EQ(shown.size(), 5u) << "fewer than 5 of 50 cycles were shown";
  for (const Shown& cycle : shown) {
    // A bound of 20 µs is 0.0043 °C at this charge time; the display rounds the time to 1 µs.
    EXPECT_NEAR(cycle.time, charge, 21.0);
    EXPECT_NEAR(cycle.temperature, 21.0, 0.005);
  }
  EXPECT_EQ(form->Button7->text(), "Start");
}

// ---- Every shown reading against the probe ----

// The real window, shown, with the log and the chart on, on a steady simulated probe: every
// reading it shows lies within its bound of the probe, and the bound is worth at most 0.01 °C at
// the probe's slope, or what an undisturbed cycle of the wait can do where that is more (at
// 150 °C and 300 °C; ShownReadings.h). At a short charge the log ticks and the chart redraws
// far more often than their once a second, so that a short run meets their work (and its
// repaints) inside many waits; at 300 °C (a 191.8 µs charge) that work is longer than the
// charge. A charge of a second meets them as often as they come.
struct ReadingRow {
  const char* name;
  double temperature;
  std::size_t shown;       // readings wanted
  std::size_t mostCycles;  // at most, however many were shown
  int logMs;               // the log's interval
  int chartMs;             // between two redraws of the chart
};
void PrintTo(const ReadingRow& row, std::ostream* os) {
  *os << row.name;
}

class ShownReading : public WindowTest, public testing::WithParamInterface<ReadingRow> {};

TEST_P(ShownReading, LiesWithinItsBoundOfTheProbeAndTheBoundWithinWhatTheWaitCanDo) {
  const ReadingRow& row = GetParam();
  ClockMHz = SteadyCountsPerMicrosecond(50);
  const std::string device = "sim:" + PointDecimalText(row.temperature, 0) + ",steady";
  MakeForm({device, "scripted:2"});
  TrendWindow chart;
  form->AddSink(std::make_unique<TrendSink>(chart));
  form->show();
  chart.show();
  form->Button3->click();
  ASSERT_TRUE(boxes.empty()) << boxes.front().text;
  form->Button2->click();  // the log
  form->Timer2->setInterval(row.logMs);
  QTimer redraw;
  QObject::connect(&redraw, &QTimer::timeout, &chart, &TrendWindow::Redraw);
  redraw.start(row.chartMs);
  const double pass = UndisturbedPassMicroseconds(*form);
  ShownReadings readings(*form, row.temperature, WaitCanDoMicroseconds(pass));
  form->AddSink(std::make_unique<SinkOf>(readings));
  std::size_t cycles = 0;
  QElapsedTimer elapsed;
  elapsed.start();
  std::string measuredAgain;  // the bounds and limits of the cycles not shown
  onRest = [&] {
    ++cycles;
    if (!form->LastCycle.shown && measuredAgain.size() < 2000) {
      measuredAgain += " " + std::to_string(form->LastCycle.boundMicroseconds) + "/" +
                       std::to_string(form->LastCycle.limitMicroseconds) + " µs";
    }
    // Ten seconds at most, also on a slow machine.
    if (readings.Shown() == row.shown || cycles == row.mostCycles || elapsed.elapsed() > 10'000) {
      PostClick(form->Button7);
    }
  };

  form->Button7->click();
  redraw.stop();
  ASSERT_TRUE(boxes.empty()) << boxes.front().text;
  RecordProperty("readings", readings.Summary());
  std::printf("%s\n", readings.Summary().c_str());
  EXPECT_EQ(readings.Bad(), 0u) << readings.Summary() << "; the first: " << readings.FirstBad();
  EXPECT_GE(readings.Shown(), row.shown)
      << "of " << cycles
      << " cycles; the bounds and limits of those measured again:" << measuredAgain;
  EXPECT_GT(form->Memo1->document()->blockCount(), 1) << "the log ran";
  EXPECT_GT(chart.Redraws(), 1u) << "the chart ran";
  EXPECT_EQ(form->tempLabel->text().toStdString(), FloatToStrF(form->LastTemp, ffFixed, 8, 2));
}

// -20 °C charges for 1.07 s: one reading is enough.
INSTANTIATE_TEST_SUITE_P(Rows, ShownReading,
                         testing::Values(ReadingRow{"Minus20", -20.0, 1, 3, 1000, 1000},
                                         ReadingRow{"Room21", 21.0, 3, 20, 100, 150},
                                         ReadingRow{"Hot150", 150.0, 100, 1000, 20, 50},
                                         ReadingRow{"Hot300", 300.0, 400, 4000, 20, 50}),
                         [](const testing::TestParamInfo<ReadingRow>& row) {
                           return std::string(row.param.name);
                         });

TEST_F(WindowTest, StopDuringTheWaitEndsTheLoopWithNothingShown) {
  scripts["scripted:1"] = Silent();
  MakeForm();
  form->Button3->click();
  PostClick(form->Button7, 20);
  form->Button7->click();
  EXPECT_EQ(form->Button7->text(), "Start");
  EXPECT_EQ(form->Label3->text(), "");
  EXPECT_TRUE(rests.empty());
  EXPECT_FALSE(records["scripted:1"]->dtr);
  EXPECT_TRUE(boxes.empty());
}

// Stop and Start clicked inside one pump of the wait: the Start runs a second loop nested inside
// that pump, and the first loop resumes only when the nested one has returned. A loop that
// restarted instead of nesting would rest outside the nested click.
TEST_F(WindowTest, ADoubleClickDuringTheWaitRunsANestedLoopThatStopEnds) {
  scripts["scripted:1"] = ProbeScript{};
  MakeForm();
  form->Button3->click();
  std::vector<std::string> events;
  bool nested = false;
  QTimer::singleShot(0, form->Button7, [&] {
    form->Button7->click();  // Stop
    nested = true;
    events.push_back("nested start");
    form->Button7->click();  // Start: runs until its own Stop
    events.push_back("nested end");
    nested = false;
  });
  onRest = [&] {
    events.push_back(nested ? "rest in the nested loop" : "rest in the first loop");
    PostClick(form->Button7);
  };
  form->Button7->click();
  EXPECT_EQ(events,
            (std::vector<std::string>{"nested start", "rest in the nested loop", "nested end"}));
  EXPECT_EQ(form->Button7->text(), "Start");
  EXPECT_EQ(records["scripted:1"]->dtrRaises, 2);
  EXPECT_FALSE(records["scripted:1"]->dtr);
  EXPECT_TRUE(boxes.empty());
}

struct CloseRow {
  const char* name;
  bool duringTheWait;
};
std::ostream& operator<<(std::ostream& os, const CloseRow& row) {
  return os << row.name;
}

class Closing : public WindowTest, public testing::WithParamInterface<CloseRow> {};

// Closing sets the caption to "Start" and closes the port; the loop then ends at once, without a
// "No port is open" box.
TEST_P(Closing, ClosingTheWindowEndsTheLoopAndClosesThePort) {
  scripts["scripted:1"] = GetParam().duringTheWait ? Silent() : ProbeScript{};
  MakeForm();
  form->show();
  form->Button3->click();
  if (GetParam().duringTheWait) {
    QTimer::singleShot(20, form.get(), &QWidget::close);
  } else {
    onRest = [this] { QTimer::singleShot(0, form.get(), &QWidget::close); };
  }
  form->Button7->click();
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->Button7->text(), "Start");
  EXPECT_FALSE(records["scripted:1"]->open);
  EXPECT_EQ(rests.size(), GetParam().duringTheWait ? 0u : 1u);
  EXPECT_TRUE(boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, Closing,
                         testing::Values(CloseRow{"DuringTheWait", true},
                                         CloseRow{"DuringTheRest", false}),
                         [](const testing::TestParamInfo<CloseRow>& row) {
                           return std::string(row.param.name);
                         });

struct SignalRow {
  const char* name;
  int signal;
  enum When { kIdle, kDuringTheWait, kDuringTheRest } when;
};
std::ostream& operator<<(std::ostream& os, const SignalRow& row) {
  return os << row.name;
}

class StopSignal : public WindowTest, public testing::WithParamInterface<SignalRow> {};

// SIGTERM and SIGINT close the window as its close button does: a measurement ends at its next
// test and the port is closed, and no box is shown. Without StopSignalClose the signal
// would end this test program itself.
TEST_P(StopSignal, ClosesTheWindowAsItsCloseButtonDoes) {
  const SignalRow& row = GetParam();
  const StopSignalClose stop;
  ASSERT_EQ(stop.Error(), 0);
  scripts["scripted:1"] = row.when == SignalRow::kDuringTheWait ? Silent() : ProbeScript{};
  MakeForm();
  form->show();
  form->Button3->click();
  const int number = row.signal;
  if (row.when == SignalRow::kIdle) {
    ASSERT_EQ(::raise(number), 0);
    for (int i = 0; i < 200 && form->isVisible(); ++i) {
      QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
  } else {
    if (row.when == SignalRow::kDuringTheWait) {
      QTimer::singleShot(20, [number] { ::raise(number); });
    } else {
      onRest = [number] { ::raise(number); };
    }
    form->Button7->click();
    EXPECT_EQ(rests.size(), row.when == SignalRow::kDuringTheWait ? 0u : 1u);
    EXPECT_EQ(records["scripted:1"]->dtrRaises, 1);
  }
  EXPECT_FALSE(form->isVisible());
  EXPECT_EQ(form->Button7->text(), "Start");
  EXPECT_FALSE(records["scripted:1"]->open);
  EXPECT_TRUE(boxes.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StopSignal,
    testing::Values(SignalRow{"TermWithThePortOpen", SIGTERM, SignalRow::kIdle},
                    SignalRow{"TermDuringTheWait", SIGTERM, SignalRow::kDuringTheWait},
                    SignalRow{"IntDuringTheRest", SIGINT, SignalRow::kDuringTheRest}),
    [](const testing::TestParamInfo<SignalRow>& row) { return std::string(row.param.name); });

// Open COM2 while the loop waits on a silent COM1: COM1 is closed and the measurement goes on on
// COM2, from a charge started there. The stamps are injected, so that the machine's pauses
// cannot make the one cycle be measured again.
TEST_F(WindowTest, OpenCom2DuringTheWaitClosesCom1AndMeasuresOnCom2) {
  scripts["scripted:1"] = Silent();
  scripts["scripted:2"] = ProbeScript{};
  InjectCharges();
  MakeForm();
  form->Button3->click();
  const THandle com1 = form->PortHandle;
  PostClick(form->Button6, 5);
  StopAfterCycles(1);
  form->Button7->click();
  EXPECT_NE(form->PortHandle, com1);
  EXPECT_FALSE(records["scripted:1"]->open);
  EXPECT_EQ(records["scripted:2"]->dtrRaises, 1);
  EXPECT_FALSE(records["scripted:2"]->dtr);
  EXPECT_EQ(rests.size(), 1u);
  EXPECT_FALSE(form->Label3->text().isEmpty());
  EXPECT_EQ(form->Port().OpenCount(), 1u);
  EXPECT_TRUE(boxes.empty());
}

// ---- A lost port opened again (--reconnect) ----

constexpr char kReopenNotice[] =
    "Lost COM1 (scripted:1): Input/output error. Trying to open it again after 1 s, then ever less "
    "often, up to every 30 s; the measurement goes on by itself once it is back. Click Stop to "
    "give up.";
constexpr std::int64_t kSecond = 1'000'000'000;

// A probe that answers at its first query after DTR rose, and is lost once it has been read
// `reads` times: 1 loses it at the first raise, 3 after one cycle (read before the raise and at
// the edge), 2 at the first cycle's lowering of DTR. Its cycles are measured but not shown, their
// edge being bounded by the raise alone.
ProbeScript LostAfterReads(int reads) {
  ProbeScript script = AnsweringAt(1);
  script.failAfterReads = reads;
  return script;
}

struct ReopenRow {
  const char* name;
  ProbeScript first;                 // the probe that Open COM1 opens, and loses
  std::deque<ProbeScript> reopened;  // the probes that the reopens give, before answering ones
  int refusals;                      // opens that fail before the device is back
  std::size_t measuredBeforeLoss;
  std::vector<std::int64_t> triesAtSeconds;  // on the pauses' clock, which starts at the loss
};
std::ostream& operator<<(std::ostream& os, const ReopenRow& row) {
  return os << row.name;
}

class Reopen : public WindowTest, public testing::WithParamInterface<ReopenRow> {};

// With --reconnect a lost port is told once, closed, and the same device opened again after
// pauses of 1 s, doubling up to 30 s, while Start's caption reads "Stop"; once it opens, the
// measurement goes on by itself on it. No pause is a sleep of more than 20 ms without a pump.
TEST_P(Reopen, ALostPortIsOpenedAgainAndTheMeasurementGoesOn) {
  const ReopenRow& row = GetParam();
  scripts["scripted:1"] = row.first;
  InjectCharges();
  MakeForm();
  Reconnect();
  form->Button3->click();
  ASSERT_TRUE(boxes.empty()) << boxes.front().text;
  const std::shared_ptr<ProbeRecord> lost = records["scripted:1"];
  scripts["scripted:1"] = Answering();
  nextScripts["scripted:1"] = row.reopened;
  refusals["scripted:1"] = row.refusals;
  StopAfterCycles(row.measuredBeforeLoss + 2);
  form->Button7->click();

  std::vector<std::int64_t> tries;
  for (std::size_t i = 1; i < opens.size(); ++i) {
    EXPECT_EQ(opens[i].first, "scripted:1") << "the same device, never another";
    tries.push_back(opens[i].second);
  }
  std::vector<std::int64_t> expected;
  for (const std::int64_t seconds : row.triesAtSeconds) {
    expected.push_back(seconds * kSecond);
  }
  EXPECT_EQ(tries, expected);
  EXPECT_EQ(napCaptions, (std::set<std::string>{"Stop"}));
  ASSERT_FALSE(naps.empty());
  EXPECT_LE(*std::max_element(naps.begin(), naps.end()), 20u);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kReopenNotice);
  EXPECT_EQ(rests.size(), row.measuredBeforeLoss + 2) << "the measurement went on";
  EXPECT_FALSE(lost->open) << "the lost device was closed";
  const std::shared_ptr<ProbeRecord> back = records["scripted:1"];
  EXPECT_TRUE(back->open);
  EXPECT_EQ(back->dtrRaises, 2);
  EXPECT_FALSE(back->dtr);
  EXPECT_EQ(form->Label3->text(), "96000");
  EXPECT_EQ(form->Button7->text(), "Start");
  EXPECT_EQ(form->Port().OpenCount(), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Reopen,
    testing::Values(
        ReopenRow{"LostAtTheFirstRaiseBackAtOnce", LostAfterReads(1), {}, 0, 0, {1}},
        ReopenRow{"LostAfterACycleBackAtTheFourthTry", LostAfterReads(3), {}, 3, 1, {1, 3, 7, 15}},
        ReopenRow{"LostAtTheLoweringOfDtr", LostAfterReads(2), {}, 1, 0, {1, 3}},
        ReopenRow{"LostInTheWaitAwayPastTheLongestPause",
                  [] {
                    ProbeScript script = Silent();
                    script.failAfterReads = 4;
                    return script;
                  }(),
                  {},
                  6,
                  0,
                  {1, 3, 7, 15, 31, 61, 91}},
        // The reopened device is lost again before a cycle: not told again, and its pauses begin
        // anew.
        ReopenRow{"LostAgainBeforeACycleIsToldOnce",
                  LostAfterReads(3),
                  {LostAfterReads(1)},
                  0,
                  1,
                  {1, 2}}),
    [](const testing::TestParamInfo<ReopenRow>& row) { return std::string(row.param.name); });

struct GiveUpRow {
  const char* name;
  bool closeTheWindow;  // else a click on Stop
};
std::ostream& operator<<(std::ostream& os, const GiveUpRow& row) {
  return os << row.name;
}

class GiveUp : public WindowTest, public testing::WithParamInterface<GiveUpRow> {};

// A Stop or the window's closing during a pause ends the loop at the pump after the nap in which
// it came, with no further try and no box after the notice; the port stays closed.
TEST_P(GiveUp, StopDuringThePausesEndsTheLoopAtTheNextPump) {
  scripts["scripted:1"] = LostAfterReads(1);
  MakeForm();
  Reconnect();
  form->show();
  form->Button3->click();
  refusals["scripted:1"] = 1'000;
  onNap = [this] {
    if (naps.size() == 1) {
      if (GetParam().closeTheWindow) {
        QTimer::singleShot(0, form.get(), &QWidget::close);
      } else {
        PostClick(form->Button7);
      }
    }
  };
  form->Button7->click();
  EXPECT_EQ(naps.size(), 1u);
  EXPECT_EQ(opens.size(), 1u) << "no try after the Stop";
  EXPECT_EQ(form->Button7->text(), "Start");
  EXPECT_EQ(form->isVisible(), !GetParam().closeTheWindow);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kReopenNotice);
  EXPECT_EQ(form->Port().OpenCount(), 0u);
  EXPECT_FALSE(records["scripted:1"]->open);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GiveUp, testing::Values(GiveUpRow{"StopClicked", false}, GiveUpRow{"WindowClosed", true}),
    [](const testing::TestParamInfo<GiveUpRow>& row) { return std::string(row.param.name); });

// An Open during the pauses ends them: the measurement goes on on the port it opened, and the
// lost device is tried no more.
TEST_F(WindowTest, AnOpenDuringThePausesMeasuresOnThatPort) {
  scripts["scripted:1"] = LostAfterReads(1);
  scripts["scripted:2"] = Answering();
  InjectCharges();
  MakeForm();
  Reconnect();
  form->Button3->click();
  refusals["scripted:1"] = 1'000;
  onNap = [this] {
    if (naps.size() == 1) {
      PostClick(form->Button6);
    }
  };
  StopAfterCycles(2);
  form->Button7->click();
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[1].first, "scripted:2");
  EXPECT_EQ(naps.size(), 1u);
  EXPECT_EQ(rests.size(), 2u);
  EXPECT_EQ(records["scripted:2"]->dtrRaises, 2);
  EXPECT_EQ(form->Label3->text(), "96000");
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, kReopenNotice);
  EXPECT_EQ(form->Port().OpenCount(), 1u);
}

// The notice is the box that does not wait for the user: no modal box stands in the pauses, and
// the loop reopens the port and measures with the notice still up.
TEST_F(WindowTest, TheReopenNoticeIsABoxThatDoesNotStopTheRetry) {
  SetErrorBoxPresenter({});
  scripts["scripted:1"] = LostAfterReads(1);
  InjectCharges();
  MakeForm();
  Reconnect();
  form->show();
  form->Button3->click();
  scripts["scripted:1"] = Answering();
  bool modalInAPause = false;
  onNap = [&] { modalInAPause = modalInAPause || QApplication::activeModalWidget() != nullptr; };
  // A modal box would hold the loop in its own event loop: it is closed, and the test fails.
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (QWidget* modal = QApplication::activeModalWidget()) {
      modalInAPause = true;
      modal->close();
    }
  });
  closer.start(50);
  StopAfterCycles(1);
  form->Button7->click();
  EXPECT_FALSE(modalInAPause);
  EXPECT_EQ(rests.size(), 1u);
  std::vector<QMessageBox*> notices;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (auto* box = qobject_cast<QMessageBox*>(widget); box && box->isVisible()) {
      notices.push_back(box);
    }
  }
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_FALSE(notices[0]->isModal());
  EXPECT_EQ(notices[0]->text().toStdString(), kReopenNotice);
  notices[0]->close();
}

// Without --reconnect a lost port ends the measurement with the error box, as always: no pause,
// no try, and the lost device stays open until the next Open.
TEST_F(WindowTest, WithoutReconnectALostPortEndsTheMeasurementWithTheBox) {
  scripts["scripted:1"] = LostAfterReads(3);
  InjectCharges();
  MakeForm();
  form->Button3->click();
  form->Button7->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "Lost COM1 (scripted:1): Input/output error.");
  EXPECT_EQ(form->Button7->text(), "Start");
  EXPECT_EQ(rests.size(), 1u);
  EXPECT_EQ(opens.size(), 1u);
  EXPECT_TRUE(naps.empty());
  EXPECT_EQ(form->Port().OpenCount(), 1u);
}

// ---- The record ----

// Every shown cycle goes to the record as one CSV line: the device, the charge time, the
// temperature and the bound. A record that cannot be written is told in one box (a notice that
// does not stop the loop) while the measurement goes on.
TEST_F(WindowTest, EveryShownCycleIsAppendedToTheRecord) {
  scripts["scripted:1"] = ProbeScript{};
  InjectCharges();
  MakeForm();
  std::vector<std::string> lines;
  bool full = false;
  form->AddSink(RecordSink::Over(std::make_unique<RecordWriter>(
                                     "readings.csv",
                                     [&](const std::string& line) {
                                       if (full) {
                                         return ENOSPC;
                                       }
                                       lines.push_back(line);
                                       return 0;
                                     },
                                     kDayOfSamples),
                                 RecordFormat::kCsv));
  form->Button3->click();
  onRest = [&] {
    full = rests.size() >= 2 && rests.size() < 4;
    if (rests.size() == 5) {
      PostClick(form->Button7);
    }
  };
  form->Button7->click();
  EXPECT_EQ(rests.size(), 5u) << "the measurement went on";
  ASSERT_EQ(lines.size(), 5u) << "the waiting lines were written once the file took them";
  const std::regex line(
      R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z,scripted:1,96000\.00,20\.9637,0\.00\n)");
  for (const std::string& written : lines) {
    EXPECT_TRUE(std::regex_match(written, line)) << written;
  }
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text,
            "Cannot write to readings.csv: No space left on device. The readings are kept (a day "
            "of them at most) and written once it works again.");
  EXPECT_EQ(boxes[1].text, "Writing to readings.csv works again: 2 readings were written late.");
}

// A publisher that keeps what it is given and reports what the test tells it to.
class FakePublisher final : public SampleSink {
 public:
  struct Shared {
    std::vector<RecordSample> samples;
    std::vector<SinkReport> toReport;  // handed out at the next TakeReports
    int stops = 0;
  };
  explicit FakePublisher(Shared& shared) : shared_(shared) {}
  ~FakePublisher() override { Stop(); }
  void Take(const RecordSample& sample) override { shared_.samples.push_back(sample); }
  std::vector<SinkReport> TakeReports() override { return std::exchange(shared_.toReport, {}); }
  void Stop() override { ++shared_.stops; }

 private:
  Shared& shared_;
};

// Every shown cycle is published by a publisher of its device, made at its first shown cycle; the
// first failure a publisher reports is told in one box, later ones and recoveries in none, and
// the measurement goes on.
TEST_F(WindowTest, EveryShownCycleIsPublishedAndOnlyTheFirstFailureIsTold) {
  scripts["scripted:1"] = ProbeScript{};
  InjectCharges();
  MakeForm();
  FakePublisher::Shared shared;
  std::vector<std::string> made;
  form->AddSinkPerDevice([&](const std::string& device) {
    made.push_back(device);
    return std::make_unique<FakePublisher>(shared);
  });
  form->Button3->click();
  onRest = [&] {
    if (rests.size() == 1) {
      shared.toReport = {{"MQTT: cannot connect to mqtt://broker:1883: Connection refused", true}};
    } else if (rests.size() == 2) {
      shared.toReport = {{"MQTT: connected to mqtt://broker:1883 again", false},
                         {"MQTT: lost the connection to mqtt://broker:1883", true}};
    } else if (rests.size() == 4) {
      PostClick(form->Button7);
    }
  };
  form->Button7->click();
  EXPECT_EQ(rests.size(), 4u) << "the measurement went on";
  EXPECT_EQ(made, (std::vector<std::string>{"scripted:1"}));
  ASSERT_EQ(shared.samples.size(), 4u);
  EXPECT_EQ(shared.samples[0].device, "scripted:1");
  EXPECT_DOUBLE_EQ(shared.samples[0].chargeMicroseconds, 96'000.0);
  EXPECT_DOUBLE_EQ(shared.samples[0].temperatureCelsius, form->LastTemp);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "MQTT: cannot connect to mqtt://broker:1883: Connection refused.");
  form.reset();
  EXPECT_EQ(shared.stops, 1) << "closing the window stops the publisher";
}

// A temperature beyond what a record holds (A typed a power of ten too large) is shown as any
// other, but goes to neither the record, the chart nor a publisher; one box says so when such
// readings begin, and again only after a reading that could be written came between them. The
// measurement goes on.
TEST_F(WindowTest, ATemperatureBeyondTheRecordIsShownButNotWrittenAndToldOnce) {
  scripts["scripted:1"] = ProbeScript{};
  InjectCharges();
  MakeForm();
  std::vector<std::string> lines;
  form->AddSink(RecordSink::Over(std::make_unique<RecordWriter>(
                                     "readings.csv",
                                     [&](const std::string& line) {
                                       lines.push_back(line);
                                       return 0;
                                     },
                                     kDayOfSamples),
                                 RecordFormat::kCsv));
  FakePublisher::Shared shared;
  FakePublisher::Shared chart;  // the trend window's place
  std::vector<RecordSample>& charted = chart.samples;
  // The form's publishers keep `shared` and `chart`: they go with the form, before them,
  // whichever way the test ends.
  struct CloseFormFirst {
    std::unique_ptr<TForm1>& form;
    ~CloseFormFirst() { form.reset(); }
  } closeFormFirst{form};
  form->AddSinkPerDevice(
      [&](const std::string&) { return std::make_unique<FakePublisher>(shared); });
  form->AddSink(std::make_unique<FakePublisher>(chart));
  form->Button3->click();
  form->Edit1->setText("1E70");
  std::vector<std::string> shown;
  std::vector<std::size_t> boxesAtRest;
  onRest = [&] {
    shown.push_back(form->tempLabel->text().toStdString());
    boxesAtRest.push_back(boxes.size());
    if (rests.size() == 2) {
      form->Edit1->setText("2707");
    } else if (rests.size() == 3) {
      form->Edit1->setText("1E70");
    } else if (rests.size() == 4) {
      PostClick(form->Button7);
    }
  };
  form->Button7->click();
  EXPECT_EQ(rests.size(), 4u) << "the measurement went on";
  const std::string huge =
      FloatToStrF(TemperatureFromCharge(96'000.0, 1e70, -215.0), ffFixed, 8, 2);
  EXPECT_EQ(shown, (std::vector<std::string>{huge, huge, "20.96", huge}));
  EXPECT_EQ(boxesAtRest, (std::vector<std::size_t>{1, 1, 1, 2}));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(",96000.00,20.9637,"), std::string::npos) << lines[0];
  ASSERT_EQ(shared.samples.size(), 1u);
  EXPECT_DOUBLE_EQ(shared.samples[0].temperatureCelsius,
                   TemperatureFromCharge(96'000.0, 2707.0, -215.0));
  EXPECT_EQ(charted.size(), 1u);
  ASSERT_EQ(boxes.size(), 2u);
  const std::string told = "The temperature " + huge +
                           " lies beyond ±1000000 °C, more than a record holds: such readings "
                           "are shown but not recorded or published. Check A and B.";
  EXPECT_EQ(boxes[0].text, told);
  EXPECT_EQ(boxes[1].text, told);
}

// ---- Errors in the box ----

struct ErrorRow {
  const char* name;
  const char* editA;
  const char* editB;
  std::uint64_t counts;  // the stamp difference, at 500 counts per µs
  const char* box;
  const char* label3;
};
std::ostream& operator<<(std::ostream& os, const ErrorRow& row) {
  return os << row.name;
}

class CycleErrors : public WindowTest, public testing::WithParamInterface<ErrorRow> {};

TEST_P(CycleErrors, ShowTheBoxAndKeepTheLastTemperature) {
  const ErrorRow& row = GetParam();
  scripts["scripted:1"] = ProbeScript{};
  std::uint64_t next = 1'000'000;
  stamps = [&next, &row] {
    const std::uint64_t stamp = next;
    next += row.counts;
    return stamp;
  };
  marks = [&next] { return next; };  // no time passes but what the stamps say
  steadyClock = [&next] { return static_cast<std::int64_t>(next * 2); };  // 500 counts a µs
  MakeForm();
  form->Button3->click();
  form->Edit1->setText(row.editA);
  form->Edit2->setText(row.editB);
  form->LastTemp = 18.25;
  form->tempLabel->setText("18.25");
  form->Button7->click();

  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].title, "vintrel");
  EXPECT_EQ(boxes[0].text, row.box);
  EXPECT_EQ(form->Button7->text(), "Start");
  EXPECT_EQ(form->Label3->text().toStdString(), row.label3);
  EXPECT_EQ(form->tempLabel->text(), "18.25");
  EXPECT_EQ(form->LastTemp, 18.25);
  EXPECT_FALSE(records["scripted:1"]->dtr);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, CycleErrors,
    testing::Values(
        ErrorRow{"BadCoefficient", "abc", "-215", 5'000'000,
                 "'abc' is not a valid floating point value.", "10000"},
        ErrorRow{"OneMicrosecond", "2707", "-215", 500, "Floating point division by zero.", "1"},
        ErrorRow{"NoTime", "2707", "-215", 0, "Floating point division by zero.", "0"},
        ErrorRow{"ZeroOverZero", "0", "-215", 500, "Invalid floating point operation.", "1"}),
    [](const testing::TestParamInfo<ErrorRow>& row) { return std::string(row.param.name); });

TEST_F(WindowTest, StartWithNoPortSaysWhatToDo) {
  MakeForm();
  form->Button7->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, "No port is open. Click Open COM1 or Open COM2 first.");
  EXPECT_EQ(form->Button7->text(), "Start");
}

TEST_F(WindowTest, AFailedOpenShowsTheDeviceTheReasonAndAHint) {
  MakeForm({"scripted:1", "/nonexistent/ttyUSB9"});
  form->Button6->click();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text,
            "Cannot open COM2 (/nonexistent/ttyUSB9): No such file or directory. Name the device "
            "with --com2 DEVICE.");
  EXPECT_EQ(form->PortHandle, INVALID_HANDLE_VALUE);
}

TEST_F(WindowTest, CalibrateWorksWithNoPortOpen) {
  MakeForm();
  EXPECT_EQ(form->Label2->text(), "Speed");
  form->Button1->click();
  EXPECT_TRUE(boxes.empty());
  EXPECT_NE(ClockMHz, 500.0);
  EXPECT_TRUE(form->Label2->text().startsWith("Clock: "));
  EXPECT_TRUE(form->Label2->text().endsWith(" MHz"));
}

struct BoxTextRow {
  const char* message;
  const char* shown;
};
std::ostream& operator<<(std::ostream& os, const BoxTextRow& row) {
  return os << row.message;
}
class BoxText : public testing::TestWithParam<BoxTextRow> {};

TEST_P(BoxText, AddsAFullStopWhenTheLastCharacterSortsAfterIt) {
  EXPECT_EQ(ErrorBoxText(GetParam().message), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BoxText,
    testing::Values(BoxTextRow{"Floating point overflow", "Floating point overflow."},
                    BoxTextRow{"'x' is not valid", "'x' is not valid."},
                    BoxTextRow{"ends in 5", "ends in 5."}, BoxTextRow{"already.", "already."},
                    BoxTextRow{"quoted '", "quoted '"}, BoxTextRow{"paren)", "paren)"},
                    BoxTextRow{"dash-", "dash-"}, BoxTextRow{"", ""}));

struct TitleRow {
  const char* path;
  const char* title;
};
std::ostream& operator<<(std::ostream& os, const TitleRow& row) {
  return os << row.path;
}
class Title : public testing::TestWithParam<TitleRow> {};

// The first letter stays as it is; only the rest is lower-cased.
TEST_P(Title, IsTheProgramNameLowerCasedAfterItsFirstLetter) {
  EXPECT_EQ(TitleFromProgramPath(GetParam().path), GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Title,
    testing::Values(TitleRow{"/usr/local/bin/vintrel", "vintrel"},
                    TitleRow{"./build/window/VINTREL.BIN", "Vintrel"},
                    TitleRow{"vintrel", "vintrel"}, TitleRow{"vINTREL", "vintrel"},
                    TitleRow{"/opt/Thermo.Tools/ThermoMeter.exe", "Thermometer"},
                    TitleRow{"/opt/my.tools/thermo.bin", "thermo"}));

TEST_F(WindowTest, TheRealBoxIsModalAndTheLogTicksOnUnderIt) {
  SetErrorBoxPresenter({});
  MakeForm();
  form->show();
  form->Timer2->setInterval(10);
  form->Button2->click();
  // The box is closed once the log has grown under it, or after 3 s as a way out.
  bool sawBox = false;
  QElapsedTimer sinceStart;
  sinceStart.start();
  QTimer watcher;
  watcher.setInterval(5);
  QObject::connect(&watcher, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) {
      return;
    }
    if (form->Memo1->document()->blockCount() < 4 && sinceStart.elapsed() < 3000) {
      return;
    }
    sawBox = box->icon() == QMessageBox::Critical && box->windowTitle() == "vintrel" &&
             box->text() == "No port is open. Click Open COM1 or Open COM2 first." &&
             box->buttons().size() == 1;
    box->accept();
  });
  watcher.start();
  form->Button7->click();
  EXPECT_TRUE(sawBox);
  EXPECT_GE(form->Memo1->document()->blockCount(), 4);
}

// ---- The log ----

TEST_F(WindowTest, TheLogSamplesLastTempOncePerTickAndClearsOnSwitchOn) {
  MakeForm();
  form->Memo1->setPlainText("typed by the user");
  form->Button2->click();
  EXPECT_EQ(form->Button2->text(), "Stop");
  EXPECT_TRUE(form->Timer2->isActive());
  EXPECT_EQ(form->Memo1->toPlainText(), "");

  form->Timer2Timer();  // never measured: zero
  form->LastTemp = 21.456;
  form->Timer2Timer();
  form->Timer2Timer();  // the measurement is stopped: the last value again
  form->LastTemp = -0.001;
  form->Timer2Timer();
  EXPECT_EQ(form->Memo1->toPlainText(), "0.00\n21.46\n21.46\n0.00\n");

  form->Button2->click();
  EXPECT_EQ(form->Button2->text(), "Log");
  EXPECT_FALSE(form->Timer2->isActive());
  EXPECT_EQ(form->Memo1->toPlainText(), "0.00\n21.46\n21.46\n0.00\n");

  form->Button2->click();
  EXPECT_EQ(form->Memo1->toPlainText(), "");
  SetDecimalSeparator(",");
  form->LastTemp = 0.125;
  form->Timer2Timer();
  EXPECT_EQ(form->Memo1->toPlainText(), "0,13\n");
}

// A tick paints its line before it returns: a tick that came due in the rest runs in the pump
// after it, and a paint left to the next pump would hold up the next cycle's wait, which at a
// short charge would then be measured again. The pump after the tick has nothing left to paint.
class PaintCounter final : public QObject {
 public:
  int paints = 0;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    paints += event->type() == QEvent::Paint ? 1 : 0;
    return QObject::eventFilter(watched, event);
  }
};

TEST_F(WindowTest, TheLogPaintsItsLineInTheTickAndLeavesNoPaintToTheNextPump) {
  MakeForm();
  form->show();
  form->Button2->click();
  form->LastTemp = 21.5;
  for (int i = 0; i < 40; ++i) {
    form->Timer2Timer();  // the list scrolls
  }
  Application.ProcessMessages();
  PaintCounter counter;
  PaintCounter others;  // the list's scroll bar and the window
  form->Memo1->viewport()->installEventFilter(&counter);
  form->Memo1->verticalScrollBar()->installEventFilter(&others);
  form->installEventFilter(&others);
  for (int i = 0; i < 3; ++i) {
    const int before = counter.paints;
    form->Timer2Timer();
    EXPECT_GT(counter.paints, before) << "tick " << i << " left its line to be painted later";
    const int painted = counter.paints;
    const int othersPainted = others.paints;
    Application.ProcessMessages();
    EXPECT_EQ(counter.paints, painted) << "tick " << i << " left a paint to the next pump";
    EXPECT_EQ(others.paints, othersPainted) << "tick " << i << " left a paint to the next pump";
  }
  form->Memo1->viewport()->removeEventFilter(&counter);
  form->Memo1->verticalScrollBar()->removeEventFilter(&others);
  form->removeEventFilter(&others);
}

// Appended lines are not the user's typing: Ctrl+Z never takes one away, while what the user
// types after the last line can still be undone.
TEST_F(WindowTest, UndoInTheLogNeverErasesLogLines) {
  MakeForm();
  form->show();
  form->Button2->click();
  form->LastTemp = 21.5;
  form->Timer2Timer();
  form->Timer2Timer();
  EXPECT_EQ(form->Memo1->document()->availableUndoSteps(), 0);
  form->Memo1->setFocus();
  QKeyEvent undo(QEvent::KeyPress, Qt::Key_Z, Qt::ControlModifier);
  QCoreApplication::sendEvent(form->Memo1, &undo);
  EXPECT_EQ(form->Memo1->toPlainText(), "21.50\n21.50\n");

  form->Memo1->moveCursor(QTextCursor::End);
  QKeyEvent typed(QEvent::KeyPress, Qt::Key_X, Qt::NoModifier, "x");
  QCoreApplication::sendEvent(form->Memo1, &typed);
  EXPECT_EQ(form->Memo1->toPlainText(), "21.50\n21.50\nx");
  QCoreApplication::sendEvent(form->Memo1, &undo);
  EXPECT_EQ(form->Memo1->toPlainText(), "21.50\n21.50\n");
  QCoreApplication::sendEvent(form->Memo1, &undo);
  EXPECT_EQ(form->Memo1->toPlainText(), "21.50\n21.50\n");
}

// The separator is read anew when the window is told that the regional settings changed.
TEST_F(WindowTest, ALocaleChangeRereadsTheDecimalSeparator) {
  locale_t comma = newlocale(LC_NUMERIC_MASK, "de_DE.UTF-8", static_cast<locale_t>(nullptr));
  if (!comma) {
    GTEST_SKIP() << "the de_DE.UTF-8 locale is not generated here";
  }
  freelocale(comma);
  const char* saved = std::getenv("LC_ALL");
  const std::string before = saved ? saved : "";
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  MakeForm();
  QEvent change(QEvent::LocaleChange);
  QCoreApplication::sendEvent(form.get(), &change);
  const std::string separator = DecimalSeparator();
  if (saved) {
    setenv("LC_ALL", before.c_str(), 1);
  } else {
    unsetenv("LC_ALL");
  }
  EXPECT_EQ(separator, ",");
  form->Button2->click();
  form->LastTemp = 21.5;
  form->Timer2Timer();
  EXPECT_EQ(form->Memo1->toPlainText(), "21,50\n");
}

// The log's switch and the measurement's do not touch each other.
TEST_F(WindowTest, TheLogAndTheMeasurementAreIndependent) {
  scripts["scripted:1"] = ProbeScript{};
  MakeForm();
  form->Button3->click();
  form->Button2->click();
  onRest = [this] {
    if (rests.size() == 1) {
      form->Button2->click();  // the log's Stop during the measurement
      EXPECT_EQ(form->Button7->text(), "Stop");
    }
    if (rests.size() == 2 || rests.size() == 3) {
      form->Button7->click();  // the measurement's Stop
    }
  };
  form->Button7->click();
  EXPECT_EQ(rests.size(), 2u);
  EXPECT_EQ(form->Button2->text(), "Log");
  EXPECT_FALSE(form->Timer2->isActive());

  form->Button2->click();
  form->Button7->click();  // runs until its Stop in the third rest
  EXPECT_EQ(rests.size(), 3u);
  EXPECT_EQ(form->Button7->text(), "Start");
  EXPECT_TRUE(form->Timer2->isActive());
}

}  // namespace
