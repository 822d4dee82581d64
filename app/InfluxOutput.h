#pragma once
// The InfluxDB writer that measure's --influx asks for: one for the whole run, whichever probes
// it has.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "influx/InfluxSettings.h"
#include "rtl/Result.h"
#include "service/MeasureService.h"

// The settings of --influx with their secret: the 1.x user's password from
// --influx-password-file or VINTREL_INFLUX_PASSWORD, the 2.x token from --influx-token-file or
// VINTREL_INFLUX_TOKEN; and the file's warning, to be said once ("" when there is none). Or what
// the user is told: a file that cannot be read (see ReadPasswordFile), a CA certificate that
// cannot be read. `line.influx` must be set.
struct CompletedInflux {
  InfluxSettings settings;
  std::string warning;
};
Result<CompletedInflux> CompleteInflux(const CommandLine& line);

// The factory of the writer of every sample to `settings`' server (influx/InfluxWriter.h), to be
// called once with the number of the run's probes; the writer's thread starts then. Its backlog
// holds an hour of every probe's readings at `everySeconds` (or at the shortest cycle, the rest
// after a charge, when that is longer), within kInfluxMostWaitingLines. libcurl, which it posts
// with, is loaded here, so that a libcurl that cannot be loaded ends the run before it measures:
// what the user is told.
using InfluxSinkFactory = std::function<std::unique_ptr<SampleSink>(std::size_t probes)>;
Result<InfluxSinkFactory> MakeInfluxSinkFactory(const InfluxSettings& settings,
                                                double everySeconds);

// The sink factory of a run of `probes` probes: `factory`'s writer; an empty factory when
// `factory` is empty.
SinkFactory InfluxSinkFor(const InfluxSinkFactory& factory, std::size_t probes);
