#pragma once
// A probes file: the named probes that one run measures, up to four on one serial port (one on
// each modem-status input, all charged by its one DTR line) and several ports side by side. It has
// the settings file's lines (settings/IniFile.h), and each [name] section is a probe:
//
//   [Gewächshaus Süd]
//   device = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0
//   input = dsr        # cts, dsr, dcd, ri, or any (the first that comes on; the default)
//   a = 2706.73        # default 2707
//   b = -214.98        # default -215
//   id = greenhouse    # default: the section's name, where that is an id
//
// As with vintrel measure --model, `model = beta` or `model = steinhart-hart` (the default is
// ratio) gives the probe another law; theirs have no default coefficients, so beta needs a and
// b, and steinhart-hart a, b and c; c is steinhart-hart's only.
//
// A '#' or ';' after a blank begins a comment to the end of the line; one inside a word (a
// path's "#2") is part of it. A name is what the records, the metrics, the page and Home
// Assistant show: 1 to 64 characters of UTF-8, spaces and punctuation among them, as
// record/RecordSample.h's IsProbeName has it (the section's header runs to the ']' that ends its
// line before any comment, so "[Room #2]" and "[a=b]" are names too). An id is what MQTT topics
// and Home Assistant's ids are made of: 1 to 64 ASCII letters, digits, '_' and '-'. A name that
// is also an id is its probe's id unless `id` says otherwise; any other name needs an `id`.
// Numbers are written with a '.' whatever the locale.
//
// What is checked is the file, with nothing opened: each device text as a run opens it (no
// control character, NUL or byte that is not UTF-8; a "sim:" text a simulated probe), and two
// texts of one device (a by-id link and the /dev/ttyUSB0 it leads to, as the links stand when
// the file is read) are refused: a device is written alike for all its probes.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "measurement/ChargeWait.h"
#include "model/TemperatureModel.h"
#include "rtl/Result.h"

struct ProbeEntry {
  std::string name;    // the section's name
  std::string id;      // what its MQTT topics and Home Assistant ids are made of (ASCII); the
                       // name by default. Records, metrics and the page carry the name.
  std::string device;  // as written
  // The modem input that ends its charge: one MS_*_ON bit (platform/ProbeDevice.h), or
  // kAnyModemInput (measurement/ChargeWait.h), the first of the four that comes on.
  std::uint32_t input = kAnyModemInput;
  TemperatureModel model;  // kind and coefficients; ratio with kDefaultCoefficientA/B unless given
  int line = 0;            // of the section's header, for messages
};

// The probes of the file at `path`, in the file's order. A failure as "<path>:<line>: ..." for
// a key outside a section, a line that is neither a section nor key = value, an unknown key, a
// key given twice in a section, an empty value, a bad name or id, a name that is no id without an
// id of its own, a name or id given to an earlier probe too, a section without a device, an input
// that is not cts, dsr, dcd, ri or any, a model that is not ratio, beta or steinhart-hart, a number
// that is not one, coefficients that do not suit the model, a device that no run could open as
// written (see above), one device written two ways, two probes on the same input of one device,
// or a probe on any input of a device that another probe shares; the three last name the earlier
// probe's line too.
// "<path>: ..." for a file without a probe, and for one that cannot be read (as ReadIniFile).
Result<std::vector<ProbeEntry>> ReadProbesFile(const std::string& path);

// The devices of `probes` read from `path`, each once as written, in the order of the first probe
// on each: what a run of them opens, as a list of one device a line that a program reads back
// byte for byte. A failure as "<path>:<line>: ..." for a device that ReadProbesFile refuses (a
// control character, a NUL among them, a byte that is not UTF-8: no list can carry it
// faithfully; a bad simulated probe), by the same check, for probes not read from a file.
Result<std::vector<std::string>> ProbeDevices(const std::vector<ProbeEntry>& probes,
                                              const std::string& path);

// "cts", "dsr", "dcd", "ri" or "any" for an input of a ProbeEntry.
const char* ProbeInputName(std::uint32_t input);

// The input that `text` names, exactly as ProbeInputName writes it; a failure naming the text and
// the five words otherwise.
Result<std::uint32_t> ParseProbeInput(std::string_view text);
