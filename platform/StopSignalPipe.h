#pragma once
// SIGINT and SIGTERM turned into a byte on a pipe, for a program that runs an event loop (the
// window): the loop watches the pipe's read end and ends itself its own way, with its clean-up,
// instead of the default action that ends the process where it stands. The handler only writes
// the signal's number to the pipe; the loop reads it.
//
// NOTE: the handlers are installed with SA_RESTART, so calls that the signal interrupts go on;
// a program uses this or RunSignals, not both. Another SIGINT or SIGTERM before the loop has
// ended is one more byte, not a second ending.

// Installs the handlers (once; later calls give the same pipe). Returns 0 with `readEnd` set to
// the pipe's non-blocking, close-on-exec read end, or the errno of pipe2 or sigaction, in which
// case no handler is installed and both signals keep their default action.
int InstallStopSignalPipe(int& readEnd);

// Reads every byte waiting on `readEnd`; the number of the last signal among them, 0 for none.
int TakeStopSignal(int readEnd);
