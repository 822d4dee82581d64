#include "measurement/ChargeWait.h"

#include "rtl/FloatMath.h"

AwaitStep ChargeWaitHost::Awaiting(const ChargeStamps& stamps, std::uint32_t stillAwaited) {
  static_cast<void>(stillAwaited);
  switch (Quiet(stamps)) {
    case PassStep::kStop:
      return AwaitStep::kStop;
    case PassStep::kRestart:
      return AwaitStep::kRestart;
    case PassStep::kGoOn:
      break;
  }
  return AwaitStep::kGoOn;
}

namespace {

// The inputs of one charge: which are still off and the union of their masks, which the test
// of a query reads.
class AwaitedInputs {
 public:
  explicit AwaitedInputs(std::vector<InputEdge>& inputs) : inputs_(inputs) {}

  // A new charge: every input is awaited again, with no stamps; with `skipOnBeforeRaise`, not
  // those on before the raise.
  void Begin(std::uint32_t inputsBeforeRaise, bool skipOnBeforeRaise) {
    mask_ = 0;
    for (InputEdge& input : inputs_) {
      const std::uint32_t before = skipOnBeforeRaise ? input.awaited & inputsBeforeRaise : 0;
      input.reached =
          before != 0 ? InputEdge::Reached::kOnBeforeRaise : InputEdge::Reached::kNotReached;
      input.stamps = {};
      input.quietQueries = 0;
      input.inputsOn = before;
      if (before == 0) {
        mask_ |= input.awaited;
      }
    }
  }
  // DTR has risen: the awaited inputs' charge starts with these stamps.
  void Raised(const ChargeStamps& stamps) {
    for (InputEdge& input : inputs_) {
      if (input.reached == InputEdge::Reached::kNotReached) {
        input.stamps = stamps;
      }
    }
  }
  // A query read `status`, and `stop` with `stopNanoseconds` was read right after its test: the
  // inputs that read on there have their edge.
  void Edges(std::uint32_t status, std::uint64_t stop, std::int64_t stopNanoseconds) {
    mask_ = 0;
    for (InputEdge& input : inputs_) {
      if (input.reached != InputEdge::Reached::kNotReached) {
        continue;
      }
      if (const std::uint32_t on = status & input.awaited; on != 0) {
        input.reached = InputEdge::Reached::kOn;
        input.stamps.stop = stop;
        input.stamps.stopNanoseconds = stopNanoseconds;
        input.inputsOn = on;
      } else {
        mask_ |= input.awaited;
      }
    }
  }
  // A query marked `queryMark` read the inputs still awaited off.
  void Quiet(std::uint64_t queryMark) {
    for (InputEdge& input : inputs_) {
      if (input.reached == InputEdge::Reached::kNotReached) {
        input.stamps.lastQuietMark = queryMark;
        ++input.quietQueries;
      }
    }
  }
  bool Any() const {
    for (const InputEdge& input : inputs_) {
      if (input.reached == InputEdge::Reached::kNotReached) {
        return true;
      }
    }
    return false;
  }
  std::uint32_t Mask() const { return mask_; }

 private:
  std::vector<InputEdge>& inputs_;
  std::uint32_t mask_ = 0;
};

// The start of a charge: a status read, then, unless no input is left to await, the mark, DTR
// up, the start stamp and the steady clock beside it. False, with the failure, when the status
// cannot be read or DTR cannot be raised.
//
// The read warms the path that the raise takes (the system call, the descriptor, the driver's
// lock and data) after the rest has left it cold, so that the raise, most of a shown bound, takes
// a warm path's time; it also tells which inputs were on while DTR was still low.
bool BeginCharges(SensorPort& port, THandle handle, ChargeWaitHost& host, AwaitedInputs& awaited,
                  bool skipOnBeforeRaise, ChargeEdgesEnd& end, ChargeStamps& stamps) {
  Result<std::uint32_t> before = port.ReadStatus(handle);
  if (!before) {
    end.failure = std::move(before).TakeFailure().message;
    return false;
  }
  end.inputsBeforeRaise = *before;
  awaited.Begin(*before, skipOnBeforeRaise);
  end.passes.Clear();
  if (!awaited.Any()) {
    return true;
  }
  stamps.raiseMark = host.Mark();
  if (Result<> raised = port.RaiseDtr(handle); !raised) {
    end.failure = std::move(raised).TakeFailure().message;
    return false;
  }
  stamps.start = host.Stamp();
  stamps.startNanoseconds = host.SteadyNanoseconds();
  stamps.lastQuietMark = stamps.raiseMark;
  awaited.Raised(stamps);
  return true;
}

ChargeEdgesEnd::Why PollEdges(SensorPort& port, const THandle& handle, ChargeWaitHost& host,
                              bool skipOnBeforeRaise, ChargeEdgesEnd& end) {
  AwaitedInputs awaited(end.inputs);
  for (;;) {
    ChargeStamps stamps;
    if (!BeginCharges(port, handle, host, awaited, skipOnBeforeRaise, end, stamps)) {
      return ChargeEdgesEnd::Why::kLost;
    }
    if (!awaited.Any()) {
      return ChargeEdgesEnd::Why::kEveryInputOn;
    }
    const PassStep charging = host.Charging(stamps);
    if (charging == PassStep::kStop) {
      return ChargeEdgesEnd::Why::kStopped;
    }
    bool restart = charging == PassStep::kRestart;
    bool queried = false;
    while (!restart) {
      const std::uint64_t queryMark = host.Mark();
      if (queried) {
        end.passes.Add(queryMark - stamps.lastQuietMark);
      }
      Result<std::uint32_t> status = port.ReadStatus(handle);
      if (!status) {
        end.failure = std::move(status).TakeFailure().message;
        return ChargeEdgesEnd::Why::kLost;
      }
      switch (host.Queried()) {
        case PassStep::kStop:
          return ChargeEdgesEnd::Why::kStopped;
        case PassStep::kRestart:
          restart = true;
          continue;
        case PassStep::kGoOn:
          break;
      }
      if ((*status & awaited.Mask()) != 0) {
        const std::uint64_t stop = host.Stamp();
        const std::int64_t stopNanoseconds = host.SteadyNanoseconds();
        awaited.Edges(*status, stop, stopNanoseconds);
        if (!awaited.Any()) {
          return ChargeEdgesEnd::Why::kEveryInputOn;
        }
      }
      awaited.Quiet(queryMark);
      stamps.lastQuietMark = queryMark;
      queried = true;
      switch (host.AwaitingWith(stamps, awaited.Mask(), end)) {
        case AwaitStep::kStop:
          return ChargeEdgesEnd::Why::kStopped;
        case AwaitStep::kGiveUp:
          return ChargeEdgesEnd::Why::kGaveUp;
        case AwaitStep::kRestart:
          restart = true;
          break;
        case AwaitStep::kGoOn:
          break;
      }
    }
  }
}

ChargeEdgesEnd WaitEdges(SensorPort& port, const THandle& handle,
                         const std::vector<std::uint32_t>& inputs, ChargeWaitHost& host,
                         bool skipOnBeforeRaise) {
  ChargeEdgesEnd end;
  end.inputs.reserve(inputs.size());
  for (const std::uint32_t input : inputs) {
    end.inputs.push_back(InputEdge{input, InputEdge::Reached::kNotReached, {}, 0, 0});
  }
  end.why = PollEdges(port, handle, host, skipOnBeforeRaise, end);
  if (end.why == ChargeEdgesEnd::Why::kLost) {
    static_cast<void>(port.LowerDtr(handle));  // most often gone with the port; tried anyway
    return end;
  }
  Result<> lowered = port.LowerDtr(handle);
  if (end.why != ChargeEdgesEnd::Why::kStopped && !lowered) {
    end.why = ChargeEdgesEnd::Why::kLost;
    end.failure = std::move(lowered).TakeFailure().message;
  }
  return end;
}

}  // namespace

ChargeEdgesEnd WaitForCharges(SensorPort& port, const THandle& handle,
                              const std::vector<std::uint32_t>& inputs, ChargeWaitHost& host,
                              OnBeforeRaise onBeforeRaise) {
  return WaitEdges(port, handle, inputs, host, onBeforeRaise == OnBeforeRaise::kSkipped);
}

ChargeWaitEnd WaitForCharge(SensorPort& port, const THandle& handle, std::uint32_t awaited,
                            ChargeWaitHost& host) {
  ChargeEdgesEnd edges = WaitEdges(port, handle, {awaited}, host, false);
  const InputEdge& input = edges.inputs.front();
  ChargeWaitEnd end;
  switch (edges.why) {
    case ChargeEdgesEnd::Why::kEveryInputOn:
      end.why = ChargeWaitEnd::Why::kInputOn;
      break;
    case ChargeEdgesEnd::Why::kLost:
      end.why = ChargeWaitEnd::Why::kLost;
      break;
    case ChargeEdgesEnd::Why::kGaveUp:  // only a host that overrides Awaiting gives up
    case ChargeEdgesEnd::Why::kStopped:
      end.why = ChargeWaitEnd::Why::kStopped;
      break;
  }
  end.stamps = input.stamps;
  end.passes = edges.passes;
  end.inputsOn = input.inputsOn;
  end.inputsBeforeRaise = edges.inputsBeforeRaise;
  end.quietQueries = input.quietQueries;
  end.failure = std::move(edges.failure);
  return end;
}

double ChargeMicroseconds(const ChargeStamps& stamps, double clockMHz,
                          std::uint64_t statusPeriodCounts) {
  const auto counts = static_cast<std::int64_t>(stamps.stop - stamps.start);
  const long double centre =
      static_cast<long double>(counts) - static_cast<long double>(statusPeriodCounts) / 2.0L;
  return StoreDouble(Divide(centre, clockMHz));
}
