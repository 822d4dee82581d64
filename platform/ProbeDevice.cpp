// A sensor port's device text decides the kind of device: the simulated probe reads its own
// texts, and everything else is a path for the serial device.
#include "platform/ProbeDevice.h"

#include <cerrno>

#include "platform/SerialDevice.h"
#include "platform/SimulatedProbe.h"

DeviceOpenResult OpenProbeDevice(const std::string& text, const SerialOpenOptions& options) {
  const SimulatedDeviceText simulated = ParseSimulatedDevice(text);
  switch (simulated.kind) {
    case SimulatedDeviceText::Kind::kProbe: {
      SimulatedProbeSettings settings;
      settings.temperature = simulated.temperature;
      settings.inputs = simulated.inputs;
      settings.ntc = simulated.ntc;
      settings.usb = simulated.usb;
      settings.usbMilliseconds = simulated.usbMilliseconds;
      settings.unplug = simulated.unplug;
      if (simulated.ntc) {
        // A thermistor's own noise is its comparator's threshold, not its temperature.
        settings.noise = 0.0;
        settings.thresholdNoise = kThresholdNoise;
      }
      if (simulated.steady) {
        settings.driftAmplitude = 0.0;
        settings.noise = 0.0;
        settings.thresholdNoise = 0.0;
      }
      return SimulatedProbe::Open(text, settings);
    }
    case SimulatedDeviceText::Kind::kInvalid:
      return {nullptr, EINVAL};
    case SimulatedDeviceText::Kind::kNotSimulated:
      break;
  }
  return SerialDevice::Open(text, options);
}
