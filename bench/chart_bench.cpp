// What the trend window costs: a redraw with a day of samples against one with a thousand, the
// price of adding a sample to a full store against an almost empty one, and what a shown trend
// window does to the measurement loop of the main window beside it (vintrel --chart).
//
// BM_Redraw: two trend windows of 800x450, drawn once with Render so that the chart has laid its
// plot area out, both on the span of one day; one holds 86,400 samples (a day at one a second),
// the other 1,000 spread over the same day. The temperature moves (a slow wave with a ripple), so
// a column of the day holds a band. Rounds alternate between the two, in turn first: Redraw()
// alone (the reduction, the series' replace, the axes), then the events it posted dispatched
// (the chart lays its series out), then Render(800x450), which redraws, lets the layout run and
// paints the scene into an image, as a window's paint would. The windows are not shown, so no
// paint of their own comes between. Each figure is the median over the rounds.
//
// BM_AddSample: TrendWindow::AddSample, as the main window's observer calls it for each shown
// cycle, timed in batches of 100 calls at one sample a second after the newest. The full window
// holds 10^6 samples (11.6 days, all kept: the store drops only what is 30 days behind the
// newest); for the almost empty one a new window is made for each batch and given 10 samples, so
// each batch starts on 10 again. TrendStore::Add is timed the same way as a reference, its small
// store cleared and given its 10 samples again between batches, so that it writes again into the
// blocks it has just freed, still in the cache, where the full store's blocks are new to it. The
// two sizes take turns; the figures are the medians of the batches, and their page faults are
// counted.
//
// BM_WaitPassWithChart: the main window's own measurement loop, started with its Start button, on
// a pseudo-terminal whose input comes on at the 1,000th status read after DTR rose (as in
// wait_bench: the real TIOCMGET in every pass, the rest not sleeping). The run is cut in blocks
// of at least 1.2 s, with and without the chart in turn (ABBA): for a block with it, a trend window
// is made in the rest, given a day of history at one a second ending now, set to the span of a
// day, shown and let settle, and the form's shown observer feeds it every shown cycle, as
// vintrel --chart does; the window's own timer then redraws it once a second inside the loop's
// pumps, some of them in a wait. The figure is the median pass of each condition; the cycles in
// whose wait a redraw ran are counted apart, with their passes and whether they were shown. The
// pump alone, with nothing waiting, is timed in each rest.
//
// BM_ShownWithChart: the same loop on the simulated probe "sim:21,steady" with the real 500 ms
// rest, in blocks of 12 cycles with and without the chart (ABBA again, 96 cycles in all): the
// shown cycles' temperatures against 21 °C, to see that the cycles a redraw disturbs are the
// ones the loop refuses to show.
#include <benchmark/benchmark.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QDateTime>
#include <QThread>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "bench/BenchSupport.h"
#include "bench/DrainingForm.h"
#include "bench/FormPump.h"
#include "chart/TrendWindow.h"
#include "clock/TimeStampCounter.h"
#include "framework/Application.h"
#include "framework/ErrorBox.h"
#include "platform/ProbeDevice.h"
#include "platform/Scheduling.h"
#include "platform/SimulatedProbe.h"
#include "testsupport/PtyProbe.h"
#include "trend/TrendStore.h"
#include "window/temperature.h"

namespace {

const QSize kChartSize(800, 450);
constexpr std::int64_t kSecond = 1000;
constexpr int kDaySamples = 86'400;
constexpr int kFewSamples = 1'000;
constexpr int kRedrawRounds = 31;
constexpr int kFullStore = 1'000'000;
constexpr int kEmptyStore = 10;
constexpr int kAddsPerBatch = 100;
constexpr int kAddRounds = 201;
constexpr int kPassesPerCycle = 1000;
constexpr double kBlockSeconds = 1.2;
constexpr int kPassBlocks = 8;
constexpr double kProbeTemperature = 21.0;
constexpr char kProbeDevice[] = "sim:21,steady";
constexpr int kShownBlocks = 8;
constexpr int kCyclesPerShownBlock = 12;

// Blocks with the chart in the order ABBA ABBA..., beginning with one without.
bool ChartInBlock(int block) {
  return block % 4 == 1 || block % 4 == 2;
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <class Call>
double MillisecondsOf(Call&& call) {
  const auto start = std::chrono::steady_clock::now();
  call();
  return 1000.0 * Seconds(std::chrono::steady_clock::now() - start);
}

long MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

double Largest(const std::vector<double>& values) {
  double largest = 0.0;
  for (const double v : values) {
    largest = std::max(largest, v);
  }
  return largest;
}

// A room's temperature: a wave of a few hours with a ripple of minutes on it.
double TemperatureAt(std::int64_t unixMilliseconds) {
  const double seconds = static_cast<double>(unixMilliseconds % (86'400 * kSecond)) / 1000.0;
  return 21.0 + 1.5 * std::sin(seconds / 7'000.0) + 0.2 * std::sin(seconds / 97.0);
}

// `count` samples `spacing` ms apart, the last one at `newest`.
void Fill(TrendWindow& window, int count, std::int64_t newest, std::int64_t spacing) {
  for (int i = 0; i < count; ++i) {
    const std::int64_t time = newest - static_cast<std::int64_t>(count - 1 - i) * spacing;
    window.AddSample(time, TemperatureAt(time));
  }
}

std::int64_t NowMilliseconds() {
  return QDateTime::currentMSecsSinceEpoch();
}

void ReportWindowErrors(const char* bench) {
  static std::string name;
  name = bench;
  SetErrorBoxPresenter([](const std::string&, const std::string& text) {
    std::fprintf(stderr, "%s: the window reported: %s\n", name.c_str(), text.c_str());
    std::exit(1);
  });
}

void BM_Redraw(benchmark::State& state) {
  const std::int64_t newest = NowMilliseconds();
  TrendWindow day;
  TrendWindow few;
  Fill(day, kDaySamples, newest, kSecond);
  Fill(few, kFewSamples, newest, kOneDay / kFewSamples);
  for (TrendWindow* window : {&day, &few}) {
    window->SetSpan(kOneDay);
    window->Render(kChartSize);
  }
  struct Figures {
    std::vector<double> reduce, redraw, layout, render;
  } dayFigures, fewFigures;
  auto measure = [](TrendWindow& window, Figures& figures) {
    // The store's part of a redraw, with the window's own arguments.
    const TrendStore& store = window.Store();
    // Not a structured binding: Clang before 16 cannot capture one in the lambda below.
    const std::pair<std::int64_t, std::int64_t> bounds =
        SpanBounds(store, window.Span(), NowMilliseconds());
    const std::int64_t from = bounds.first;
    const std::int64_t to = bounds.second;
    const int columns = static_cast<int>(window.Chart()->plotArea().width());
    figures.reduce.push_back(MillisecondsOf([&] {
      benchmark::DoNotOptimize(ReduceToColumns(store, from, to, columns, GapFor(store)));
      benchmark::DoNotOptimize(FiguresWithin(store, from, to));
    }));
    const double redraw = MillisecondsOf([&window] { window.Redraw(); });
    const double layout = MillisecondsOf([] { QCoreApplication::processEvents(); });
    figures.redraw.push_back(redraw);
    figures.layout.push_back(redraw + layout);
    QImage image;
    figures.render.push_back(MillisecondsOf([&] { image = window.Render(kChartSize); }));
    benchmark::DoNotOptimize(image.constBits());
  };
  for (auto _ : state) {
    for (int i = 0; i < kRedrawRounds; ++i) {
      if (i % 2 == 0) {
        measure(day, dayFigures);
        measure(few, fewFigures);
      } else {
        measure(few, fewFigures);
        measure(day, dayFigures);
      }
    }
  }
  const auto points = [](const TrendWindow& window) {
    qsizetype count = 0;
    for (const QLineSeries* line : window.Lines()) {
      count += line->count();
    }
    return static_cast<double>(count);
  };
  const double dayRedraw = bench::Median(dayFigures.redraw);
  const double fewRedraw = bench::Median(fewFigures.redraw);
  const double dayLayout = bench::Median(dayFigures.layout);
  const double fewLayout = bench::Median(fewFigures.layout);
  const double dayRender = bench::Median(dayFigures.render);
  const double fewRender = bench::Median(fewFigures.render);
  std::printf("the store's part (ReduceToColumns, FiguresWithin): day %.3f ms, 1,000 %.3f ms\n",
              bench::Median(dayFigures.reduce), bench::Median(fewFigures.reduce));
  std::printf(
      "Redraw: day %.3f ms, 1,000 %.3f ms; with the layout %.3f / %.3f ms; Render %.3f / "
      "%.3f ms (worst %.3f / %.3f ms)\n",
      dayRedraw, fewRedraw, dayLayout, fewLayout, dayRender, fewRender, Largest(dayFigures.render),
      Largest(fewFigures.render));
  state.counters["day_samples"] = static_cast<double>(day.Store().Size());
  state.counters["few_samples"] = static_cast<double>(few.Store().Size());
  state.counters["plot_width_px"] = day.Chart()->plotArea().width();
  state.counters["day_points"] = points(day);
  state.counters["few_points"] = points(few);
  state.counters["day_redraw_ms"] = dayRedraw;
  state.counters["few_redraw_ms"] = fewRedraw;
  state.counters["redraw_ratio"] = dayRedraw / fewRedraw;
  state.counters["day_redraw_max_ms"] = Largest(dayFigures.redraw);
  state.counters["day_reduce_ms"] = bench::Median(dayFigures.reduce);
  state.counters["few_reduce_ms"] = bench::Median(fewFigures.reduce);
  state.counters["day_layout_ms"] = dayLayout;
  state.counters["few_layout_ms"] = fewLayout;
  state.counters["layout_ratio"] = dayLayout / fewLayout;
  state.counters["day_render_ms"] = dayRender;
  state.counters["few_render_ms"] = fewRender;
  state.counters["render_ratio"] = dayRender / fewRender;
  state.counters["day_render_max_ms"] = Largest(dayFigures.render);
}
BENCHMARK(BM_Redraw)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_AddSample(benchmark::State& state) {
  // The full stores end 10^6 s ago, so that the samples added to them stay in the past.
  const std::int64_t newest = NowMilliseconds() - static_cast<std::int64_t>(kFullStore) * kSecond;
  TrendWindow full;
  Fill(full, kFullStore, newest, kSecond);
  TrendStore fullStore;
  for (int i = 0; i < kFullStore; ++i) {
    const std::int64_t time = newest - static_cast<std::int64_t>(kFullStore - 1 - i) * kSecond;
    fullStore.Add({time, static_cast<float>(TemperatureAt(time))});
  }
  TrendStore emptyStore;
  std::int64_t fullNext = newest + kSecond;
  std::int64_t fullStoreNext = newest + kSecond;
  std::vector<double> fullNs, emptyNs, fullStoreNs, emptyStoreNs;

  // The page faults of the batches, which a store that grows into new memory takes.
  long fullFaults = 0;
  long emptyFaults = 0;
  long fullStoreFaults = 0;
  long emptyStoreFaults = 0;
  auto addTo = [](auto& target, std::int64_t& next, long& faults) {
    const long before = MinorFaults();
    const double ns = 1000.0 * bench::MicrosecondsPerCall(kAddsPerBatch, [&target, &next] {
                        if constexpr (std::is_same_v<std::decay_t<decltype(target)>, TrendWindow>) {
                          target.AddSample(next, 21.25);
                        } else {
                          target.Add({next, 21.25F});
                        }
                        next += kSecond;
                      });
    faults += MinorFaults() - before;
    return ns;
  };
  auto emptyWindowBatch = [&] {
    TrendWindow empty;
    Fill(empty, kEmptyStore, newest, kSecond);
    std::int64_t next = newest + kSecond;
    emptyNs.push_back(addTo(empty, next, emptyFaults));
    if (empty.Store().Size() != static_cast<std::size_t>(kEmptyStore + kAddsPerBatch)) {
      std::fprintf(stderr, "chart_bench: the small window holds %zu samples\n",
                   empty.Store().Size());
      std::exit(1);
    }
  };
  auto emptyStoreBatch = [&] {
    emptyStore.Clear();
    for (int i = 0; i < kEmptyStore; ++i) {
      emptyStore.Add({newest - static_cast<std::int64_t>(kEmptyStore - 1 - i) * kSecond, 21.0F});
    }
    std::int64_t next = newest + kSecond;
    emptyStoreNs.push_back(addTo(emptyStore, next, emptyStoreFaults));
  };
  for (auto _ : state) {
    for (int i = 0; i < kAddRounds; ++i) {
      if (i % 2 == 0) {
        fullNs.push_back(addTo(full, fullNext, fullFaults));
        emptyWindowBatch();
        fullStoreNs.push_back(addTo(fullStore, fullStoreNext, fullStoreFaults));
        emptyStoreBatch();
      } else {
        emptyWindowBatch();
        fullNs.push_back(addTo(full, fullNext, fullFaults));
        emptyStoreBatch();
        fullStoreNs.push_back(addTo(fullStore, fullStoreNext, fullStoreFaults));
      }
    }
  }
  const auto expected = static_cast<std::size_t>(kFullStore + kAddRounds * kAddsPerBatch);
  if (full.Store().Size() != expected || fullStore.Size() != expected) {
    std::fprintf(stderr, "chart_bench: the full stores hold %zu and %zu of %zu samples\n",
                 full.Store().Size(), fullStore.Size(), expected);
    std::exit(1);
  }
  const double fullAdd = bench::Median(fullNs);
  const double emptyAdd = bench::Median(emptyNs);
  std::printf(
      "AddSample: %.2f ns a call at 10^6, %.2f ns at 10 (means %.2f / %.2f ns); "
      "TrendStore::Add %.2f / %.2f ns\n",
      fullAdd, emptyAdd, bench::Mean(fullNs), bench::Mean(emptyNs), bench::Median(fullStoreNs),
      bench::Median(emptyStoreNs));
  state.counters["full_samples"] = static_cast<double>(full.Store().Size());
  state.counters["add_full_ns"] = fullAdd;
  state.counters["add_empty_ns"] = emptyAdd;
  state.counters["add_ratio"] = fullAdd / emptyAdd;
  state.counters["add_full_mean_ns"] = bench::Mean(fullNs);
  state.counters["add_empty_mean_ns"] = bench::Mean(emptyNs);
  state.counters["add_mean_ratio"] = bench::Mean(fullNs) / bench::Mean(emptyNs);
  state.counters["store_full_ns"] = bench::Median(fullStoreNs);
  state.counters["store_empty_ns"] = bench::Median(emptyStoreNs);
  const double adds = double(kAddRounds) * kAddsPerBatch / 1000.0;
  state.counters["full_faults_per_1000"] = static_cast<double>(fullFaults) / adds;
  state.counters["empty_faults_per_1000"] = static_cast<double>(emptyFaults) / adds;
  state.counters["store_full_faults_per_1000"] = static_cast<double>(fullStoreFaults) / adds;
  state.counters["store_empty_faults_per_1000"] = static_cast<double>(emptyStoreFaults) / adds;
  state.counters["store_ratio"] = bench::Median(fullStoreNs) / bench::Median(emptyStoreNs);
}
BENCHMARK(BM_AddSample)->Iterations(1)->Unit(benchmark::kMillisecond);

// The trend window of vintrel --chart, made and fed for the blocks with the chart: a day of
// history at one a second ending now, the span of a day, shown.
class ChartBeside {
 public:
  // The form takes the window of the moment as a sink; the form must outlive this object.
  explicit ChartBeside(TForm1& form) {
    auto shown = std::make_unique<Shown>();
    shown_ = shown.get();
    form.AddSink(std::move(shown));
  }
  ~ChartBeside() { Close(); }

  void Open() {
    window_ = std::make_unique<TrendWindow>();
    Fill(*window_, kDaySamples, NowMilliseconds() - kSecond, kSecond);
    window_->SetSpan(kOneDay);
    window_->show();
    shown_->window = window_.get();
    bench::Settle(30);
  }
  void Close() {
    if (!window_) {
      return;
    }
    shown_->window = nullptr;
    redrawsBefore_ += window_->Redraws();
    window_.reset();
    bench::Drain();
  }
  bool IsOpen() const { return window_ != nullptr; }
  // Redraws so far, of all the windows that were open.
  std::uint64_t Redraws() const { return redrawsBefore_ + (window_ ? window_->Redraws() : 0); }

 private:
  // The trend window while one is open, as --chart feeds it.
  class Shown final : public SampleSink {
   public:
    void Take(const RecordSample& sample) override {
      if (window != nullptr) {
        window->AddSample(sample.unixMilliseconds, sample.temperatureCelsius);
      }
    }
    std::vector<SinkReport> TakeReports() override { return {}; }
    TrendWindow* window = nullptr;
  };

  Shown* shown_;
  std::unique_ptr<TrendWindow> window_;
  std::uint64_t redrawsBefore_ = 0;
};

// A probe device that notes the redraws made so far at each DTR rise, just before the start
// stamp, so that those made in a wait can be told from those made in a rest.
class NotingProbe final : public ProbeDevice {
 public:
  NotingProbe(std::unique_ptr<ProbeDevice> device, const ChartBeside* const& chart,
              std::uint64_t& redrawsAtRaise)
      : device_(std::move(device)), chart_(chart), redrawsAtRaise_(redrawsAtRaise) {}

  int SetDtr(bool high) override {
    if (high && chart_ != nullptr) {
      redrawsAtRaise_ = chart_->Redraws();
    }
    return device_->SetDtr(high);
  }
  int ReadModemStatus(std::uint32_t& lines) override { return device_->ReadModemStatus(lines); }

 private:
  std::unique_ptr<ProbeDevice> device_;
  const ChartBeside* const& chart_;
  std::uint64_t& redrawsAtRaise_;
};

using BenchForm = bench::DrainingForm;

struct LoopCycle {
  bool chart;
  bool shown;
  bool redrawInWait;
  double passUs;       // (stop - start) / passes, for the pseudo-terminal's loop
  double temperature;  // LastTemp, the probe's when shown
  double pumpUs;       // the pump alone with nothing waiting, after the cycle
};

// The figures of one condition's cycles.
struct Condition {
  std::vector<double> pass, redrawPass, errors, pump;
  int cycles = 0;
  int shown = 0;
  int redrawCycles = 0;
  int redrawShown = 0;
  double worstShownPassUs = 0.0;  // the pass (or charge) of the shown cycle farthest off
};

Condition Gather(const std::vector<LoopCycle>& cycles, bool chart) {
  Condition c;
  for (const LoopCycle& cycle : cycles) {
    if (cycle.chart != chart) {
      continue;
    }
    ++c.cycles;
    c.pump.push_back(cycle.pumpUs);
    c.shown += cycle.shown ? 1 : 0;
    if (cycle.redrawInWait) {
      ++c.redrawCycles;
      c.redrawShown += cycle.shown ? 1 : 0;
      c.redrawPass.push_back(cycle.passUs);
    } else {
      c.pass.push_back(cycle.passUs);
    }
    if (cycle.shown) {
      const double error = std::fabs(cycle.temperature - kProbeTemperature);
      if (c.errors.empty() || error > Largest(c.errors)) {
        c.worstShownPassUs = cycle.passUs;
      }
      c.errors.push_back(error);
    }
  }
  return c;
}

void BM_WaitPassWithChart(benchmark::State& state) {
  ReportWindowErrors("chart_bench");
  const Pty pty(Pty::SlaveDescriptor::kKeep);
  if (pty.Error() != 0) {
    std::fprintf(stderr, "chart_bench: openpty: %s\n", std::strerror(pty.Error()));
    std::exit(1);
  }
  std::vector<LoopCycle> cycles;
  BenchForm* form = nullptr;
  std::unique_ptr<ChartBeside> chart;
  const ChartBeside* noting = nullptr;
  std::uint64_t redrawsAtRaise = 0;
  int block = 0;
  auto blockStart = std::chrono::steady_clock::now();

  auto opener = [&noting, &redrawsAtRaise](const std::string& device) {
    DeviceOpenResult opened = OpenCharging(device, kPassesPerCycle);
    if (opened.device) {
      opened.device =
          std::make_unique<NotingProbe>(std::move(opened.device), noting, redrawsAtRaise);
    }
    return opened;
  };
  auto rest = [&](unsigned) {
    const bool open = chart->IsOpen();
    const bool redrawn = open && chart->Redraws() != redrawsAtRaise;
    cycles.push_back(
        {open, form->LastCycle.shown, redrawn,
         static_cast<double>(form->StopStamp - form->StartStamp) / ClockMHz / kPassesPerCycle,
         form->LastTemp, 0.0});
    bench::Drain();
    cycles.back().pumpUs =
        bench::MicrosecondsPerCall(kPassesPerCycle, [] { Application.ProcessMessages(); });
    if (Seconds(std::chrono::steady_clock::now() - blockStart) < kBlockSeconds) {
      return;
    }
    if (++block == kPassBlocks) {
      form->SetRunState(kStoppedCaption);
      return;
    }
    chart->Close();
    if (ChartInBlock(block)) {
      chart->Open();
    }
    blockStart = std::chrono::steady_clock::now();
  };

  form = new BenchForm(PortNames{pty.SlavePath(), pty.SlavePath()}, opener,
                       CycleTiming{GetTimeStamp, rest, GetTimeStamp, SteadyNanoseconds});
  chart = std::make_unique<ChartBeside>(*form);
  noting = chart.get();
  form->show();
  bench::Settle(30);
  form->Button1Click();  // Calibrate
  form->Button3Click();  // Open COM1
  bench::Settle(30);
  for (auto _ : state) {
    blockStart = std::chrono::steady_clock::now();
    form->Button7Click();
  }
  const std::uint64_t redraws = chart->Redraws();
  chart.reset();
  if (block != kPassBlocks || form->CyclesMeasured != cycles.size()) {
    std::fprintf(stderr, "chart_bench: the loop ended after %d of %d blocks\n", block, kPassBlocks);
    std::exit(1);
  }
  delete form;
  SetErrorBoxPresenter({});

  const Condition with = Gather(cycles, true);
  const Condition without = Gather(cycles, false);
  const double pass = bench::Median(with.pass);
  const double quiet = bench::Median(without.pass);
  std::printf(
      "wait pass: %.3f µs with the chart (%d cycles), %.3f µs without (%d cycles); %llu "
      "redraws, %d of them in a wait: passes median %.3f µs, worst %.3f µs, %d shown\n",
      pass, with.cycles, quiet, without.cycles, static_cast<unsigned long long>(redraws),
      with.redrawCycles, bench::Median(with.redrawPass), Largest(with.redrawPass),
      with.redrawShown);
  state.counters["pass_us"] = pass;
  state.counters["quiet_pass_us"] = quiet;
  state.counters["pass_ratio"] = pass / quiet;
  state.counters["pump_us"] = bench::Median(with.pump);
  state.counters["quiet_pump_us"] = bench::Median(without.pump);
  state.counters["pass_mean_us"] = bench::Mean(with.pass);
  state.counters["quiet_pass_mean_us"] = bench::Mean(without.pass);
  state.counters["cycles"] = with.cycles;
  state.counters["quiet_cycles"] = without.cycles;
  state.counters["shown_share"] = with.cycles > 0 ? with.shown / double(with.cycles) : 0.0;
  state.counters["quiet_shown_share"] =
      without.cycles > 0 ? without.shown / double(without.cycles) : 0.0;
  state.counters["redraws"] = static_cast<double>(redraws);
  state.counters["redraw_cycles"] = with.redrawCycles;
  state.counters["redraw_shown"] = with.redrawShown;
  state.counters["redraw_pass_median_us"] = bench::Median(with.redrawPass);
  state.counters["redraw_pass_max_us"] = Largest(with.redrawPass);
}
BENCHMARK(BM_WaitPassWithChart)->Iterations(1)->Unit(benchmark::kSecond);

void BM_ShownWithChart(benchmark::State& state) {
  ReportWindowErrors("chart_bench");
  std::vector<LoopCycle> cycles;
  TForm1* form = nullptr;
  std::unique_ptr<ChartBeside> chart;
  const ChartBeside* noting = nullptr;
  std::uint64_t redrawsAtRaise = 0;
  int block = 0;

  auto opener = [&noting, &redrawsAtRaise](const std::string& device) {
    DeviceOpenResult opened = OpenProbeDevice(device);
    if (opened.device) {
      opened.device =
          std::make_unique<NotingProbe>(std::move(opened.device), noting, redrawsAtRaise);
    }
    return opened;
  };
  auto rest = [&](unsigned milliseconds) {
    const bool open = chart->IsOpen();
    const bool redrawn = open && chart->Redraws() != redrawsAtRaise;
    cycles.push_back({open, form->LastCycle.shown, redrawn,
                      static_cast<double>(form->StopStamp - form->StartStamp) / ClockMHz,
                      form->LastTemp, 0.0});
    if (cycles.size() % kCyclesPerShownBlock == 0) {
      if (++block == kShownBlocks) {
        form->SetRunState(kStoppedCaption);
        return;
      }
      chart->Close();
      if (ChartInBlock(block)) {
        chart->Open();
      }
    }
    SleepMilliseconds(milliseconds);
  };

  form = new TForm1(PortNames{kProbeDevice, kProbeDevice}, opener,
                    CycleTiming{GetTimeStamp, rest, GetTimeStamp, SteadyNanoseconds});
  chart = std::make_unique<ChartBeside>(*form);
  noting = chart.get();
  form->show();
  bench::Settle(30);
  form->Button1Click();  // Calibrate
  form->Button3Click();  // Open COM1
  const auto begin = std::chrono::steady_clock::now();
  for (auto _ : state) {
    form->Button7Click();
  }
  const double wall = Seconds(std::chrono::steady_clock::now() - begin);
  const std::uint64_t redraws = chart->Redraws();
  chart.reset();
  const auto expected = static_cast<std::size_t>(kShownBlocks * kCyclesPerShownBlock);
  if (cycles.size() != expected || form->CyclesMeasured != expected) {
    std::fprintf(stderr, "chart_bench: the loop ended after %zu of %zu cycles\n", cycles.size(),
                 expected);
    std::exit(1);
  }
  delete form;
  SetErrorBoxPresenter({});

  const Condition with = Gather(cycles, true);
  const Condition without = Gather(cycles, false);
  std::printf(
      "shown: max |T-21| %.5f °C with the chart (%d of %d shown), %.5f °C without (%d of "
      "%d); %llu redraws, %d in a wait, %d of those shown; %.1f s\n",
      Largest(with.errors), with.shown, with.cycles, Largest(without.errors), without.shown,
      without.cycles, static_cast<unsigned long long>(redraws), with.redrawCycles, with.redrawShown,
      wall);
  for (const double charge : with.redrawPass) {
    std::printf("  a cycle with a redraw in its wait: charge %.2f µs (probe %.2f µs)\n", charge,
                SimulatedChargeMicroseconds(kProbeTemperature));
  }
  state.counters["max_error_C"] = Largest(with.errors);
  state.counters["quiet_max_error_C"] = Largest(without.errors);
  state.counters["cycles"] = with.cycles;
  state.counters["shown"] = with.shown;
  state.counters["quiet_cycles"] = without.cycles;
  state.counters["quiet_shown"] = without.shown;
  state.counters["redraws"] = static_cast<double>(redraws);
  state.counters["redraw_cycles"] = with.redrawCycles;
  state.counters["redraw_shown"] = with.redrawShown;
  state.counters["redraw_charge_max_us"] = Largest(with.redrawPass);
  const double probeCharge = SimulatedChargeMicroseconds(kProbeTemperature);
  state.counters["probe_charge_us"] = probeCharge;
  state.counters["worst_charge_error_us"] = with.worstShownPassUs - probeCharge;
  state.counters["quiet_worst_charge_error_us"] = without.worstShownPassUs - probeCharge;
  state.counters["wall_s"] = wall;
}
BENCHMARK(BM_ShownWithChart)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
