// Whether the log's append stays O(1). One append is TForm1::Timer2Timer, the handler the log
// timer runs once a second; it is timed in a window whose log holds 10 lines against one in a
// second window whose log holds 1,000,000, both shown on Qt's offscreen platform, in alternating
// batches. Each append is timed alone and also together with the pump that follows it in the
// program (where the layout and the repaint it leaves behind are done). A third window, with
// 1,000 lines, is already past the height of the log, so every append there scrolls the view as
// it does at 1,000,000: against it the growth alone shows, without the scrolling that 10 lines
// do not need yet. The memory a line costs
// is the heap the 1,000,000 lines took, read from the allocator before and after filling.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <QString>
#include <QTextCursor>
#include <QThread>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench/BenchSupport.h"
#include "framework/Application.h"
#include "window/temperature.h"

namespace {

constexpr int kSmallLines = 10;
constexpr int kMediumLines = 1000;
constexpr int kLargeLines = 1000000;
constexpr int kRounds = 31;
constexpr int kAppendsPerBatch = 20;

double HeapBytes() {
  const struct mallinfo2 info = mallinfo2();
  return static_cast<double>(info.uordblks + info.hblkhd);
}

void Pump(int times) {
  for (int i = 0; i < times; ++i) {
    Application.ProcessMessages();
    QThread::msleep(5);
  }
}

std::unique_ptr<TForm1> ShownForm() {
  auto form = std::make_unique<TForm1>(PortNames{"sim", "sim"});
  form->LastTemp = 21.0;
  form->show();
  return form;
}

// The log as the program leaves it: lines written by Timer2Timer after Memo1 was cleared.
void FillByAppends(TForm1& form, int lines) {
  form.Memo1->clear();
  for (int i = 0; i < lines; ++i) {
    form.Timer2Timer();
  }
  Application.ProcessMessages();
}

// The same text in one insertion, so that a million lines take seconds, not hours; the last line
// is Timer2Timer's own.
void FillInBulk(TForm1& form, int lines) {
  form.Memo1->clear();
  QString text;
  text.reserve(lines * 6);
  for (int i = 1; i < lines; ++i) {
    text += QStringLiteral("21.00\n");
  }
  QTextCursor end(form.Memo1->document());
  end.movePosition(QTextCursor::End);
  end.insertText(text);
  form.Timer2Timer();
}

void BM_LogAppend(benchmark::State& state) {
  auto small = ShownForm();
  auto medium = ShownForm();
  auto large = ShownForm();
  Pump(20);
  FillByAppends(*small, kSmallLines);
  FillInBulk(*medium, kMediumLines);
  malloc_trim(0);
  const double heapBefore = HeapBytes();
  FillInBulk(*large, kLargeLines);
  Pump(20);
  const double heapAfter = HeapBytes();
  std::printf("log lines: %d and %d\n", small->Memo1->document()->blockCount() - 1,
              large->Memo1->document()->blockCount() - 1);

  auto appendAndPump = [](TForm1& form) {
    form.Timer2Timer();
    Application.ProcessMessages();
  };
  for (auto _ : state) {
    std::vector<double> smallAlone, mediumAlone, largeAlone, smallPumped, largePumped;
    for (int round = 0; round < kRounds; ++round) {
      FillByAppends(*small, kSmallLines);
      smallAlone.push_back(
          bench::MicrosecondsPerCall(kAppendsPerBatch, [&small] { small->Timer2Timer(); }));
      largeAlone.push_back(
          bench::MicrosecondsPerCall(kAppendsPerBatch, [&large] { large->Timer2Timer(); }));
      mediumAlone.push_back(
          bench::MicrosecondsPerCall(kAppendsPerBatch, [&medium] { medium->Timer2Timer(); }));
      Application.ProcessMessages();
      FillByAppends(*small, kSmallLines);
      smallPumped.push_back(
          bench::MicrosecondsPerCall(kAppendsPerBatch, [&] { appendAndPump(*small); }));
      largePumped.push_back(
          bench::MicrosecondsPerCall(kAppendsPerBatch, [&] { appendAndPump(*large); }));
    }
    state.counters["append_small_us"] = bench::Median(smallAlone);
    state.counters["append_large_us"] = bench::Median(largeAlone);
    state.counters["append_ratio"] = bench::Median(largeAlone) / bench::Median(smallAlone);
    state.counters["append_medium_us"] = bench::Median(mediumAlone);
    state.counters["append_large_per_medium"] =
        bench::Median(largeAlone) / bench::Median(mediumAlone);
    state.counters["append_pump_small_us"] = bench::Median(smallPumped);
    state.counters["append_pump_large_us"] = bench::Median(largePumped);
    state.counters["append_pump_ratio"] = bench::Median(largePumped) / bench::Median(smallPumped);
    state.counters["bytes_per_line"] = (heapAfter - heapBefore) / kLargeLines;
  }
}
BENCHMARK(BM_LogAppend)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
