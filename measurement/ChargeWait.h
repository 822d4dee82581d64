#pragma once
// The one wait of a charge, which every measuring loop uses: the window's and `vintrel measure`'s.
// It reads the modem status once (a warm-up of the raise's path; see BeginCharge), takes the mark
// before DTR rises, raises DTR, takes the start stamp and the steady clock,
// then polls the modem inputs, a pass at a time (mark, query, the host's step, test), until one
// of the awaited inputs reads on; it takes the stop stamp and the steady clock right after that
// test, and lowers DTR. It returns why it ended, with the charge's stamps (ChargeStamps, which
// JudgeCharge bounds) and the histogram of its passes.
//
// What happens between passes is the host's: the window pumps its messages after each query and
// notices a port opened meanwhile; the service sleeps before the edge it predicts, watches its
// stop flag and its patience. A host's step can let the wait go on, start the charge again (on
// the port that the handle names by then: a new mark, DTR raised, a new start stamp, the passes
// cleared) or stop it.
//
// The bound that JudgeCharge gives rests on this code alone: the edge fell between the mark
// before the last query that read no awaited input and the stop stamp, and the charge began
// between the raise mark and the start stamp. No sleep or step of the host lies outside those
// intervals unseen: a pause in either interval widens the bound by its own length.
//
// The awaited inputs are a mask of MS_*_ON bits; the inputs that read on at the edge are given
// back, so that probes on different inputs of one port can later be told apart. WaitForCharges
// is the same wait for several probes on one port, sharing one charge: each input (or mask)
// has its own edge, stamped and bounded by the same rule, so that one disturbed edge measures
// that probe again and not its neighbours.
#include <cstdint>
#include <string>
#include <vector>

#include "measurement/CycleBound.h"
#include "measurement/SensorPort.h"

inline constexpr std::uint32_t kAnyModemInput = MS_CTS_ON | MS_DSR_ON | MS_RING_ON | MS_RLSD_ON;

enum class PassStep { kGoOn, kRestart, kStop };

// A step of WaitForCharges after a query that left some awaited input off: PassStep's three,
// and kGiveUp, which ends the wait keeping the edges seen so far (the inputs still off are not
// reached).
enum class AwaitStep { kGoOn, kRestart, kStop, kGiveUp };

struct ChargeEdgesEnd;

class ChargeWaitHost {
 public:
  virtual ~ChargeWaitHost() = default;

  // The counter that the stamps and the marks read (the same one; tests inject both).
  virtual std::uint64_t Stamp() = 0;
  virtual std::uint64_t Mark() = 0;
  virtual std::int64_t SteadyNanoseconds() = 0;  // CLOCK_MONOTONIC, beside the two stamps

  // DTR has risen and the start stamp is taken (`stamps` holds the raise mark, the start stamp
  // and the steady clock beside it); the first query follows.
  virtual PassStep Charging(const ChargeStamps& stamps) {
    static_cast<void>(stamps);
    return PassStep::kGoOn;
  }
  // Between a query and its test (the window's message pump). A restart drops that query.
  virtual PassStep Queried() { return PassStep::kGoOn; }
  // A query read none of the awaited inputs (its mark is now `stamps.lastQuietMark`); the next
  // pass follows.
  virtual PassStep Quiet(const ChargeStamps& stamps) {
    static_cast<void>(stamps);
    return PassStep::kGoOn;
  }
  // WaitForCharges' step after a query that left some awaited input off, whether or not another
  // came on at it: `stillAwaited` is the union of the masks of the inputs still off, and
  // `stamps.lastQuietMark` that query's mark (the wait's stamps: no input's stop stamp). Unless
  // a host overrides it, it is Quiet's step, so that the host of one wait serves the other.
  virtual AwaitStep Awaiting(const ChargeStamps& stamps, std::uint32_t stillAwaited);
  // The same step with what the wait holds so far (`sofar`: the inputs with their edges or marks
  // until this query, and the passes until it), for a host that hands the edges already seen on
  // before the wait ends. Unless a host overrides it, it is Awaiting's step.
  virtual AwaitStep AwaitingWith(const ChargeStamps& stamps, std::uint32_t stillAwaited,
                                 const ChargeEdgesEnd& sofar) {
    static_cast<void>(sofar);
    return Awaiting(stamps, stillAwaited);
  }
};

struct ChargeWaitEnd {
  enum class Why {
    kInputOn,  // an awaited input came on: the stamps hold the charge
    kStopped,  // a step of the host stopped the wait
    kLost,     // DTR or the status read failed: `failure` says which port and why
  };
  Why why = Why::kStopped;
  ChargeStamps stamps;
  PassHistogram passes;                 // from the mark before one query to the next's
  std::uint32_t inputsOn = 0;           // the awaited inputs that read on at the edge
  std::uint32_t inputsBeforeRaise = 0;  // every input that read on just before DTR rose
  std::uint32_t quietQueries = 0;       // queries that read no awaited input
  std::string failure;
};

// The charge time in µs that a counter of `clockMHz` gives between the two stamps, in extended
// precision, stored as a 64-bit float. For a port whose status is cached with a period of
// `statusPeriodCounts` (see JudgeCharge), half that period less: the middle of the span where
// the edge lies.
double ChargeMicroseconds(const ChargeStamps& stamps, double clockMHz,
                          std::uint64_t statusPeriodCounts = 0);

// Waits for a charge on the port that `handle` names (read anew at every port call, since a
// host's step may open another port). DTR is low again at every end: a failure to lower it after
// an edge ends the wait as kLost, since the next charge could not start from a discharged probe;
// after a stop it is let go, the port being left anyway (its loss is said at the next start).
ChargeWaitEnd WaitForCharge(SensorPort& port, const THandle& handle, std::uint32_t awaited,
                            ChargeWaitHost& host);

// One awaited input of WaitForCharges: its mask (one MS_*_ON bit for a probe; several mean the
// first of them), how its wait ended, and its own charge. Its stamps share the wait's raise
// mark, start stamp and steady start; its lastQuietMark is the mark before the last query at
// which none of its mask read on (the raise mark when none), and its stop stamp and steady
// clock are read right after the test of the query at which it first read on, so JudgeEdge
// bounds its edge alone. An input not reached has no stop stamp (0) and keeps the marks of the
// queries it saw; an input on before the raise has no stamps at all (0).
struct InputEdge {
  enum class Reached {
    kOn,             // it came on: `stamps` hold its charge
    kOnBeforeRaise,  // it read on while DTR was low, so no edge of it times a charge: not awaited
    kNotReached,     // the wait ended before it came on
  };
  std::uint32_t awaited = 0;
  Reached reached = Reached::kNotReached;
  ChargeStamps stamps;
  std::uint32_t quietQueries = 0;  // the queries that read it off
  std::uint32_t inputsOn = 0;      // of `awaited`, those read on at its edge or before the raise
};

// The end of a wait for several inputs. The passes are the wait's, shared by every input: one
// query reads all of them, so a pass costs the same whichever inputs are still awaited, and
// each input's edge is seen within one pass of that same loop, from its last quiet mark to its
// stop stamp. Their median is therefore the right figure for every input's limit (JudgeEdge for
// each input with `passes`, then AddRaise once for the charge), also for an input that came on
// at the first query and has no pass of its own. The few passes in which an input came on also read
// the stop stamp and the steady clock (tens of nanoseconds) and are too few to move the median; the
// passes after a host's step that sleeps (the service's slow polling) are long for every input
// alike.
struct ChargeEdgesEnd {
  enum class Why {
    kEveryInputOn,  // no awaited input is left off (each came on or was on before the raise)
    kGaveUp,        // the host's step gave up on the inputs still off; the others hold edges
    kStopped,       // a step of the host stopped the wait; the edges before the stop are kept
    kLost,          // DTR or the status read failed: `failure` says which port and why
  };
  Why why = Why::kStopped;
  std::vector<InputEdge> inputs;        // in the order they were asked for
  PassHistogram passes;                 // from the mark before one query to the next's
  std::uint32_t inputsBeforeRaise = 0;  // every input that read on just before DTR rose
  std::string failure;
};

// Waits on one charge for several inputs of the port, each to its own edge: DTR rises once,
// after a status read that tells which inputs are on already (those are not waited for; when
// all are, DTR does not rise), and falls when no awaited input is left off or a step ends the
// wait. The passes and the host's steps are those above, with Awaiting in place of Quiet; a
// restart begins the charge anew for every input, the edges seen so far dropped with the old
// charge. DTR is low again at every end as there: a failure to lower it ends the wait as kLost
// unless a step stopped it. WaitForCharge is this wait for one mask, with the inputs on before
// the raise awaited as well (the window's and the service's probe is timed by the first query
// that reads it on, however soon).
//
// With OnBeforeRaise::kAwaited, an input on before the raise is awaited like the others (and
// then reads on at the first query), as WaitForCharge does; the service's probe of --port is
// timed so.
enum class OnBeforeRaise { kSkipped, kAwaited };
ChargeEdgesEnd WaitForCharges(SensorPort& port, const THandle& handle,
                              const std::vector<std::uint32_t>& inputs, ChargeWaitHost& host,
                              OnBeforeRaise onBeforeRaise = OnBeforeRaise::kSkipped);
