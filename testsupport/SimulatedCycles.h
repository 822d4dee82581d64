#pragma once
// Cycles of a simulated probe, each measured by the one charge wait (ChargeWait.h) and judged by
// JudgeCharge with the status period of the probe's family, against the charge that the probe
// truly made. Every stamp and mark is the steady clock that the probe charges by (a count is a
// nanosecond, 1000 MHz), so a cycle's error is known exactly and no calibration enters it. No
// rest lies between cycles: the simulated probe discharges as DTR falls.
#include <cstddef>
#include <string>
#include <vector>

struct TrueCycle {
  double chargeMicroseconds = 0.0;  // as the loop reports it (centred for a cached family)
  double trueMicroseconds = 0.0;    // the probe's own, from its rise to its edge
  double boundMicroseconds = 0.0;
  bool shown = false;
};

struct TrueCycles {
  std::vector<TrueCycle> cycles;  // every judged cycle, shown or not
  std::size_t shown = 0;
  std::string failure;  // why the run ended early; empty when it did not
};

// Measures `device` (a "sim:..." text) until `shown` cycles were shown or `most` were judged.
TrueCycles MeasureSimulatedCycles(const std::string& device, std::size_t shown, std::size_t most);
