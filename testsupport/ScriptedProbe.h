#pragma once
// ScriptedProbe, a test double behind the serial device's interface: a fixed charge time, one
// that never answers, or an answer after a given number of status reads, and faults after a
// given number of status reads (a cable pulled). Its shared ProbeRecord lets a test see DTR and
// the calls, also after the probe is closed. It is not a model of a real probe's timing.
#include <cerrno>
#include <cstdint>
#include <memory>

#include "platform/ProbeDevice.h"

// What a test sees of a ScriptedProbe, also after the probe is closed.
struct ProbeRecord {
  bool dtr = false;
  bool open = true;
  int statusReads = 0;
  int dtrRaises = 0;
  int dtrLowers = 0;
};

struct ProbeScript {
  double chargeMicroseconds = 100.0;  // negative: never answers
  int answerAfterReads = -1;          // >= 0: answers at that many status reads after DTR rose,
                                      // whatever the time (chargeMicroseconds is then unused)
  std::uint32_t lines = MS_CTS_ON;    // what comes on once charged
  int failAfterReads = -1;            // status reads that succeed before every call fails; -1 never
  int failError = EIO;
};

class ScriptedProbe final : public ProbeDevice {
 public:
  ScriptedProbe(const ProbeScript& script, std::shared_ptr<ProbeRecord> record);
  ~ScriptedProbe() override;

  // The record counts the calls that succeeded. Once `failAfterReads` status reads have
  // succeeded, every call fails with `failError` and changes nothing (`lines` is left alone).
  int SetDtr(bool high) override;
  int ReadModemStatus(std::uint32_t& lines) override;

 private:
  bool Failed() const;
  ProbeScript script_;
  std::shared_ptr<ProbeRecord> record_;
  std::int64_t chargeStartNs_ = 0;
  int readsSinceRaise_ = 0;
};

// The scripts most tests want: a probe that answers after the default charge time, one that never
// answers, and one that answers at the `reads`-th status read after DTR rose.
inline ProbeScript Answering() {
  return ProbeScript{};
}
inline ProbeScript Silent() {
  ProbeScript script;
  script.chargeMicroseconds = -1.0;
  return script;
}
inline ProbeScript AnsweringAt(int reads) {
  ProbeScript script;
  script.answerAfterReads = reads;
  return script;
}
