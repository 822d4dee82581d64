#pragma once
// The MQTT publisher that the command line asks for, made the same way for the window and for
// measure.
#include <memory>
#include <string>
#include <vector>

#include "app/CommandLine.h"
#include "filter/Filter.h"
#include "model/TemperatureUnit.h"
#include "rtl/Result.h"
#include "sink/SampleSink.h"

// The settings of --mqtt with their password (from --mqtt-password-file or
// VINTREL_MQTT_PASSWORD), and the password file's warning, to be said once ("" when there is
// none); or what the user is told: a password file that cannot be read (see ReadPasswordFile), a
// CA certificate that cannot be read. `line.mqtt` must be set.
struct CompletedMqtt {
  MqttSettings settings;
  std::string warning;
};
Result<CompletedMqtt> CompleteMqtt(const CommandLine& line);

// A publisher of `device`'s readings, measured every `intervalSeconds` (--every, or longer where a
// charge and its rest take longer) and passed through `filters`. Its ids are made
// of the device's name under /dev/serial/by-id where it has one (a USB adapter's serial number),
// so that a ttyUSB number that changes keeps them. `unit` is what the state adds beside °C and
// Home Assistant shows (measure's --unit; the window's stays °C).
std::unique_ptr<SampleSink> MakePublisher(const MqttSettings& settings, const std::string& device,
                                          double intervalSeconds,
                                          TemperatureUnit unit = TemperatureUnit::kCelsius,
                                          const std::vector<Filter>& filters = {});

// A publisher of the named probe `probeName` on `device` (a probes file's entry: its section's
// name and its id; an empty id is the name), for a run of several probes: it takes only the
// samples whose probe is `probeName`, so one of these a probe can share a fan-out. Its topics are
// the probe's and its Home Assistant entity is named by the probe and joins the device of its
// adapter, whose identity is made as MakePublisher makes it (see publish/Discovery.h).
// `probeName` must not be empty.
std::unique_ptr<SampleSink> MakeProbePublisher(const MqttSettings& settings,
                                               const std::string& device,
                                               const std::string& probeName,
                                               const std::string& probeId, double intervalSeconds,
                                               TemperatureUnit unit = TemperatureUnit::kCelsius,
                                               const std::vector<Filter>& filters = {});
