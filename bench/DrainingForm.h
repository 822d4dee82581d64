#pragma once
// The program's TForm1 for the benchmarks of the wait: a Start click dispatches its caption's
// repaint before the wait begins, so that each cycle's passes, like those of a loop that runs on,
// find nothing waiting.
#include <string>

#include "bench/FormPump.h"
#include "window/temperature.h"

namespace bench {

class DrainingForm : public TForm1 {
 public:
  using TForm1::TForm1;
  void SetRunState(const std::string& caption) override {
    TForm1::SetRunState(caption);
    if (caption == kRunCaption) {
      Drain();
    }
  }
};

}  // namespace bench
