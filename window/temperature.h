#pragma once
// The program's one window, built from temperature.ui. It only wires the buttons, the log timer
// and the closing to their handlers; the measurement lives in measurement/, the number rules in
// rtl/. Every handler runs inside the framework's guard, so an error it raises ends the handler
// and is shown in the error box while the window goes on working.
#include <QPlainTextEdit>
#include <QTimer>
#include <QWidget>
#include <functional>
#include <map>
#include <memory>

#include "measurement/MeasurementCycle.h"
#include "measurement/SensorPort.h"
#include "sink/SampleSink.h"
#include "record/RecordWriter.h"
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

  // Every shown cycle from now on is appended to `record` as CSV (--record FILE). A cycle whose
  // temperature no record holds (RecordHoldsTemperature) is shown but goes to no record, chart or
  // publisher; one box says so when such cycles begin.
  void SetRecord(std::unique_ptr<RecordWriter> record) { record_ = std::move(record); }

  // Every shown cycle from now on is published (--mqtt URL) by a publisher of its device, which
  // `factory` makes at the device's first shown cycle.
  using PublisherFactory = std::function<std::unique_ptr<SampleSink>(const std::string&)>;
  void SetPublisherFactory(PublisherFactory factory) { makePublisher_ = std::move(factory); }

  // Every shown cycle from now on is handed to `observer` too (the trend window of --chart).
  void SetShownObserver(std::function<void(const RecordSample&)> observer) {
    observer_ = std::move(observer);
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
  SensorPort port_;
  CycleTiming timing_;
  std::unique_ptr<RecordWriter> record_;
  PublisherFactory makePublisher_;
  std::function<void(const RecordSample&)> observer_;
  std::map<std::string, std::unique_ptr<SampleSink>> publishers_;  // by device
  bool publishFailureShown_ = false;
  bool beyondRecordTold_ = false;  // since the last cycle that a record could hold
};

extern TForm1* Form1;
