#pragma once
// The signals that a headless run answers. SIGINT and SIGTERM ask it to stop, SIGHUP asks it to
// reopen its output (after a log rotation); SIGPIPE is ignored, so that a reader that went away
// shows as EPIPE from the write instead of killing the program with DTR left high.
//
// The handlers only set flags and write a byte to a pipe, so a SleepUntilSteady in progress
// wakes at once; every other call here is for the program's own thread.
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
// comes first; true when the deadline was reached. A SIGHUP does not end the sleep early.
bool SleepUntilSteady(std::int64_t deadlineNanoseconds);

// Raises the stop flag as SIGTERM would, for tests; and clears both flags again.
void SignalStopForTest();
void ClearRunSignalsForTest();
