#pragma once
// Pumping the benchmarks' windows between the measured parts.
#include <QThread>

#include "framework/Application.h"

namespace bench {

// Pumps a shown window for `rounds` times 10 ms, until its exposure, layout and first paint are
// over.
inline void Settle(int rounds = 50) {
  for (int i = 0; i < rounds; ++i) {
    Application.ProcessMessages();
    QThread::msleep(10);
  }
}

// Dispatches what a cycle's displays posted (layout, paint), so that the next wait starts with
// nothing waiting, as most passes of a wait do.
inline void Drain() {
  for (int i = 0; i < 20; ++i) {
    Application.ProcessMessages();
  }
}

}  // namespace bench
