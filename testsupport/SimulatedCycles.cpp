#include "testsupport/SimulatedCycles.h"

#include <cstdint>

#include "measurement/ChargeWait.h"
#include "measurement/CycleBound.h"
#include "measurement/SensorPort.h"
#include "platform/Scheduling.h"
#include "platform/SimulatedProbe.h"

namespace {

constexpr double kCountsPerMicrosecond = 1000.0;

class SteadyHost final : public ChargeWaitHost {
 public:
  std::uint64_t Stamp() override { return static_cast<std::uint64_t>(::SteadyNanoseconds()); }
  std::uint64_t Mark() override { return static_cast<std::uint64_t>(::SteadyNanoseconds()); }
  std::int64_t SteadyNanoseconds() override { return ::SteadyNanoseconds(); }
};

}  // namespace

TrueCycles MeasureSimulatedCycles(const std::string& device, std::size_t shown, std::size_t most) {
  TrueCycles run;
  SimulatedProbe* probe = nullptr;
  SensorPort port([&probe](const std::string& text) {
    DeviceOpenResult opened = OpenProbeDevice(text);
    probe = dynamic_cast<SimulatedProbe*>(opened.device.get());
    return opened;
  });
  Result<THandle> opened = port.Open({device, "", "--port", ""});
  if (!opened) {
    run.failure = opened.Message();
    return run;
  }
  if (probe == nullptr) {
    run.failure = device + " is not a simulated probe";
    port.Close(*opened);
    return run;
  }
  const PortFamily family = port.FamilyOfHandle(*opened);
  const std::uint64_t period = family.family == StatusFamily::kCached
                                   ? static_cast<std::uint64_t>(family.statusPeriodNanoseconds)
                                   : 0;
  SteadyHost host;
  PassHistogram raises;
  while (run.shown < shown && run.cycles.size() < most) {
    const ChargeWaitEnd end = WaitForCharge(port, *opened, kAnyModemInput, host);
    if (end.why != ChargeWaitEnd::Why::kInputOn) {
      run.failure = end.failure.empty() ? "the wait stopped" : end.failure;
      break;
    }
    const CycleReport report =
        JudgeCharge(end.stamps, end.passes, raises, kCountsPerMicrosecond, period);
    TrueCycle cycle;
    cycle.chargeMicroseconds = ChargeMicroseconds(end.stamps, kCountsPerMicrosecond, period);
    cycle.trueMicroseconds =
        static_cast<double>(probe->EdgeNanoseconds() - probe->ChargeStartNanoseconds()) / 1000.0;
    cycle.boundMicroseconds = report.boundMicroseconds;
    cycle.shown = report.shown;
    run.shown += report.shown ? 1 : 0;
    run.cycles.push_back(cycle);
  }
  port.Close(*opened);
  return run;
}
