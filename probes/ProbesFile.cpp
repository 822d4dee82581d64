#include "probes/ProbesFile.h"

#include <algorithm>
#include <map>
#include <optional>
#include <utility>

#include "platform/ProbeDevice.h"
#include "platform/SerialDevice.h"
#include "platform/SimulatedProbe.h"
#include "record/RecordSample.h"
#include "rtl/PointDecimal.h"
#include "rtl/PrintableText.h"
#include "settings/IniFile.h"

namespace {

constexpr std::size_t kLongestId = 64;  // bytes

constexpr const char* kKeys[] = {"device", "input", "model", "a", "b", "c", "id"};

struct InputWord {
  std::uint32_t input;
  const char* name;
};
constexpr InputWord kInputs[] = {{MS_CTS_ON, "cts"},
                                 {MS_DSR_ON, "dsr"},
                                 {MS_RLSD_ON, "dcd"},
                                 {MS_RING_ON, "ri"},
                                 {kAnyModemInput, "any"}};

bool Known(const std::string& key) {
  for (const char* known : kKeys) {
    if (key == known) {
      return true;
    }
  }
  return false;
}

// Whether `text` can be a probe's id: 1 to 64 ASCII letters, digits, '_' and '-', which an MQTT
// topic and Home Assistant's ids take as they are.
bool IsProbeId(std::string_view text) {
  if (text.empty() || text.size() > kLongestId) {
    return false;
  }
  return std::all_of(text.begin(), text.end(), [](const char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// A probe's id: 1 to 64 ASCII letters, digits, '_' and '-'.
Result<> CheckId(const std::string& text) {
  if (text.size() > kLongestId) {
    return Failure{"the id '" + IniText(text) + "' is longer than " + std::to_string(kLongestId) +
                   " bytes"};
  }
  if (!IsProbeId(text)) {
    return Failure{"the id '" + IniText(text) +
                   "' is not only ASCII letters, digits, _ and - (an id names the probe's MQTT "
                   "topics and Home Assistant entity; the [name] may be any text)"};
  }
  return {};
}

// An id for a probe called `name`, for a message that asks for one: its ASCII letters and digits
// in lower case, the Latin-1 letters as their nearest ASCII ("ä" a, "ß" ss), and each run of
// anything else one '_' ("Gewächshaus Süd" gives gewachshaus_sud).
std::string SuggestedId(std::string_view name) {
  // U+00C0 to U+00FF, lower case; "_" for the two signs among them.
  static constexpr const char* kLatin1[64] = {
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
      "d", "n", "o", "o", "o", "o", "o",  "_", "o", "u", "u", "u", "u", "y", "th", "ss",
      "a", "a", "a", "a", "a", "a", "ae", "c", "e", "e", "e", "e", "i", "i", "i",  "i",
      "d", "n", "o", "o", "o", "o", "o",  "_", "o", "u", "u", "u", "u", "y", "th", "y"};
  std::string id;
  const auto separate = [&id] {
    if (!id.empty() && id.back() != '_') {
      id += '_';
    }
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      id += static_cast<char>(c);
    } else if (c >= 'A' && c <= 'Z') {
      id += static_cast<char>(c - 'A' + 'a');
    } else if ((c == 0xC3) && i + 1 < name.size()) {
      const auto next = static_cast<unsigned char>(name[++i]);
      const char* letter = next >= 0x80 && next <= 0xBF ? kLatin1[next - 0x80] : "_";
      if (letter[0] == '_') {
        separate();
      } else {
        id += letter;
      }
    } else {
      separate();
    }
  }
  while (!id.empty() && id.back() == '_') {
    id.pop_back();
  }
  id = id.substr(0, kLongestId);
  return id.empty() ? "probe" : id;
}

// A probe's name: IsProbeName.
Result<> CheckName(const std::string& text) {
  if (Result<> name = CheckProbeName(text); !name) {
    return Failure{"the probe name '" + IniText(text) + "' " + name.Message()};
  }
  return {};
}

// Whether a run can open `device` of the probe `name` as written, and a list carry it: a text
// that PrintableText would change (a control character, a NUL among them, or a byte that is not
// UTF-8) cannot be, nor a "sim:" text that is no simulated probe. The one check of the file's
// devices, for `vintrel probes` and `vintrel measure --probes` alike.
Result<> CheckDevice(const std::string& device, const std::string& name) {
  if (PrintableText(device) != device) {
    return Failure{"the device of [" + name + "], '" + IniText(device) +
                   "', holds a control character or a byte that is not UTF-8; write the "
                   "device's path as /dev has it"};
  }
  if (const SimulatedDeviceText simulated = ParseSimulatedDevice(device);
      simulated.kind == SimulatedDeviceText::Kind::kInvalid) {
    const std::string problem = simulated.problem.empty() ? "" : simulated.problem + "; ";
    return Failure{"the device of [" + name + "], '" + device +
                   "', is a bad simulated probe: " + problem + "write " + kSimulatedDeviceForms};
  }
  return {};
}

// What two texts of one device have in common: the node that a path leads to, as its links
// stand now (a path that leads nowhere yet stays as written); a simulated probe's text itself.
std::string DeviceIdentity(const std::string& device) {
  if (ParseSimulatedDevice(device).kind != SimulatedDeviceText::Kind::kNotSimulated) {
    return device;
  }
  return ResolvedNode(device);
}

// Where a line of the file stands: its number and its "<path>:<number>: ".
struct Place {
  int number = 0;
  std::string where;
};

// A probe once its section is read, with where its keys stood.
struct ReadProbe {
  ProbeEntry entry;
  Place header;
  std::map<std::string, Place> keys;

  const Place& PlaceOf(const std::string& key) const {
    const auto found = keys.find(key);
    return found == keys.end() ? header : found->second;
  }
};

// The probes of one file, taken a line at a time; a section is judged as a whole (its device,
// its law, its id, its input beside the other probes') when the next one begins or the file
// ends.
class ProbesReader {
 public:
  Result<> Take(const IniLine& line) {
    if (line.kind == IniLine::Kind::kSection) {
      if (Result<> closed = Close(); !closed) {
        return closed;
      }
      return Begin(line);
    }
    if (line.kind == IniLine::Kind::kOther) {
      return Failure{line.where + "'" + IniText(line.text) +
                     "' is neither a [probe] nor key = value"};
    }
    if (!open_) {
      return Failure{line.where + "'" + IniText(line.key) +
                     "' stands before the first probe; begin each probe with its [name]"};
    }
    return Set(line);
  }

  Result<> Close() {
    if (!open_) {
      return {};
    }
    ReadProbe probe = std::move(*open_);
    open_.reset();
    const ProbeEntry& entry = probe.entry;
    if (probe.keys.count("device") == 0) {
      return Failure{probe.header.where + "[" + entry.name +
                     "] has no device; add device = DEVICE"};
    }
    const GivenCoefficients given{probe.keys.count("a") > 0, probe.keys.count("b") > 0,
                                  probe.keys.count("c") > 0};
    if (Result<> law = CheckGivenCoefficients(entry.model.kind, given, "model = ", ""); !law) {
      const bool aboutC = given.c && entry.model.kind != ModelKind::kSteinhartHart;
      return Failure{probe.PlaceOf(aboutC ? "c" : "model").where + law.Message()};
    }
    if (probe.keys.count("id") == 0 && !IsProbeId(entry.name)) {
      return Failure{
          probe.header.where + "[" + entry.name +
          "] needs an id for its MQTT topics and Home Assistant entity, as its name is "
          "not only ASCII letters, digits, _ and -; add id = ID of those (such as id = " +
          SuggestedId(entry.name) + ")"};
    }
    const Place& idPlace = probe.PlaceOf("id");
    if (const auto taken = ids_.find(entry.id); taken != ids_.end()) {
      const ReadProbe& other = probes_[taken->second];
      return Failure{idPlace.where + "the id '" + entry.id + "' is [" + other.entry.name +
                     "]'s already (line " + std::to_string(other.PlaceOf("id").number) +
                     "); give [" + entry.name + "] an id of its own"};
    }
    const std::string identity = DeviceIdentity(entry.device);
    std::vector<std::size_t>& onDevice = devices_[identity];
    for (const std::size_t index : onDevice) {
      if (const ReadProbe& earlier = probes_[index]; earlier.entry.device != entry.device) {
        return Failure{probe.PlaceOf("device").where + "[" + entry.name + "] and [" +
                       earlier.entry.name + "] (line " +
                       std::to_string(earlier.PlaceOf("device").number) +
                       ") name one device two ways, '" + IniText(entry.device) + "' and '" +
                       IniText(earlier.entry.device) + "' (both " + IniText(identity) +
                       "); write it alike for both"};
      }
      if (Result<> shared = Share(probe, probes_[index]); !shared) {
        return shared;
      }
    }
    ids_.emplace(entry.id, probes_.size());
    onDevice.push_back(probes_.size());
    probes_.push_back(std::move(probe));
    return {};
  }

  std::vector<ProbeEntry> Probes() && {
    std::vector<ProbeEntry> entries;
    entries.reserve(probes_.size());
    for (ReadProbe& probe : probes_) {
      entries.push_back(std::move(probe.entry));
    }
    return entries;
  }

 private:
  Result<> Begin(const IniLine& line) {
    if (Result<> name = CheckName(line.key); !name) {
      return Failure{line.where + name.Message()};
    }
    if (const auto taken = names_.find(line.key); taken != names_.end()) {
      return Failure{line.where + "[" + line.key + "] is a probe already (line " +
                     std::to_string(taken->second) + "); each probe has a name of its own"};
    }
    names_.emplace(line.key, line.number);
    open_.emplace();
    open_->entry.name = line.key;
    open_->entry.id = line.key;
    open_->entry.line = line.number;
    open_->header = Place{line.number, line.where};
    return {};
  }

  Result<> Set(const IniLine& line) {
    ReadProbe& probe = *open_;
    ProbeEntry& entry = probe.entry;
    if (!Known(line.key)) {
      return Failure{line.where + "unknown key '" + IniText(line.key) + "' in [" + entry.name +
                     "]; the keys are device, input, model, a, b, c and id"};
    }
    if (const auto given = probe.keys.find(line.key); given != probe.keys.end()) {
      return Failure{line.where + "[" + entry.name + "] has " + line.key + " already (line " +
                     std::to_string(given->second.number) + ")"};
    }
    if (line.value.empty()) {
      return Failure{line.where + line.key + " has no value"};
    }
    probe.keys.emplace(line.key, Place{line.number, line.where});
    if (line.key == "device") {
      if (Result<> device = CheckDevice(line.value, entry.name); !device) {
        return Failure{line.where + device.Message()};
      }
      entry.device = line.value;
    } else if (line.key == "input") {
      const Result<std::uint32_t> input = ParseProbeInput(line.value);
      if (!input) {
        return Failure{line.where + "input: " + input.Message()};
      }
      entry.input = *input;
    } else if (line.key == "model") {
      const Result<ModelKind> kind = ParseModelKind(line.value);
      if (!kind) {
        return Failure{line.where + "model: " + kind.Message()};
      }
      entry.model.kind = *kind;
    } else if (line.key == "id") {
      if (Result<> id = CheckId(line.value); !id) {
        return Failure{line.where + id.Message()};
      }
      entry.id = line.value;
    } else {
      double& coefficient =
          line.key == "a" ? entry.model.a : (line.key == "b" ? entry.model.b : entry.model.c);
      if (!ParsePointDecimal(line.value, coefficient)) {
        return Failure{line.where + line.key + ": '" + IniText(line.value) +
                       "' is not a number (write it with a '.' as the decimal point)"};
      }
    }
    return {};
  }

  // Whether `probe` may share its device with the `earlier` one.
  static Result<> Share(const ReadProbe& probe, const ReadProbe& earlier) {
    const ProbeEntry& entry = probe.entry;
    const std::string both = "[" + entry.name + "] and [" + earlier.entry.name + "] (line " +
                             std::to_string(earlier.header.number) + ")";
    const std::string device = IniText(entry.device);
    if (entry.input == kAnyModemInput || earlier.entry.input == kAnyModemInput) {
      const std::string& any = entry.input == kAnyModemInput ? entry.name : earlier.entry.name;
      return Failure{probe.header.where + both + " are both on " + device + ", where [" + any +
                     "] would take the other's input (input = any); probes on one device each "
                     "name their input: cts, dsr, dcd or ri"};
    }
    if (entry.input == earlier.entry.input) {
      return Failure{probe.header.where + both + " both take " + ProbeInputName(entry.input) +
                     " of " + device + "; each input of a device charges one probe"};
    }
    return {};
  }

  std::optional<ReadProbe> open_;
  std::vector<ReadProbe> probes_;
  std::map<std::string, int> names_;                         // a name, the line of its section
  std::map<std::string, std::size_t> ids_;                   // an id, its probe in probes_
  std::map<std::string, std::vector<std::size_t>> devices_;  // a device, its probes in probes_
};

}  // namespace

Result<std::vector<ProbeEntry>> ReadProbesFile(const std::string& path) {
  ProbesReader reader;
  const IniFileOptions options{
      .fileKind = "a probes file", .missingIsEmpty = false, .trailingComments = true};
  Result<> read =
      ReadIniFile(path, options, [&reader](const IniLine& line) { return reader.Take(line); });
  if (read) {
    read = reader.Close();
  }
  if (!read) {
    return std::move(read).TakeFailure();
  }
  std::vector<ProbeEntry> probes = std::move(reader).Probes();
  if (probes.empty()) {
    return Failure{PrintableText(path) +
                   ": names no probe; a probe is a [name] section with its device = DEVICE"};
  }
  return probes;
}

Result<std::vector<std::string>> ProbeDevices(const std::vector<ProbeEntry>& probes,
                                              const std::string& path) {
  std::vector<std::string> devices;
  for (const ProbeEntry& probe : probes) {
    if (Result<> device = CheckDevice(probe.device, probe.name); !device) {
      return Failure{PrintableText(path) + ":" + std::to_string(probe.line) + ": " +
                     device.Message()};
    }
    if (std::find(devices.begin(), devices.end(), probe.device) == devices.end()) {
      devices.push_back(probe.device);
    }
  }
  return devices;
}

const char* ProbeInputName(std::uint32_t input) {
  for (const InputWord& word : kInputs) {
    if (word.input == input) {
      return word.name;
    }
  }
  return "?";
}

Result<std::uint32_t> ParseProbeInput(std::string_view text) {
  for (const InputWord& word : kInputs) {
    if (text == word.name) {
      return word.input;
    }
  }
  std::string message = "'";
  message += IniText(text);
  message += "' is not one of cts, dsr, dcd, ri, any";
  return Failure{std::move(message)};
}
