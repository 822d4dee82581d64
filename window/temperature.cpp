#include "window/temperature.h"

#include <QCloseEvent>
#include <QScrollBar>
#include <QTextCursor>
#include <QTextDocument>
#include <chrono>

#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "record/RecordSample.h"
#include "rtl/NumberText.h"
#include "rtl/PointDecimal.h"
#include "rtl/RegionalSettings.h"

TForm1* Form1 = nullptr;

namespace {
QString Q(const std::string& text) {
  return QString::fromStdString(text);
}

// Labels size themselves to their captions, as the classic framework's do.
void SetCaption(QLabel* label, const std::string& text) {
  label->setText(Q(text));
  label->adjustSize();
}

// A stored caption keeps its stored size unless the substituted face needs more room.
void FitStoredCaption(QLabel* label) {
  label->ensurePolished();
  const int needed = label->fontMetrics().horizontalAdvance(label->text());
  if (needed > label->width()) {
    label->resize(needed, label->height());
  }
}
}  // namespace

TForm1::TForm1(PortNames names, SensorPort::DeviceOpener opener, CycleTiming timing)
    : names_(std::move(names)),
      port_(std::move(opener), "Click Open COM1 or Open COM2 first"),
      timing_(std::move(timing)) {
  setupUi(this);
  move(199, 182);  // the outer frame's position; the stored layout holds the client size
  for (QLabel* label : {Label1, Label2, Label4, Label5, Label6}) {
    FitStoredCaption(label);
  }
  Timer2 = new QTimer(this);
  Timer2->setObjectName("Timer2");
  Timer2->setInterval(1000);
  connect(Timer2, &QTimer::timeout, this, &TForm1::Timer2Timer);
}

std::string TForm1::RunState() const {
  return Button7->text().toStdString();
}
void TForm1::SetRunState(const std::string& caption) {
  Button7->setText(Q(caption));
}
std::string TForm1::CoefficientAText() const {
  return Edit1->text().toStdString();
}
std::string TForm1::CoefficientBText() const {
  return Edit2->text().toStdString();
}
void TForm1::ShowChargeTime(const std::string& text) {
  SetCaption(Label3, text);
}
void TForm1::ShowTemperature(const std::string& text) {
  SetCaption(tempLabel, text);
}
void TForm1::ProcessMessages() {
  Application.ProcessMessages();
}

// The sample's time is the system clock's (UTC).
void TForm1::CycleShown(double chargeMicroseconds) {
  if (sinks_.Empty()) {
    return;
  }
  if (!RecordHoldsTemperature(LastTemp)) {
    if (!beyondRecordTold_) {
      beyondRecordTold_ = true;
      ShowNoticeBox(std::string("The temperature ") + FloatToStrF(LastTemp, ffFixed, 8, 2) +
                    " lies beyond ±" + PointDecimalText(kRecordTemperatureLimit, 0) +
                    " °C, more than a record holds: such readings are shown but not recorded or "
                    "published. Check A and B");
    }
    return;
  }
  beyondRecordTold_ = false;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  sinks_.Take({std::chrono::duration_cast<std::chrono::milliseconds>(now).count(),
               port_.DeviceOfHandle(PortHandle), chargeMicroseconds, LastTemp,
               LastCycle.boundMicroseconds});
  for (const SinkReport& report : sinks_.TakeReports()) {
    ShowNoticeBox(report.text);
  }
}

void TForm1::ShowNotice(const std::string& text) {
  ShowNoticeBox(text);
}

// A port is named to the user as "COM1 (DEVICE)"; another device is chosen with --com1 or the
// settings file's com1 line.
void TForm1::OpenPort(const std::string& name, const std::string& device) {
  const std::string key = name == "COM1" ? "com1" : "com2";
  OpenPortInto(port_,
               {device, name, "--" + key,
                ", or once with '" + key + " = DEVICE' in ~/.config/vintrel/vintrel.conf"},
               PortHandle);
}

void TForm1::Button1Click() {
  Guard([this] {
    CalibrateClock();
    SetCaption(Label2, "Clock: " + FloatToStrF(ClockMHz, ffFixed, 8, 2) + " MHz");
  });
}

void TForm1::Button3Click() {
  Guard([this] { OpenPort("COM1", names_.com1); });
}

void TForm1::Button6Click() {
  Guard([this] { OpenPort("COM2", names_.com2); });
}

void TForm1::Button7Click() {
  Guard([this] { MeasurementLoop(*this, timing_, reopen_ ? &*reopen_ : nullptr); });
}

void TForm1::Button2Click() {
  Guard([this] {
    if (Timer2->isActive()) {
      Timer2->stop();
      Button2->setText("Log");
    } else {
      Button2->setText("Stop");
      Memo1->clear();
      Timer2->start();
    }
  });
}

// Appends at the end of the text through a cursor, which costs the same however long the log
// is, and keeps the newest line in view. The append is kept off the undo stack, so that Ctrl+Z
// never takes a log line away (and the stack does not grow by a line's worth of records each
// second); switching undo off and on again also forgets what the user typed before the line.
// The list is painted here and now: a tick that came due in the rest runs in the pump after it,
// and a repaint left for the next pump would fall into the next cycle's wait, whose edge it
// would hold up (longer than a charge at 300 °C), so that cycle would be measured again.
void TForm1::Timer2Timer() {
  Guard([this] {
    QTextDocument* const document = Memo1->document();
    document->setUndoRedoEnabled(false);
    QTextCursor end(document);
    end.movePosition(QTextCursor::End);
    end.insertText(Q(FloatToStrF(LastTemp, ffFixed, 8, 2) + "\n"));
    document->setUndoRedoEnabled(true);
    Memo1->verticalScrollBar()->setValue(Memo1->verticalScrollBar()->maximum());
    Memo1->repaint();
  });
}

void TForm1::FormClose() {
  SetRunState(kStoppedCaption);
  port_.Close(PortHandle);
}

void TForm1::closeEvent(QCloseEvent* event) {
  Guard([this] { FormClose(); });
  event->accept();
}

void TForm1::changeEvent(QEvent* event) {
  if (event->type() == QEvent::LocaleChange) {
    ReadRegionalSettings();
  }
  QWidget::changeEvent(event);
}
