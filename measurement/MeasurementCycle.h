#pragma once
// The measurement loop behind the Start button. It runs on the window's thread inside the
// button's click handler and keeps the window alive by pumping its messages itself: once per pass
// of the wait for the probe and once after each 500 ms rest. Every other handler, this one
// included, can therefore run nested inside it.
//
// The run state is nothing but the caption of the Start button: the loop goes on while it reads
// exactly "Stop". One cycle raises DTR, stamps, polls the modem inputs (query, pump, test; no
// sleep; the one wait of ChargeWait.h) until one comes on, stamps, lowers DTR, converts the
// stamp difference to microseconds with ClockMHz, shows the rounded time, parses A and B anew,
// computes T = A / ln t + B in extended precision, shows T with two decimals and rests.
//
// The wait also ends, with no stamp and no display, when the run state stops reading "Stop" (the
// Stop click, the window closing) or when DTR or a status read fails (no port, a cable pulled); DTR
// is lowered in both cases. Any error that ends a cycle returns the caption to "Start" and is
// thrown on to the handler guard: EPortError, EConvertError and the float errors.
//
// A cycle whose charge time may be off by more than 0.01 °C at the slope of the A typed (never
// by more than 20 µs), or, where an undisturbed cycle on that port cannot do so well, by more
// than one can (see JudgeChargeInDegrees in CycleBound.h), is not shown: DTR goes low, Label3,
// tempLabel and LastTemp keep their values, and the rest and the next cycle follow as usual,
// with no box. A handler that ran in the wait's final pump, a Calibrate, the log's tick or a
// repaint, so makes its cycle be measured again.
//
// An Open delivered by a pump (PortHandle changed) applies at once. During a wait that cycle
// starts again on the new port: DTR raised there, a new start stamp. An Open that failed, in
// the wait or in the rest, ends the loop quietly with the caption back to "Start": the Open has
// shown its own box, and the loop adds none.
//
// A loop given a reopen (the window's --reconnect) meets a lost port otherwise: the caption
// stays "Stop", the host shows one notice that names the port and says that it is being opened
// again, the lost port is closed (PortHandle is 0 meanwhile) and the same port is opened again
// with the pauses of PortReopen.h; once it opens, the next cycle runs on it. The notice is not
// shown again until a cycle has been measured. The pauses are filled with pumps, each followed by
// the test of the run state and a nap of at most 20 ms, so a Stop or the window closing ends the
// loop within a nap, with the caption "Start" and no box; an Open in a pump ends the pauses and
// applies as in the wait. A loss with no port to open again (none was open) raises EPortError as
// without a reopen, and so does every other error.
#include <cstdint>
#include <functional>
#include <string>

#include "measurement/CycleBound.h"
#include "measurement/SensorPort.h"

inline constexpr const char* kRunCaption = "Stop";
inline constexpr const char* kStoppedCaption = "Start";

// The window as the loop sees it. The fields are the window's own state; the loop reads
// PortHandle anew at every port call.
class MeasurementHost {
 public:
  virtual ~MeasurementHost() = default;

  virtual std::string RunState() const = 0;  // caption of the Start button
  virtual void SetRunState(const std::string& caption) = 0;
  virtual std::string CoefficientAText() const = 0;           // Edit1
  virtual std::string CoefficientBText() const = 0;           // Edit2
  virtual void ShowChargeTime(const std::string& text) = 0;   // Label3
  virtual void ShowTemperature(const std::string& text) = 0;  // tempLabel
  virtual void ProcessMessages() = 0;
  virtual SensorPort& Port() = 0;
  // A cycle was shown: LastTemp and LastCycle are its own. A host that keeps a record of the
  // readings writes it here; the loop goes on at once.
  virtual void CycleShown(double chargeMicroseconds) { static_cast<void>(chargeMicroseconds); }
  // What the user is told beside a running measurement (a lost port being opened again), shown
  // without waiting for the user: the loop goes on at once.
  virtual void ShowNotice(const std::string& text) { static_cast<void>(text); }

  double LastTemp = 0.0;
  std::uint64_t StartStamp = 0;
  std::uint64_t StopStamp = 0;
  THandle PortHandle = 0;

  // Cycles whose wait ended with an input on, and those of them that were shown; the last one's
  // bound and limit.
  std::uint64_t CyclesMeasured = 0;
  std::uint64_t CyclesShown = 0;
  CycleReport LastCycle;
};

// The loop's clock and rest, replaceable so that tests can inject stamps and skip the sleep.
// `stamp` gives StartStamp and StopStamp; `mark` gives the readings that bound a cycle's error,
// one before DTR is raised and one before each status query. Both read the same counter.
// `steadyNanoseconds`, read right after each of the two stamps, gives the counter's true rate
// over the wait, in which the limit's 10 µs are counted.
struct CycleTiming {
  std::function<std::uint64_t()> stamp;
  std::function<void(unsigned milliseconds)> sleep;
  std::function<std::uint64_t()> mark;
  std::function<std::int64_t()> steadyNanoseconds;
};
CycleTiming SystemCycleTiming();

// The pauses of a lost port's reopen, replaceable so that tests can run them on a clock of their
// own: `steadyNanoseconds` measures them, and `nap` sleeps between two of the pumps that fill
// them.
struct ReopenTiming {
  std::function<std::int64_t()> steadyNanoseconds;
  std::function<void(unsigned milliseconds)> nap;
};
ReopenTiming SystemReopenTiming();

// The window's Open: closes the port behind `handle`, then opens `port` into it. On failure
// `handle` holds INVALID_HANDLE_VALUE and EPortError carries what the user is told, for the
// handler guard's box.
void OpenPortInto(SensorPort& sensor, const PortName& port, THandle& handle);

// The whole click handler of the Start button; with `reopen`, a lost port is opened again.
void MeasurementLoop(MeasurementHost& host, const CycleTiming& timing,
                     const ReopenTiming* reopen = nullptr);

// T = A / ln t + B for a charge time t in µs, in extended precision, stored as a 64-bit float.
// Raises EZeroDivide for t = 1 or t = 0 (and A != 0), EInvalidOp for 0/0 or t < 0.
double TemperatureFromCharge(double chargeMicroseconds, double a, double b);
