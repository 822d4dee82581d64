#pragma once
// What `vintrel measure` says once when it opens a port whose status reaches it late or slowly
// (PortFamily.h), in the words and the degrees of the run: how far a single reading may be off
// at room temperature, and what helps.
#include <string>

#include "model/TemperatureModel.h"
#include "platform/PortFamily.h"

// The room temperature at which the notice gives its figure.
inline constexpr double kNoticeCelsius = 21.0;

// The notice for `device` of `family` with the run's law, without the program's prefix:
//   cached: "/dev/ttyUSB0: CH341, status every 1 ms: ±0.11 °C a reading at 21 °C; average with
//            --filter mean:N"
//   asking: "/dev/ttyUSB0: FTDI, each status query asks the adapter; the bound includes its
//            time"
//   direct: "" (nothing to say).
// The figure is half the status period in °C at 21 °C, the part of the bound that the adapter
// adds, through the law's slope there (SlopeAtTemperature); where the law gives no charge time
// of more than 1 µs for 21 °C it is given in µs of charge time.
std::string AdapterNotice(const std::string& device, const PortFamily& family,
                          const TemperatureModel& model);
