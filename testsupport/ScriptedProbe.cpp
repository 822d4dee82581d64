// The charge is timed by SteadyNanoseconds() from the moment DTR rises, as the simulated probe's.
#include "testsupport/ScriptedProbe.h"

#include <utility>

#include "platform/Scheduling.h"

ScriptedProbe::ScriptedProbe(const ProbeScript& script, std::shared_ptr<ProbeRecord> record)
    : script_(script), record_(record ? std::move(record) : std::make_shared<ProbeRecord>()) {
  record_->open = true;
  record_->dtr = false;
}

ScriptedProbe::~ScriptedProbe() {
  record_->open = false;
}

bool ScriptedProbe::Failed() const {
  return script_.failAfterReads >= 0 && record_->statusReads >= script_.failAfterReads;
}

int ScriptedProbe::SetDtr(bool high) {
  if (Failed()) {
    return script_.failError;
  }
  const bool rises = high && !record_->dtr;
  if (high) {
    ++record_->dtrRaises;
  } else {
    ++record_->dtrLowers;
  }
  record_->dtr = high;
  if (rises) {
    readsSinceRaise_ = 0;
    chargeStartNs_ = SteadyNanoseconds();  // last, as in SimulatedProbe::SetDtr
  }
  return 0;
}

int ScriptedProbe::ReadModemStatus(std::uint32_t& lines) {
  if (Failed()) {
    return script_.failError;
  }
  ++record_->statusReads;
  ++readsSinceRaise_;
  const bool charged =
      record_->dtr && (script_.answerAfterReads >= 0
                           ? readsSinceRaise_ >= script_.answerAfterReads
                           : script_.chargeMicroseconds >= 0.0 &&
                                 static_cast<double>(SteadyNanoseconds() - chargeStartNs_) >=
                                     script_.chargeMicroseconds * 1e3);
  lines = charged ? script_.lines : 0;
  return 0;
}
