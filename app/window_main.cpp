// The window's program, which `vintrel` runs (in its own process, by exec) for the window and for
// `vintrel chart`, so that measure and fit never load Qt. It reads the same command line again.
// The window: the record it names is opened first, then Initialize, CreateForm and Run, with the
// trend window beside it for --chart. A record or an MQTT password that cannot be had ends the
// program before the window. The chart of a record file: its own window following the file, or
// with --png a picture drawn without a display.
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "app/Publishing.h"
#include "chart/RecordChart.h"
#include "chart/TrendSink.h"
#include "chart/TrendWindow.h"
#include "framework/Application.h"
#include "platform/OsError.h"
#include "rtl/PrintableText.h"
#include "rtl/Result.h"
#include "sink/RecordSink.h"
#include "trend/TrendStore.h"
#include "window/StopSignalClose.h"
#include "window/temperature.h"

namespace {

// The desktop entry's name, so that a Wayland desktop shows the windows with their icon.
constexpr char kDesktopEntry[] = "io.github.vintrel.Vintrel";

int RunWindow(const CommandLine& line, char* program) {
  std::unique_ptr<SampleSink> record;
  if (!line.record.empty()) {
    Result<std::unique_ptr<RecordSink>> opened = RecordSink::Open(line.record, RecordFormat::kCsv);
    if (!opened) {
      // The record's and the chart's messages name the file as the user gave it.
      std::cerr << "vintrel: " << PrintableText(opened.Message()) << "\n";
      return 2;
    }
    record = std::move(*opened);
  }
  MqttSettings mqtt;
  std::string warning;
  if (line.mqtt) {
    Result<CompletedMqtt> completed = CompleteMqtt(line);
    if (!completed) {
      std::cerr << "vintrel: " << PrintableText(completed.Message()) << "\n";
      return 2;
    }
    mqtt = std::move(completed->settings);
    warning = std::move(completed->warning);
  }
  // On the standard error alone (the journal, under a desktop session): a box at every start
  // for a mode the user may have chosen would only teach the click that closes it.
  if (!warning.empty()) {
    std::cerr << "vintrel: warning: " << PrintableText(warning) << "\n";
  }

  // Qt sees only the program's name, so none of our arguments is read as one of its options.
  static int qtArgc = 1;
  static char* qtArgv[] = {program, nullptr};
  Application.Initialize(qtArgc, qtArgv);
  QGuiApplication::setDesktopFileName(kDesktopEntry);
  Application.CreateForm(Form1, line.ports);
  if (line.reconnect) {
    Form1->ReconnectLostPort();
  }
  if (record) {
    Form1->AddSink(std::move(record));
  }
  if (line.mqtt) {
    // A window's cycles come about every 0.6 s: an interval of 1 s for Home Assistant. Each port's
    // readings are a probe of their own.
    Form1->AddSinkPerDevice(
        [mqtt](const std::string& device) { return MakePublisher(mqtt, device, 1.0); });
  }
  std::unique_ptr<TrendWindow> trend;
  if (line.chart) {
    trend = std::make_unique<TrendWindow>();
    Form1->AddSink(std::make_unique<TrendSink>(*trend));
    trend->SetSpan(kTenMinutes);
    trend->move(Form1->geometry().topRight() + QPoint(16, 0));
    trend->show();
  }
  const StopSignalClose stop;
  if (stop.Error() != 0) {
    std::cerr << "vintrel: SIGTERM would end the window without closing the port: "
              << OsErrorText(stop.Error()) << "\n";
  }
  const int code = Application.Run();
  trend.reset();
  Application.Shutdown();
  return code;
}

int RunChart(const CommandLine& line, char* program) {
  const Result<std::int64_t> span = ParseSpan(line.chartSpan);
  if (!span) {
    std::cerr << "vintrel: --span: " << PrintableText(span.Message()) << "\n";
    return 2;
  }
  static int qtArgc = 1;
  static char* qtArgv[] = {program, nullptr};
  if (!line.chartPicture.empty()) {
    // A picture needs no display: for a cron job or a report.
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication application(qtArgc, qtArgv);
    const Result<QImage> image = DrawRecordPicture(
        line.chartFile, *span, QSize(line.chartWidth, line.chartHeight), line.chartProbes);
    if (!image) {
      std::cerr << "vintrel: " << PrintableText(image.Message()) << "\n";
      return 2;
    }
    if (const Result<> saved = SaveRecordPicture(*image, line.chartPicture); !saved) {
      std::cerr << "vintrel: " << PrintableText(saved.Message()) << "\n";
      return 1;
    }
    return 0;
  }
  QApplication application(qtArgc, qtArgv);
  QGuiApplication::setDesktopFileName(kDesktopEntry);
  TrendWindow window;
  window.setAttribute(Qt::WA_QuitOnClose, true);
  window.setWindowTitle(QString::fromStdString("Vintrel trend: " + line.chartFile));
  RecordChart record(line.chartFile, window, line.chartProbes);
  if (const Result<> read = record.Poll(); !read) {
    std::cerr << "vintrel: " << PrintableText(read.Message()) << "\n";
    QMessageBox::critical(nullptr, "vintrel", QString::fromStdString(read.Message()));
    return 2;
  }
  window.SetSpan(*span);
  record.Follow();
  window.show();
  return QApplication::exec();
}

// A bad settings file, told in a box as well when no terminal shows the standard error.
int SettingsFailed(const CommandLine& line, char* program) {
  std::cerr << "vintrel: " << line.error << "\n";
  const bool display =
      std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr;
  if (isatty(STDERR_FILENO) == 0 && display) {
    static int qtArgc = 1;
    static char* qtArgv[] = {program, nullptr};
    QApplication application(qtArgc, qtArgv);
    QMessageBox::critical(nullptr, "vintrel", QString::fromStdString(line.error));
  }
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const CommandLine line = ParseProgramCommandLine(argc, argv);
  if (line.settingsError) {
    return SettingsFailed(line, argv[0]);
  }
  if (!line.error.empty() || line.help || line.version ||
      (line.command != CommandLine::Command::kWindow &&
       line.command != CommandLine::Command::kChart)) {
    std::cerr << "vintrel: the window takes the window's command line; run vintrel instead\n";
    return 2;
  }
  return line.command == CommandLine::Command::kChart ? RunChart(line, argv[0])
                                                      : RunWindow(line, argv[0]);
}
