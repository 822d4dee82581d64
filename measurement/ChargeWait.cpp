#include "measurement/ChargeWait.h"

#include "rtl/FloatMath.h"

namespace {

// A status read, the mark, DTR up, the start stamp and the steady clock beside it. False, with
// the failure, when the status cannot be read or DTR cannot be raised.
//
// The read warms the path that the raise takes (the system call, the descriptor, the driver's
// lock and data) after the rest has left it cold, so that the raise, most of a shown bound, takes
// a warm path's time; it also tells which inputs were on while DTR was still low.
bool BeginCharge(SensorPort& port, THandle handle, ChargeWaitHost& host, ChargeWaitEnd& end) {
  Result<std::uint32_t> before = port.ReadStatus(handle);
  if (!before) {
    end.failure = std::move(before).TakeFailure().message;
    return false;
  }
  end.inputsBeforeRaise = *before;
  end.stamps.raiseMark = host.Mark();
  if (Result<> raised = port.RaiseDtr(handle); !raised) {
    end.failure = std::move(raised).TakeFailure().message;
    return false;
  }
  end.stamps.start = host.Stamp();
  end.stamps.startNanoseconds = host.SteadyNanoseconds();
  end.stamps.lastQuietMark = end.stamps.raiseMark;
  end.passes.Clear();
  end.quietQueries = 0;
  return true;
}

ChargeWaitEnd::Why Poll(SensorPort& port, const THandle& handle, std::uint32_t awaited,
                        ChargeWaitHost& host, ChargeWaitEnd& end) {
  for (;;) {
    if (!BeginCharge(port, handle, host, end)) {
      return ChargeWaitEnd::Why::kLost;
    }
    const PassStep charging = host.Charging(end.stamps);
    if (charging == PassStep::kStop) {
      return ChargeWaitEnd::Why::kStopped;
    }
    bool restart = charging == PassStep::kRestart;
    while (!restart) {
      const std::uint64_t queryMark = host.Mark();
      if (end.quietQueries != 0) {
        end.passes.Add(queryMark - end.stamps.lastQuietMark);
      }
      Result<std::uint32_t> status = port.ReadStatus(handle);
      if (!status) {
        end.failure = std::move(status).TakeFailure().message;
        return ChargeWaitEnd::Why::kLost;
      }
      switch (host.Queried()) {
        case PassStep::kStop:
          return ChargeWaitEnd::Why::kStopped;
        case PassStep::kRestart:
          restart = true;
          continue;
        case PassStep::kGoOn:
          break;
      }
      if ((*status & awaited) != 0) {
        end.stamps.stop = host.Stamp();
        end.stamps.stopNanoseconds = host.SteadyNanoseconds();
        end.inputsOn = *status & awaited;
        return ChargeWaitEnd::Why::kInputOn;
      }
      end.stamps.lastQuietMark = queryMark;
      ++end.quietQueries;
      switch (host.Quiet(end.stamps)) {
        case PassStep::kStop:
          return ChargeWaitEnd::Why::kStopped;
        case PassStep::kRestart:
          restart = true;
          break;
        case PassStep::kGoOn:
          break;
      }
    }
  }
}

}  // namespace

ChargeWaitEnd WaitForCharge(SensorPort& port, const THandle& handle, std::uint32_t awaited,
                            ChargeWaitHost& host) {
  ChargeWaitEnd end;
  end.why = Poll(port, handle, awaited, host, end);
  if (end.why == ChargeWaitEnd::Why::kLost) {
    static_cast<void>(port.LowerDtr(handle));  // most often gone with the port; tried anyway
    return end;
  }
  Result<> lowered = port.LowerDtr(handle);
  if (end.why == ChargeWaitEnd::Why::kInputOn && !lowered) {
    end.why = ChargeWaitEnd::Why::kLost;
    end.failure = std::move(lowered).TakeFailure().message;
  }
  return end;
}

double ChargeMicroseconds(const ChargeStamps& stamps, double clockMHz,
                          std::uint64_t statusPeriodCounts) {
  const auto counts = static_cast<std::int64_t>(stamps.stop - stamps.start);
  const long double centre =
      static_cast<long double>(counts) - static_cast<long double>(statusPeriodCounts) / 2.0L;
  return StoreDouble(Divide(centre, clockMHz));
}
