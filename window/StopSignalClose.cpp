#include "window/StopSignalClose.h"

#include <QApplication>
#include <QSocketNotifier>

#include "platform/StopSignalPipe.h"

StopSignalClose::StopSignalClose() {
  error_ = InstallStopSignalPipe(readEnd_);
  if (error_ != 0) {
    return;
  }
  notifier_ = new QSocketNotifier(readEnd_, QSocketNotifier::Read, this);
  connect(notifier_, &QSocketNotifier::activated, this, &StopSignalClose::Close);
}

void StopSignalClose::Close() {
  if (TakeStopSignal(readEnd_) != 0) {
    QApplication::closeAllWindows();
  }
}
