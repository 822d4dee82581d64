#pragma once
// The program's one window, built from temperature.ui. It only wires the buttons, the log timer
// and the closing to their handlers; the measurement lives in measurement/, the number rules in
// rtl/. Every handler runs inside the framework's guard, so an error it raises ends the handler
// and is shown in the error box while the window goes on working.
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>
#include <memory>
#include <optional>

#include "measurement/MeasurementCycle.h"
#include "measurement/SensorPort.h"
#include "sink/SinkFanOut.h"
#include "ui_temperature.h"

class TForm1 : public QWidget, public Ui::TForm1, public MeasurementHost {
  Q_OBJECT

 public:
  explicit TForm1(PortNames names = {}, SensorPort::DeviceOpener opener = {},
                  CycleTiming timing = SystemCycleTiming());

  QTimer* Timer2;

  // MeasurementHost: the loop's view of this window.
  std::string RunState() const override;
  void SetRunState(const std::string& caption) override;
  std::string CoefficientAText() const override;
  std::string CoefficientBText() const override;
  void ShowChargeTime(const std::string& text) override;
  void ShowTemperature(const std::string& text) override;
  void ProcessMessages() override;
  SensorPort& Port() override { return port_; }
  void CycleShown(double chargeMicroseconds) override;
  // A box that does not wait for the user.
  void ShowNotice(const std::string& text) override;

  // Every shown cycle from now on goes to `sink` too (the record of --record, the publishers of
  // --mqtt, the trend window of --chart), after the sinks added before it. A cycle whose
  // temperature no record holds (RecordHoldsTemperature) is shown but goes to no sink; one box
  // says so when such cycles begin. Every report of a sink is a box that does not wait for the
  // user.
  void AddSink(std::unique_ptr<SampleSink> sink) { sinks_.Add(std::move(sink)); }
  // Every shown cycle from now on goes to a sink of its device too (a publisher of --mqtt), which
  // `make` makes at the device's first shown cycle. Such sinks retry on their own: only the first
  // failure any of them reports is told.
  void AddSinkPerDevice(SinkPerDevice::Factory make) {
    AddSink(std::make_unique<OnlyFirstFailure>(std::make_unique<SinkPerDevice>(std::move(make))));
  }
  // From now on a port lost while Start measures is opened again (--reconnect; see
  // MeasurementCycle.h), its pauses timed by `timing`. Without this call a lost port ends the
  // measurement with the error box.
  void ReconnectLostPort(ReopenTiming timing = SystemReopenTiming()) {
    reopen_ = std::move(timing);
  }

 public slots:
  void Button1Click();  // Calibrate
  void Button3Click();  // Open COM1
  void Button6Click();  // Open COM2
  void Button7Click();  // Start / Stop
  void Button2Click();  // Log / Stop
  void Timer2Timer();   // one line of the log

 public:
  // The window is being closed: the run state becomes "Start" and the port is closed.
  void FormClose();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void changeEvent(QEvent* event) override;

 private:
  void OpenPort(const std::string& name, const std::string& device);

  PortNames names_;
  SensorPort port_;
  CycleTiming timing_;
  std::optional<ReopenTiming> reopen_;
  SinkFanOut sinks_;
  bool beyondRecordTold_ = false;  // since the last cycle that a record could hold
};

extern TForm1* Form1;
