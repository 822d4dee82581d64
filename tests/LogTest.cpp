// A day of the log on Qt's offscreen platform: 86,400 ticks, one a second for 24 hours, each made
// by calling Timer2Timer directly (the window's timer is stopped; the test is the timer). Every
// line must be kept, in order, and the heap may grow by a bounded amount per line.
//
// The cost of appending is recorded, not judged: each hour of ticks has its instruction count
// (where the processor's counters can be read) and the thread's CPU time written to the file
// named by VINTREL_LOG_COSTS when that is set, and the first and last hours are printed.
// tests/soak/log_cost runs this test and compares the last hours with the first.
#include <gtest/gtest.h>
#include <linux/perf_event.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <QApplication>
#include <QTextBlock>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "rtl/RegionalSettings.h"
#include "window/temperature.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizers' allocator interface (GCC ships the library but not this header).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace {

constexpr int kTicks = 86'400;
constexpr int kBlock = 3'600;  // an hour of ticks
constexpr double kBytesPerLineBound = 1024.0;

// Bytes the program has allocated and not freed. Under AddressSanitizer its allocator replaces
// the C library's, so its own count is read instead.
std::size_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 heap = mallinfo2();
  return heap.uordblks + heap.hblkhd;
#endif
}

// User-space instructions of this thread, where the kernel offers the counter; -1 elsewhere
// (virtual machines often have none).
class InstructionCounter {
 public:
  InstructionCounter() {
    perf_event_attr attributes{};
    attributes.type = PERF_TYPE_HARDWARE;
    attributes.size = sizeof attributes;
    attributes.config = PERF_COUNT_HW_INSTRUCTIONS;
    attributes.exclude_kernel = 1;
    attributes.exclude_hv = 1;
    fd_ = static_cast<int>(syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
  }
  ~InstructionCounter() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  InstructionCounter(const InstructionCounter&) = delete;
  InstructionCounter& operator=(const InstructionCounter&) = delete;

  long long Read() const {
    std::uint64_t count = 0;
    if (fd_ < 0 || read(fd_, &count, sizeof count) != static_cast<ssize_t>(sizeof count)) {
      return -1;
    }
    return static_cast<long long>(count);
  }

 private:
  int fd_ = -1;
};

long long ThreadCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

// Tick i logs i hundredths of a degree, so every line is different and says which tick wrote
// it: "0.00", "0.01", ... "863.99".
double TemperatureOfTick(int tick) {
  return tick / 100.0;
}
std::string LineOfTick(int tick) {
  const std::string hundredths = std::to_string(tick % 100);
  return std::to_string(tick / 100) + "." + (hundredths.size() == 1 ? "0" : "") + hundredths;
}

struct BlockCost {
  long long instructions;
  long long cpuNanoseconds;
};

TEST(LongLog, ADayOfTicksKeepsEveryLineInOrderInBoundedMemory) {
  SetDecimalSeparator(".");
  std::vector<std::string> boxes;
  SetErrorBoxPresenter(
      [&boxes](const std::string&, const std::string& text) { boxes.push_back(text); });
  auto form = std::make_unique<TForm1>(PortNames{"sim", "sim"});
  form->Button2->click();  // Log: clears the list and starts the timer ...
  form->Timer2->stop();    // ... which the test stands in for
  ASSERT_EQ(form->Memo1->toPlainText(), "");

  const InstructionCounter instructions;
  std::vector<BlockCost> costs;
  const std::size_t heapBefore = HeapInUse();
  for (int tick = 0; tick < kTicks; tick += kBlock) {
    const long long instructionsBefore = instructions.Read();
    const long long cpuBefore = ThreadCpuNanoseconds();
    for (int i = tick; i < tick + kBlock; ++i) {
      form->LastTemp = TemperatureOfTick(i);
      form->Timer2Timer();
    }
    costs.push_back({instructionsBefore < 0 ? -1 : instructions.Read() - instructionsBefore,
                     ThreadCpuNanoseconds() - cpuBefore});
  }
  const std::size_t heapAfter = HeapInUse();
  EXPECT_TRUE(boxes.empty()) << boxes.front();

  const QTextDocument* document = form->Memo1->document();
  ASSERT_EQ(document->blockCount(), kTicks + 1) << "one block a line and the empty last one";
  int tick = 0;
  for (QTextBlock block = document->begin(); block.isValid() && tick < kTicks;
       block = block.next(), ++tick) {
    const std::string line = block.text().toStdString();
    if (line != LineOfTick(tick)) {
      ADD_FAILURE() << "line " << tick << " reads '" << line << "', not '" << LineOfTick(tick)
                    << "'";
      break;
    }
  }
  EXPECT_EQ(tick, kTicks);
  EXPECT_EQ(document->lastBlock().text(), "");

  const double bytesPerLine =
      heapAfter > heapBefore ? static_cast<double>(heapAfter - heapBefore) / kTicks : 0.0;
  EXPECT_LT(bytesPerLine, kBytesPerLineBound)
      << "the heap grew by " << heapAfter - heapBefore << " bytes for " << kTicks << " lines";

  std::printf("log: %d lines, heap %+lld bytes, %.1f bytes a line\n", kTicks,
              static_cast<long long>(heapAfter) - static_cast<long long>(heapBefore), bytesPerLine);
  std::printf(
      "log: ticks %d-%d: %lld instructions, %lld us; ticks %d-%d: %lld instructions, "
      "%lld us\n",
      0, kBlock - 1, costs.front().instructions, costs.front().cpuNanoseconds / 1000,
      kTicks - kBlock, kTicks - 1, costs.back().instructions, costs.back().cpuNanoseconds / 1000);
  testing::Test::RecordProperty("BytesPerLine", std::to_string(bytesPerLine));
  if (const char* path = std::getenv("VINTREL_LOG_COSTS")) {
    std::ofstream file(path);
    for (std::size_t i = 0; i < costs.size(); ++i) {
      file << i * kBlock << " " << costs[i].instructions << " " << costs[i].cpuNanoseconds << "\n";
    }
  }
  form.reset();
  SetErrorBoxPresenter({});
}

}  // namespace
