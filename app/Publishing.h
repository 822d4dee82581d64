#pragma once
// The MQTT publisher that the command line asks for, made the same way for the window and for
// measure.
#include <memory>
#include <string>

#include "app/CommandLine.h"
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

// A publisher of `device`'s readings, which come about every `intervalSeconds`. Its ids are made
// of the device's name under /dev/serial/by-id where it has one (a USB adapter's serial number),
// so that a ttyUSB number that changes keeps them. `unit` is what the state adds beside °C and
// Home Assistant shows (measure's --unit; the window's stays °C).
std::unique_ptr<SampleSink> MakePublisher(const MqttSettings& settings, const std::string& device,
                                          double intervalSeconds,
                                          TemperatureUnit unit = TemperatureUnit::kCelsius);
