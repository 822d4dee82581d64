#include "metrics/ProbeMetrics.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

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

}  // namespace

bool ProbeStatus::StaleAt(std::int64_t nowMilliseconds) const {
  if (!latest) {
    return true;
  }
  const double age = static_cast<double>(nowMilliseconds - latest->unixMilliseconds) / 1000.0;
  return age > kStaleIntervals * intervalSeconds;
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
  added.intervalSeconds = intervalSeconds_;
  return added;
}

void ProbeMetrics::Take(const RecordSample& sample) {
  Of(sample.device, sample.probe).latest = sample;
}

void ProbeMetrics::Count(const std::string& device, const std::string& probe, CycleResult result) {
  ++Of(device, probe).cycles[static_cast<std::size_t>(result)];
}

std::optional<std::int64_t> ProbeMetrics::NextStaleAt(std::int64_t nowMilliseconds) const {
  std::optional<std::int64_t> next;
  for (const ProbeStatus& probe : probes_) {
    if (probe.StaleAt(nowMilliseconds)) {
      continue;
    }
    const std::int64_t at =
        probe.latest->unixMilliseconds +
        static_cast<std::int64_t>(std::floor(kStaleIntervals * probe.intervalSeconds * 1000.0)) + 1;
    next = next ? std::min(*next, at) : at;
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
                        const std::string& version) {
  std::string text;
  const auto reading = [&](const char* name, const char* help, double RecordSample::*field,
                           int decimals) {
    Family(text, name, "gauge", help);
    for (const ProbeStatus& probe : probes) {
      if (!probe.StaleAt(nowMilliseconds)) {
        text += name;
        text += '{' + Labels(probe) + "} " + Number((*probe.latest).*field, decimals) + '\n';
      }
    }
  };
  reading("vintrel_temperature_celsius",
          "The probe's latest temperature; absent when it has not answered for three intervals.",
          &RecordSample::temperatureCelsius, 4);
  reading("vintrel_charge_microseconds", "The probe's latest charge time.",
          &RecordSample::chargeMicroseconds, 2);
  reading("vintrel_uncertainty_microseconds", "The bound of the probe's latest charge time.",
          &RecordSample::uncertaintyMicroseconds, 2);
  Family(text, "vintrel_last_sample_timestamp_seconds", "gauge",
         "When the probe's latest sample was taken, in seconds since 1970 (UTC).");
  for (const ProbeStatus& probe : probes) {
    if (probe.latest) {
      text += "vintrel_last_sample_timestamp_seconds{" + Labels(probe) + "} " +
              Seconds(probe.latest->unixMilliseconds) + '\n';
    }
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
