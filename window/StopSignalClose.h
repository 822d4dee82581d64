#pragma once
// SIGTERM and SIGINT end the window as its close button does, instead of killing it where it
// stands: every window of the program is closed (the main form's FormClose ends a measurement at
// its next test, lowers DTR and closes the port; an error box that is up is closed too), and the
// message loop then ends and the program exits 0 after its shutdown, with every line of the
// record written whole. A measurement pumps messages while it waits, so the signal is seen
// there as promptly as in the idle loop.
//
// NOTE: only while an object of this class exists and the thread runs a message loop (Run, or a
// measurement's pump); before that a signal has its default action, with nothing yet to clean up.
#include <QObject>

class QSocketNotifier;

class StopSignalClose : public QObject {
  Q_OBJECT

 public:
  // Installs the handlers (platform/StopSignalPipe.h) and watches their pipe. Needs the
  // application object.
  StopSignalClose();

  // 0, or the errno for which the handlers could not be installed (the signals then keep their
  // default action).
  int Error() const { return error_; }

 private:
  void Close();

  QSocketNotifier* notifier_ = nullptr;
  int readEnd_ = -1;
  int error_ = 0;
};
