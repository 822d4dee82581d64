#pragma once
// The headless measurement behind `vintrel measure`: one sample every interval from one probe
// (RunMeasure) or from each named probe of a probes file (RunMeasureProbes), to the standard
// output or a record file, until a count is reached or a stop signal arrives.
//
// A cycle is the window's, the one wait of measurement/ChargeWait.h: DTR up, stamp, poll the
// modem inputs until one comes on, stamp, DTR down, judged by the same bound rule (CycleBound.h),
// so a disturbed cycle is never written but measured again after the 500 ms rest. Unlike the
// window's wait it does not poll the whole charge: once shown cycles have given the probe's charge
// time, the wait sleeps until a little before the edge they predict and polls from there. A charge
// that ended during that sleep has no honest stop stamp; that cycle is measured again with no
// sleep, so a prediction that was wrong costs a cycle and never a reading.
//
// A probe's patience is a minute until it first answers (a cold probe's first charge is never
// cut), then four of its latest charges (at least 100 ms). Far beyond every expected edge (twice
// the latest charges, or a second before a first answer) the wait polls every 10 ms instead of
// holding a core; a charge that ends after that is measured again, polling all the way. A probe
// past its patience is said once; the probe of --port is then polled every 10 ms until it
// answers.
//
// On a port whose status is cached (PortFamily.h: CH341, PL2303, CDC-ACM), the run says once at
// open what the status period costs a reading, takes each charge at the middle of the span where
// its edge lies with half a period more in its bound (JudgeCharge), and starts each cycle up to a
// period later than its grid, at phases of the period that any 10 consecutive cycles spread
// evenly, so that a mean of their readings loses the lateness that single readings carry.
//
// Cycles never start closer than the rest after the end of the one before. A lost device is
// said once, opened again (the same device, never another) with the back-off of
// measurement/PortReopen.h, from 1 s to 30 s, and the reconnect said once. Messages go through the
// environment's Report, one line each; the samples go only to the sinks, through the options'
// filters (filter/FilterChain.h) when there are any: a count is then of what came out of them, and
// the summary stays of the samples that were measured.
//
// Probes of one device share its cycle: DTR rises once, each probe's edge is the first query at
// which its input reads on, and DTR stays high until every probe still due this interval has its
// edge, then the rest. Each edge is judged alone, so a disturbed edge measures that probe again
// after the rest (the others, already shown, are not waited for then), and the sleep before the
// edge ends before the earliest that the due probes predict. A named probe whose input is on
// before DTR rises cannot be charging: that is said once, with the wiring to look at, and the
// probe is skipped until its input reads off again. A named probe that gives no input for its
// patience is said once and then no longer waited for once the others of its device have their
// edges, except for a charge of its whole patience once in ten patiences (at least every 5 s);
// it is shown again as soon as it answers within their charge or in such a charge. The edges
// that a wait has are handed to the sinks before it sleeps or slows down, so a probe's reading is
// written when it is measured, not when its device's slowest probe is. With a count, a device
// whose probes short of it are all silent ends, naming them (exit 1). Devices are measured side
// by side, each on a thread of its own with its own port, so that one port's charge never waits
// for another's; their samples meet in the sinks behind a lock.
//
// A run tells the environment what a service manager is to know (MeasureEnvironment.h): Ready
// after the calibration, with every port open; Alive from each device's thread after each cycle
// and, at the environment's AliveEveryNanoseconds, through the waits and sleeps that may be long
// (the sleep before an edge, the slow polling of a probe that does not answer, the rest, the
// pauses before a lost device is opened again); Status with the line of StatusSink.h, fed by a
// sink after the others; Stopping once no cycle follows, before the port closes and the sinks
// stop.
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "measurement/SensorPort.h"
#include "probes/ProbesFile.h"
#include "service/MeasureEnvironment.h"
#include "service/MeasureOptions.h"
#include "sink/SampleSink.h"

inline constexpr std::int64_t kRestNanoseconds = 500'000'000;

// What a run did for one probe; the run's own figures are the sums of its probes'.
struct ProbeRun {
  std::string name;          // empty for the probe of --port
  std::uint64_t cycles = 0;  // its edges measured and judged
  std::uint64_t shown = 0;
  std::uint64_t disturbed = 0;
  std::uint64_t edgesInSleep = 0;
  std::uint64_t late = 0;
  std::uint64_t skipped = 0;  // intervals without its sample: on before DTR rose, or silent
  std::uint64_t written = 0;
  std::vector<double> charges;  // kept as MeasureRun's below
  std::vector<double> temperatures;
  std::vector<double> bounds;
};

// What a run did, for its exit, the summary, tests and benchmarks.
struct MeasureRun {
  int exitCode = 0;          // 0, or 1: the port or the output could not be opened, or
                             // readings were left unwritten at the end
  std::uint64_t cycles = 0;  // charges measured to their edge
  std::uint64_t shown = 0;   // of them, given a temperature: written, or handed to the filters
  std::uint64_t disturbed = 0;
  std::uint64_t edgesInSleep = 0;  // charges that ended while the wait slept
  std::uint64_t late = 0;          // charges that ended after the wait had slowed down
  std::uint64_t slept = 0;         // waits that began with a sleep
  std::uint64_t reconnects = 0;
  std::uint64_t written = 0;  // samples handed to the sinks: the shown, or what the filters passed
  // The shown samples' charge times, temperatures and bounds, before any filter: kept only for a
  // run with a summary, or with a count and no filters (a count of filtered samples bounds
  // nothing), so a service that runs for months does not grow.
  std::vector<double> charges;
  std::vector<double> temperatures;
  std::vector<double> bounds;
  std::vector<ProbeRun> probes;  // each probe's part, in the order of the probes file
};

// Makes the sinks that a run feeds besides its record (the MQTT publisher, say), once its port
// and its record are open.
using SinkFactory = std::function<std::unique_ptr<SampleSink>()>;

// The whole run: opens `options.port` on `port` (a failure is reported, exit 1, nothing
// written), opens the record (the output or the standard output) as a sink, makes the sinks of
// `moreSinks` (when given), calibrates (said on the environment's Report), measures, and at the
// end lowers DTR, closes the port, stops every sink and, with `summary`, reports the summary. The
// sinks' reports reach the environment's Report as they come, after each cycle; a SIGHUP reopens
// every sink.
MeasureRun RunMeasure(const MeasureOptions& options, SensorPort& port, MeasureEnvironment& env,
                      const SinkFactory& moreSinks = {});

// Makes the sink that one named probe's samples go to besides the record (its MQTT publisher):
// it is handed every sample of the run, and takes only its probe's. The sinks that serve every
// probe at once are made by a SinkFactory (`runSinks`), once for the run.
using ProbeSinkFactory = std::function<std::unique_ptr<SampleSink>(const ProbeEntry& probe)>;
// Makes a sensor port for one device's thread (SensorPort is not shared between threads).
using PortFactory = std::function<std::unique_ptr<SensorPort>()>;

// The run of the probes of a probes file, as RunMeasure does one: options.port and the law of the
// options are not used (each probe has its own), the samples carry the probes' names and the
// record is opened for named probes (RecordProbes::kNamed). Before any port opens, a probe on
// CTS of a CDC-ACM device (/dev/ttyACM*, which reports CTS on whatever the line does) is refused
// (exit 2); every device is then opened (a failure closes the others: exit 1), and after the
// calibration each device is measured on a thread of its own (the first on the caller's), the
// sinks behind a lock. The threads are all started (by the environment's StartThread) before any
// measures: one that cannot be started is said and ends the run before any charge (exit 1).
// `--count` ends the run when every probe has written that many samples, or is silent (then
// exit 1); the summary gives each probe's point for vintrel fit.
MeasureRun RunMeasureProbes(const MeasureOptions& options, const std::vector<ProbeEntry>& probes,
                            const PortFactory& ports, MeasureEnvironment& env,
                            const ProbeSinkFactory& moreSinks = {},
                            const SinkFactory& runSinks = {});
