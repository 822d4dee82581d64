#include "metrics/ProbeMetrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <utility>

#include "rtl/PointDecimal.h"

namespace {

constexpr std::array<const char*, 4> kResultNames = {"shown", "disturbed", "edge_in_sleep", "late"};

// Prometheus's own spellings where a number is not finite; PointDecimalText's otherwise.
std::string Number(double value, int decimals) {
  if (std::isnan(value)) {
    return "NaN";
  }
  if (std::isinf(value)) {
    return value > 0 ? "+Inf" : "-Inf";
  }
  return PointDecimalText(value, decimals);
}

std::string Seconds(std::int64_t unixMilliseconds) {
  const std::int64_t whole = unixMilliseconds / 1000;
  const std::int64_t part = unixMilliseconds % 1000;
  char text[48];
  if (unixMilliseconds < 0 && part != 0) {
    std::snprintf(text, sizeof text, "-%lld.%03lld", static_cast<long long>(-whole),
                  static_cast<long long>(-part));
  } else {
    std::snprintf(text, sizeof text, "%lld.%03lld", static_cast<long long>(whole),
                  static_cast<long long>(part));
  }
  return text;
}

std::string Labels(const ProbeStatus& probe) {
  return "probe=\"" + LabelValue(probe.probe) + "\",device=\"" + LabelValue(probe.device) + "\"";
}

void Family(std::string& text, const char* name, const char* type, const char* help) {
  text += "# HELP ";
  text += name;
  text += ' ';
  text += help;
  text += "\n# TYPE ";
  text += name;
  text += ' ';
  text += type;
  text += '\n';
}

// Whether `sinceMilliseconds` is more than `seconds` before `nowMilliseconds`.
bool Older(std::int64_t sinceMilliseconds, std::int64_t nowMilliseconds, double seconds) {
  return static_cast<double>(nowMilliseconds - sinceMilliseconds) / 1000.0 > seconds;
}

// The first whole millisecond at which `sinceMilliseconds` is more than `seconds` old.
std::optional<std::int64_t> EndOf(std::int64_t sinceMilliseconds, double seconds) {
  if (!std::isfinite(seconds)) {
    return std::nullopt;
  }
  return sinceMilliseconds + static_cast<std::int64_t>(std::floor(seconds * 1000.0)) + 1;
}

}  // namespace

double ProbeStatus::SilentAfter() const {
  const double longest = *std::max_element(recentGaps.begin(), recentGaps.end());
  return std::max(silentAfterSeconds, kStaleIntervals * longest);
}

bool ProbeStatus::AnsweringAt(std::int64_t nowMilliseconds) const {
  return lastEdgeMilliseconds && !Older(*lastEdgeMilliseconds, nowMilliseconds, SilentAfter());
}

bool ProbeStatus::StaleAt(std::int64_t nowMilliseconds) const {
  return !latest || !AnsweringAt(nowMilliseconds) ||
         Older(latest->unixMilliseconds, nowMilliseconds, staleAfterSeconds);
}

std::int64_t ProbeStatus::StateSinceAt(std::int64_t nowMilliseconds) const {
  if (AnsweringAt(nowMilliseconds)) {
    return answeringSinceMilliseconds;
  }
  return lastEdgeMilliseconds.value_or(knownSinceMilliseconds);
}

ProbeMetrics::ProbeMetrics(SampleCadence cadence, const std::vector<MetricsProbe>& probes,
                           std::int64_t startMilliseconds)
    : cadence_(std::move(cadence)), startMilliseconds_(startMilliseconds) {
  for (const MetricsProbe& probe : probes) {
    static_cast<void>(Of(probe.device, probe.name));
  }
}

ProbeStatus& ProbeMetrics::Of(const std::string& device, const std::string& probe) {
  const std::string& name = probe.empty() ? device : probe;
  const auto found = std::find_if(probes_.begin(), probes_.end(), [&](const ProbeStatus& known) {
    return known.device == device && known.probe == name;
  });
  if (found != probes_.end()) {
    return *found;
  }
  ProbeStatus& added = probes_.emplace_back();
  added.probe = name;
  added.device = device;
  added.knownSinceMilliseconds = startMilliseconds_;
  added.silentAfterSeconds = SilentAfterSeconds(cadence_, 0.0);
  added.staleAfterSeconds = ReadingStaleAfterSeconds(cadence_, 0.0);
  Paced(device);
  return added;
}

void ProbeMetrics::Heard(ProbeStatus& probe, std::int64_t atMilliseconds) {
  if (!probe.AnsweringAt(atMilliseconds)) {
    probe.answeringSinceMilliseconds = atMilliseconds;
  } else if (probe.lastEdgeMilliseconds) {
    // A gap of its answers paces it; a shorter one than the rest is a cycle's counted edge and
    // its sample, one edge.
    const double gap = static_cast<double>(atMilliseconds - *probe.lastEdgeMilliseconds) / 1000.0;
    if (gap >= kCycleRestSeconds) {
      probe.recentGap = (probe.recentGap + 1) % kPaceGaps;
      probe.recentGaps[probe.recentGap] = gap;
    }
  }
  if (!probe.lastEdgeMilliseconds || *probe.lastEdgeMilliseconds < atMilliseconds) {
    probe.lastEdgeMilliseconds = atMilliseconds;
  }
}

// The device's probes share its cycle, which lasts as long as the longest charge among them.
void ProbeMetrics::Paced(const std::string& device) {
  double longest = 0.0;
  for (const ProbeStatus& probe : probes_) {
    if (probe.device == device && probe.latest && std::isfinite(probe.latest->chargeMicroseconds)) {
      longest = std::max(longest, probe.latest->chargeMicroseconds / 1'000'000.0);
    }
  }
  const double silent = SilentAfterSeconds(cadence_, longest);
  const double stale = ReadingStaleAfterSeconds(cadence_, longest);
  for (ProbeStatus& probe : probes_) {
    if (probe.device == device) {
      probe.silentAfterSeconds = silent;
      probe.staleAfterSeconds = stale;
    }
  }
}

void ProbeMetrics::Take(const RecordSample& sample) {
  ProbeStatus& probe = Of(sample.device, sample.probe);
  Heard(probe, sample.unixMilliseconds);
  probe.latest = sample;
  Paced(sample.device);
}

void ProbeMetrics::Count(const std::string& device, const std::string& probe, CycleResult result,
                         std::int64_t nowMilliseconds) {
  ProbeStatus& status = Of(device, probe);
  ++status.cycles[static_cast<std::size_t>(result)];
  Heard(status, nowMilliseconds);
}

std::optional<std::int64_t> ProbeMetrics::NextChangeAt(std::int64_t nowMilliseconds) const {
  std::optional<std::int64_t> next;
  const auto consider = [&](std::optional<std::int64_t> at) {
    if (at && *at > nowMilliseconds) {
      next = next ? std::min(*next, *at) : *at;
    }
  };
  for (const ProbeStatus& probe : probes_) {
    if (!probe.AnsweringAt(nowMilliseconds)) {
      continue;
    }
    consider(EndOf(*probe.lastEdgeMilliseconds, probe.SilentAfter()));
    if (!probe.StaleAt(nowMilliseconds)) {
      consider(EndOf(probe.latest->unixMilliseconds, probe.staleAfterSeconds));
    }
  }
  return next;
}

std::string LabelValue(const std::string& text) {
  std::string escaped;
  escaped.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '\\':
        escaped += "\\\\";
        break;
      case '"':
        escaped += "\\\"";
        break;
      case '\n':
        escaped += "\\n";
        break;
      default:
        escaped += c;
    }
  }
  return escaped;
}

std::string MetricsText(const std::vector<ProbeStatus>& probes, std::int64_t nowMilliseconds,
                        const std::string& version, bool ended) {
  const auto served = [&](const ProbeStatus& probe) {
    return !ended && !probe.StaleAt(nowMilliseconds);
  };
  const auto answering = [&](const ProbeStatus& probe) {
    return !ended && probe.AnsweringAt(nowMilliseconds);
  };
  std::string text;
  const auto reading = [&](const char* name, const char* help, double RecordSample::*field,
                           double scale, int decimals) {
    Family(text, name, "gauge", help);
    for (const ProbeStatus& probe : probes) {
      if (served(probe)) {
        text += name;
        text +=
            '{' + Labels(probe) + "} " + Number((*probe.latest).*field * scale, decimals) + '\n';
      }
    }
  };
  reading("vintrel_temperature_celsius",
          "The probe's latest temperature; absent once it is stale (the probe silent for three "
          "of its intervals, or the reading older than three of the filters' gaps).",
          &RecordSample::temperatureCelsius, 1.0, 4);
  reading("vintrel_charge_seconds", "The probe's latest charge time; absent once it is stale.",
          &RecordSample::chargeMicroseconds, 1e-6, 8);
  reading("vintrel_uncertainty_seconds",
          "The bound of the probe's latest charge time; absent once it is stale.",
          &RecordSample::uncertaintyMicroseconds, 1e-6, 8);
  Family(text, "vintrel_last_sample_timestamp_seconds", "gauge",
         "When the probe's latest sample was taken, in seconds since 1970 (UTC).");
  for (const ProbeStatus& probe : probes) {
    if (probe.latest) {
      text += "vintrel_last_sample_timestamp_seconds{" + Labels(probe) + "} " +
              Seconds(probe.latest->unixMilliseconds) + '\n';
    }
  }
  Family(text, "vintrel_probe_up", "gauge",
         "1 while the probe answers (an edge within three of its intervals), 0 when it has not "
         "answered yet or has fallen silent; every probe of the run has it from the start.");
  for (const ProbeStatus& probe : probes) {
    text += "vintrel_probe_up{" + Labels(probe) + "} " + (answering(probe) ? "1" : "0") + '\n';
  }
  Family(text, "vintrel_probe_state_since_timestamp_seconds", "gauge",
         "Since when vintrel_probe_up has said what it says, in seconds since 1970 (UTC): the "
         "first edge of the probe's answers, or its last edge once it is silent, or the run's "
         "start when it has never answered.");
  for (const ProbeStatus& probe : probes) {
    const std::int64_t since =
        ended ? probe.lastEdgeMilliseconds.value_or(probe.knownSinceMilliseconds)
              : probe.StateSinceAt(nowMilliseconds);
    text += "vintrel_probe_state_since_timestamp_seconds{" + Labels(probe) + "} " + Seconds(since) +
            '\n';
  }
  Family(text, "vintrel_cycles_total", "counter",
         "The probe's measured cycles by result: shown, disturbed (measured again), "
         "edge_in_sleep or late (measured again).");
  for (const ProbeStatus& probe : probes) {
    for (std::size_t r = 0; r < kResultNames.size(); ++r) {
      text += "vintrel_cycles_total{" + Labels(probe) + ",result=\"" + kResultNames[r] + "\"} " +
              std::to_string(probe.cycles[r]) + '\n';
    }
  }
  Family(text, "vintrel_exposition_timestamp_seconds", "gauge",
         "When vintrel made this text, in seconds since 1970 (UTC); a textfile is made again at "
         "least every 15 s while vintrel runs, so its age tells that vintrel has stopped.");
  text += "vintrel_exposition_timestamp_seconds " + Seconds(nowMilliseconds) + '\n';
  Family(text, "vintrel_build_info", "gauge", "The version of vintrel that measures; always 1.");
  text += "vintrel_build_info{version=\"" + LabelValue(version) + "\"} 1\n";
  return text;
}

std::string LatestJson(const std::vector<ProbeStatus>& probes, std::int64_t nowMilliseconds) {
  std::string json = "[";
  for (const ProbeStatus& probe : probes) {
    if (!probe.latest) {
      continue;
    }
    std::string object = SampleJson(*probe.latest, true);
    object.pop_back();
    object += probe.StaleAt(nowMilliseconds) ? ",\"stale\":true}" : ",\"stale\":false}";
    if (json.size() > 1) {
      json += ',';
    }
    json += object;
  }
  return json + "]";
}
