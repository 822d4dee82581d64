#pragma once
// The signals that a headless run answers. SIGINT and SIGTERM ask it to stop, SIGHUP asks it to
// reopen its output (after a log rotation); SIGPIPE is ignored, so that a reader that went away
// shows as EPIPE from the write instead of killing the program with DTR left high.
//
// The handlers only set flags and write a byte to a pipe, so a SleepUntilSteady or an
// AwaitWritable in progress wakes at once. They are installed without SA_RESTART: a system call
// that blocks in the thread a signal lands on (a write to a pipe that nobody reads) returns
// EINTR instead of going on, and each caller here or in AppendFile.h looks at the flags before
// it tries again. Threads started inside a RunSignalsBlocked never take these signals, so they
// land on the program's own thread; every other call here is for that thread.
#include <signal.h>

#include <cstdint>

// Installs the handlers (once; later calls do nothing). Returns 0 or the errno of pipe2 or
// sigaction, in which case no handler is installed and signals keep their default action.
int InstallRunSignals();

// Whether SIGINT or SIGTERM has arrived since the start. A load of an atomic flag: cheap enough
// for every pass of a wait.
bool StopSignalled();

// Whether SIGHUP arrived since the last call; clears it.
bool TakeHangupSignal();

// Sleeps until CLOCK_MONOTONIC reads `deadlineNanoseconds` or a stop signal arrives, whichever
// comes first; true when the deadline was reached. A SIGHUP does not end the sleep early. A stop
// wakes the sleeps of every thread (its byte stays in the pipe).
bool SleepUntilSteady(std::int64_t deadlineNanoseconds);

// Waits until `fd` takes a write without blocking (or has an error or hang-up for the write to
// report), or a stop signal arrives; one that came before the call counts too. Returns 0,
// ECANCELED for a stop while `fd` takes nothing, or the errno of ppoll (ENOMEM).
int AwaitWritable(int fd);

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread while it lives, so that a thread
// started meanwhile (which inherits the mask) never takes them.
class RunSignalsBlocked {
 public:
  RunSignalsBlocked();
  ~RunSignalsBlocked();
  RunSignalsBlocked(const RunSignalsBlocked&) = delete;
  RunSignalsBlocked& operator=(const RunSignalsBlocked&) = delete;

 private:
  sigset_t saved_;
};

// Raises the stop flag as SIGTERM would, for tests; and clears both flags again.
void SignalStopForTest();
void ClearRunSignalsForTest();
