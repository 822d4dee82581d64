// The probes file: what it reads (the example, the defaults, several probes on a port and on
// several ports, the laws, trailing comments, CRLF), and each refusal with the line it names.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <string>
#include <vector>

#include "measurement/ChargeWait.h"
#include "platform/ProbeDevice.h"
#include "platform/SimulatedProbe.h"
#include "probes/ProbesFile.h"
#include "rtl/PrintableText.h"
#include "rtl/ProbeCoefficients.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

std::string Exact(double value) {
  char text[40];
  std::snprintf(text, sizeof text, "%.17g", value);
  return text;
}

// Every field of the probes, one line each, so that a failure shows which differs.
std::string Describe(const std::vector<ProbeEntry>& probes) {
  std::string text;
  for (const ProbeEntry& probe : probes) {
    text += "[" + probe.name + "] line " + std::to_string(probe.line) + " id=" + probe.id +
            " device=" + probe.device + " input=" + ProbeInputName(probe.input) +
            " model=" + ModelKindName(probe.model.kind) + " a=" + Exact(probe.model.a) +
            " b=" + Exact(probe.model.b) + " c=" + Exact(probe.model.c) + "\n";
  }
  return text;
}

ProbeEntry Ratio(const char* name, const std::string& device, std::uint32_t input, int line) {
  return ProbeEntry{name, name, device, input, TemperatureModel{}, line};
}

class ProbesFileTest : public testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::ofstream(path_, std::ios::binary) << text;
    return path_;
  }
  TemporaryDirectory directory_;
  std::string path_ = directory_.File("probes.conf");
};

const char kExample[] =
    "[greenhouse]\n"
    "device = /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0\n"
    "input = dsr          # cts, dsr, dcd, ri, or any (the first that comes on; the default)\n"
    "a = 2706.73          # default 2707\n"
    "b = -214.98          # default -215\n"
    "id = greenhouse      # default: the section's name; letters, digits, _ and -\n";

const ProbeEntry kGreenhouse{"greenhouse",
                             "greenhouse",
                             "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
                             MS_DSR_ON,
                             {ModelKind::kRatio, 2706.73, -214.98, 0.0},
                             1};

// With each '\n' of `text` written as "\r\n".
std::string Crlf(const std::string& text) {
  std::string crlf;
  for (const char character : text) {
    crlf += character == '\n' ? "\r\n" : std::string(1, character);
  }
  return crlf;
}

struct GoodRow {
  const char* name;
  std::string text;
  std::vector<ProbeEntry> probes;
};
std::ostream& operator<<(std::ostream& os, const GoodRow& row) {
  return os << row.name;
}

class GoodProbesFile : public ProbesFileTest, public testing::WithParamInterface<GoodRow> {};

TEST_P(GoodProbesFile, GivesEveryProbeInTheFilesOrder) {
  const Result<std::vector<ProbeEntry>> read = ReadProbesFile(Write(GetParam().text));
  ASSERT_TRUE(read.Ok()) << read.Message();
  EXPECT_EQ(Describe(*read), Describe(GetParam().probes));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, GoodProbesFile,
    testing::Values(
        GoodRow{"TheExample", kExample, {kGreenhouse}},
        GoodRow{"TheExampleWithCrlf", Crlf(kExample), {kGreenhouse}},
        GoodRow{"Defaults",
                "[p]\ndevice = sim\n",
                {ProbeEntry{"p",
                            "p",
                            "sim",
                            kAnyModemInput,
                            {ModelKind::kRatio, kDefaultCoefficientA, kDefaultCoefficientB, 0.0},
                            1}}},
        GoodRow{
            "FourInputsOfOnePortBesideAnotherPort",
            "# the bench\n\n[c]\ndevice = /dev/ttyUSB0\ninput = cts\n"
            "[d]\ninput = dsr\ndevice = /dev/ttyUSB0\n"
            "[e]\ndevice = /dev/ttyUSB0\ninput = dcd\n"
            "[f]\ndevice = /dev/ttyUSB0\ninput = ri\n"
            "[g]\ndevice = /dev/ttyUSB1\n",
            {Ratio("c", "/dev/ttyUSB0", MS_CTS_ON, 3), Ratio("d", "/dev/ttyUSB0", MS_DSR_ON, 6),
             Ratio("e", "/dev/ttyUSB0", MS_RLSD_ON, 9), Ratio("f", "/dev/ttyUSB0", MS_RING_ON, 12),
             Ratio("g", "/dev/ttyUSB1", kAnyModemInput, 15)}},
        GoodRow{"TheLawsAndTheirCoefficients",
                "[beta]\ndevice = sim\nmodel = beta\na = 4.98e-4\nb = 2.5E-4\n"
                "[sh]\ndevice = sim:30\nc = 1.5e-7\nb = 2.4e-4\na = 1e-3\nmodel = steinhart-hart\n"
                "[ratio]\ndevice = sim:40\nmodel = ratio\nb = -200\n",
                {ProbeEntry{"beta", "beta", "sim", kAnyModemInput,
                            TemperatureModel{ModelKind::kBeta, 4.98e-4, 2.5e-4, 0.0}, 1},
                 ProbeEntry{"sh", "sh", "sim:30", kAnyModemInput,
                            TemperatureModel{ModelKind::kSteinhartHart, 1e-3, 2.4e-4, 1.5e-7}, 6},
                 ProbeEntry{"ratio", "ratio", "sim:40", kAnyModemInput,
                            TemperatureModel{ModelKind::kRatio, kDefaultCoefficientA, -200.0, 0.0},
                            12}}},
        GoodRow{"ACommentInsideAWordStays",
                "[p] # the back bed\n"
                "device = /dev/serial/by-path/pci-0000:00:14.0-usb-0:2#1:1.0-port0;2 # hub\n"
                "input = ri\t; a tab before it\n"
                "  ; an indented comment line\n"
                "id=back_bed-2\n",
                {ProbeEntry{"p", "back_bed-2",
                            "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2#1:1.0-port0;2",
                            MS_RING_ON, TemperatureModel{}, 1}}},
        GoodRow{"NamesPeopleUse",
                "[Gew\xC3\xA4"
                "chshaus S\xC3\xBC"
                "d]\ndevice = sim\nid = greenhouse_south\n"
                "[Room #2]   # upstairs\ndevice = sim:30\nid = room2\n"
                "[a=b, \"c\" <d> & e]\ndevice = sim:40\nid = odd\n"
                "[[x]]\ndevice = sim:50\nid = x\n",
                {ProbeEntry{"Gew\xC3\xA4"
                            "chshaus S\xC3\xBC"
                            "d",
                            "greenhouse_south", "sim", kAnyModemInput, TemperatureModel{}, 1},
                 ProbeEntry{"Room #2", "room2", "sim:30", kAnyModemInput, TemperatureModel{}, 4},
                 ProbeEntry{"a=b, \"c\" <d> & e", "odd", "sim:40", kAnyModemInput,
                            TemperatureModel{}, 7},
                 ProbeEntry{"[x]", "x", "sim:50", kAnyModemInput, TemperatureModel{}, 10}}},
        GoodRow{"NamesAndIdsOf64",
                "[" + std::string(64, 'n') + "]\ndevice = sim\nid = " + std::string(64, 'i') + "\n",
                {ProbeEntry{std::string(64, 'n'), std::string(64, 'i'), "sim", kAnyModemInput,
                            TemperatureModel{}, 1}}}),
    [](const testing::TestParamInfo<GoodRow>& row) { return std::string(row.param.name); });

struct BadRow {
  const char* name;
  std::string text;
  std::string error;  // after "<path>"
};
std::ostream& operator<<(std::ostream& os, const BadRow& row) {
  return os << row.name;
}

class BadProbesFile : public ProbesFileTest, public testing::WithParamInterface<BadRow> {};

TEST_P(BadProbesFile, IsRefusedNamingTheFileAndTheLine) {
  const Result<std::vector<ProbeEntry>> read = ReadProbesFile(Write(GetParam().text));
  ASSERT_FALSE(read.Ok()) << Describe(*read);
  EXPECT_EQ(read.Message(), path_ + GetParam().error);
}

const char kKeysText[] = "the keys are device, input, model, a, b, c and id";
const char kNamesText[] = " letters, digits, _ and -";
const char kIdText[] =
    " (an id names the probe's MQTT topics and Home Assistant entity; the [name] may be any text)";

INSTANTIATE_TEST_SUITE_P(
    Rows, BadProbesFile,
    testing::Values(
        BadRow{"AnEmptyFile", "",
               ": names no probe; a probe is a [name] section with its device = DEVICE"},
        BadRow{"OnlyComments", "# none yet\n; really\n\n",
               ": names no probe; a probe is a [name] section with its device = DEVICE"},
        BadRow{"AKeyOutsideASection", "# the bench\ndevice = sim\n[p]\n",
               ":2: 'device' stands before the first probe; begin each probe with its [name]"},
        BadRow{"NeitherSectionNorKeyAndValue", "[p]\ndevice sim\n",
               ":2: 'device sim' is neither a [probe] nor key = value"},
        BadRow{"AnUnknownKey", "[p]\ndevice = sim\nport = sim\n",
               std::string(":3: unknown key 'port' in [p]; ") + kKeysText},
        BadRow{"AKeyInCapitals", "[p]\nDevice = sim\n",
               std::string(":2: unknown key 'Device' in [p]; ") + kKeysText},
        BadRow{"ControlCharactersInAKey", "[p]\n\x1b[31mdevice = sim\n",
               std::string(":2: unknown key '\\x1B[31mdevice' in [p]; ") + kKeysText},
        BadRow{"AKeyTwiceInASection", "[p]\ndevice = sim\ninput = cts\n\ndevice = sim:30\n",
               ":5: [p] has device already (line 2)"},
        BadRow{"AnEmptyValue", "[p]\ndevice =\n", ":2: device has no value"},
        BadRow{"AValueThatIsAComment", "[p]\ndevice = # later\n", ":2: device has no value"},
        BadRow{"ANameThatIsNoIdWithoutAnId",
               "[Gew\xC3\xA4"
               "chshaus S\xC3\xBC"
               "d]\ndevice = sim\n",
               ":1: [Gew\xC3\xA4"
               "chshaus S\xC3\xBC"
               "d] needs an id for its MQTT topics and Home "
               "Assistant entity, as its name is not only ASCII letters, digits, _ and -; add id = "
               "ID of those (such as id = gewachshaus_sud)"},
        BadRow{"ANameWithBlanksAround", "[ p ]\ndevice = sim\n",
               ":1: the probe name ' p ' begins or ends with a space"},
        BadRow{"ANameWithAControlCharacter", "[p]\ndevice = sim\n[p\x1B[2]\n",
               ":3: the probe name 'p\\x1B[2' holds a control character (or a line separator, a "
               "direction mark, a byte order mark); write it of letters, digits, spaces and "
               "punctuation"},
        BadRow{
            "ANameNotUtf8",
            "[b\xE9"
            "d]\ndevice = sim\n",
            ":1: the probe name 'b\\xE9d' holds a byte that is not UTF-8; save the file as UTF-8"},
        BadRow{"ANameInfluxCannotCarry", "[a\\ b]\ndevice = sim\n",
               ":1: the probe name 'a\\ b' holds a backslash before a space, a comma, an equals "
               "sign or another backslash, or at its end, which InfluxDB's line protocol cannot "
               "carry; leave that backslash out"},
        BadRow{"AnEmptyName", "[]\ndevice = sim\n", ":1: the probe name '' is empty"},
        BadRow{"ANameOf65", "[" + std::string(65, 'n') + "]\n",
               ":1: the probe name '" + std::string(65, 'n') + "' is longer than 64 characters"},
        BadRow{"AnIdWithADot", "[p]\ndevice = sim\nid = p.1\n",
               std::string(":3: the id 'p.1' is not only ASCII") + kNamesText + kIdText},
        BadRow{"AnIdWithASemicolonInside", "[p]\ndevice = sim\nid = p;1 ; a comment\n",
               std::string(":3: the id 'p;1' is not only ASCII") + kNamesText + kIdText},
        BadRow{"AnIdNotAscii",
               "[p]\ndevice = sim\nid = s\xC3\xBC"
               "d\n",
               std::string(":3: the id 's\xC3\xBC"
                           "d' is not only ASCII") +
                   kNamesText + kIdText},
        BadRow{"AnIdOf65", "[p]\ndevice = sim\nid = " + std::string(65, 'i') + "\n",
               ":3: the id '" + std::string(65, 'i') + "' is longer than 64 bytes"},
        BadRow{"ANameTwice", "[p]\ndevice = sim\n[q]\ndevice = sim:30\n[p]\ndevice = sim:40\n",
               ":5: [p] is a probe already (line 1); each probe has a name of its own"},
        BadRow{"AnIdTwice", "[p]\ndevice = sim\nid = bed\n[q]\ndevice = sim:30\nid = bed\n",
               ":6: the id 'bed' is [p]'s already (line 3); give [q] an id of its own"},
        BadRow{"AnIdThatIsALaterProbesName", "[p]\ndevice = sim\nid = q\n[q]\ndevice = sim:30\n",
               ":4: the id 'q' is [p]'s already (line 3); give [q] an id of its own"},
        BadRow{"AnIdThatIsAnEarlierProbesName", "[p]\ndevice = sim\n[q]\ndevice = sim:30\nid = p\n",
               ":5: the id 'p' is [p]'s already (line 1); give [q] an id of its own"},
        BadRow{"ASectionWithoutADevice", "[p]\ninput = cts\n[q]\ndevice = sim\n",
               ":1: [p] has no device; add device = DEVICE"},
        BadRow{"TheLastSectionWithoutADevice", "[p]\ndevice = sim\n\n[q]\n",
               ":4: [q] has no device; add device = DEVICE"},
        BadRow{"ABadInput", "[p]\ndevice = sim\ninput = DSR\n",
               ":3: input: 'DSR' is not one of cts, dsr, dcd, ri, any"},
        BadRow{"ABadInputInACrlfFile", Crlf("[p]\ndevice = sim\ninput = rts # ready\n"),
               ":3: input: 'rts' is not one of cts, dsr, dcd, ri, any"},
        BadRow{"ABadModel", "[p]\ndevice = sim\nmodel = ntc\n",
               ":3: model: 'ntc' is not one of ratio, beta, steinhart-hart"},
        BadRow{"ADecimalComma", "[p]\ndevice = sim\na = 2706,73\n",
               ":3: a: '2706,73' is not a number (write it with a '.' as the decimal point)"},
        BadRow{"ANumberWithAUnit", "[p]\ndevice = sim\nb = -215C\n",
               ":3: b: '-215C' is not a number (write it with a '.' as the decimal point)"},
        BadRow{"ANumberBeyondADouble", "[p]\ndevice = sim\nmodel = steinhart-hart\nc = 1e999\n",
               ":4: c: '1e999' is not a number (write it with a '.' as the decimal point)"},
        BadRow{"BetaWithoutB", "[p]\ndevice = sim\nmodel = beta\na = 4.98e-4\n",
               ":3: model = beta needs a and b (its coefficients have no defaults; vintrel fit "
               "--model beta gives them), missing b"},
        BadRow{"SteinhartHartWithoutCoefficients", "[p]\nmodel = steinhart-hart\ndevice = sim\n",
               ":2: model = steinhart-hart needs a, b and c (its coefficients have no defaults; "
               "vintrel fit --model steinhart-hart gives them), missing a, b, c"},
        BadRow{"CWithTheRatioLaw", "[p]\ndevice = sim\nc = 1e-7\n",
               ":3: c is the coefficient of model = steinhart-hart, not of ratio"},
        BadRow{"CWithTheBetaLaw", "[p]\ndevice = sim\nmodel = beta\na = 1\nb = 1\nc = 0\n",
               ":6: c is the coefficient of model = steinhart-hart, not of beta"},
        BadRow{"TwoProbesOnOneInput",
               "[p]\ndevice = /dev/ttyUSB0\ninput = dsr\n[q]\ndevice = /dev/ttyUSB1\n"
               "[r]\ninput = dsr\ndevice = /dev/ttyUSB0\n",
               ":6: [r] and [p] (line 1) both take dsr of /dev/ttyUSB0; each input of a device "
               "charges one probe"},
        BadRow{"AnyBesideAnEarlierProbe",
               "[p]\ndevice = /dev/ttyUSB0\ninput = cts\n[q]\ndevice = /dev/ttyUSB0\n",
               ":4: [q] and [p] (line 1) are both on /dev/ttyUSB0, where [q] would take the "
               "other's input (input = any); probes on one device each name their input: cts, "
               "dsr, dcd or ri"},
        BadRow{"AProbeBesideAnEarlierAny",
               "[p]\ndevice = /dev/ttyUSB0\ninput = any\n[q]\ndevice = /dev/ttyUSB0\ninput = ri\n",
               ":4: [q] and [p] (line 1) are both on /dev/ttyUSB0, where [p] would take the "
               "other's input (input = any); probes on one device each name their input: cts, "
               "dsr, dcd or ri"},
        // A device that a run could not open as written, nor a list carry, is refused where it
        // is written, for `vintrel probes` and `vintrel measure --probes` alike.
        BadRow{"ControlCharactersInADevice",
               "[p]\ndevice = /dev/\x1b]0;x\n[q]\ndevice = /dev/\x1b]0;x\n",
               ":2: the device of [p], '/dev/\\x1B]0;x', holds a control character or a byte that "
               "is not UTF-8; write the device's path as /dev has it"},
        BadRow{"ANulInADevice", std::string("[p]\ninput = dsr\ndevice = /dev/tty\0USB0\n", 39),
               ":3: the device of [p], '/dev/tty\\x00USB0', holds a control character or a byte "
               "that is not UTF-8; write the device's path as /dev has it"},
        BadRow{"ABadSimulatedProbe", "[p]\ndevice = sim:abc\n",
               std::string(":2: the device of [p], 'sim:abc', is a bad simulated probe: write ") +
                   kSimulatedDeviceForms},
        BadRow{"ABadInputOfASimulatedProbe", "[p]\ndevice = sim:cts=5,rts=21\n",
               std::string(":2: the device of [p], 'sim:cts=5,rts=21', is a bad simulated probe: "
                           "the input 'rts' is not one of cts, dsr, dcd and ri; write ") +
                   kSimulatedDeviceForms},
        BadRow{"ALineBeyond4KiB", "[p]\ndevice = " + std::string(5000, 'x') + "\n",
               ":2: the line is longer than 4 KiB; is this a probes file?"},
        BadRow{"TheFirstBadLineIsTheOneNamed",
               "[p]\nport = sim\ndevice = " + std::string(5000, 'x') + "\n",
               std::string(":2: unknown key 'port' in [p]; ") + kKeysText}),
    [](const testing::TestParamInfo<BadRow>& row) { return std::string(row.param.name); });

TEST_F(ProbesFileTest, AMissingFileOrAFolderCannotBeRead) {
  const Result<std::vector<ProbeEntry>> missing = ReadProbesFile(path_);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Message(), path_ + ": cannot be read: No such file or directory");
  const Result<std::vector<ProbeEntry>> folder = ReadProbesFile(directory_.Path());
  ASSERT_FALSE(folder.Ok());
  EXPECT_EQ(folder.Message(), directory_.Path() + ": cannot be read: it is a directory");
}

// A link and the node it leads to are one device written two ways: refused, naming both lines,
// whichever comes first; a link to another node is another device.
TEST_F(ProbesFileTest, OneDeviceWrittenTwoWaysIsRefused) {
  const std::string node = directory_.File("ttyUSB0");
  const std::string other = directory_.File("ttyUSB1");
  const std::string link = directory_.File("by-id-probe");
  const std::string otherLink = directory_.File("by-id-other");
  std::ofstream(node) << "";
  std::ofstream(other) << "";
  std::filesystem::create_symlink(node, link);
  std::filesystem::create_symlink(other, otherLink);
  const Result<std::vector<ProbeEntry>> twice = ReadProbesFile(
      Write("[a]\ndevice = " + link + "\ninput = cts\n[b]\ninput = dsr\ndevice = " + node + "\n"));
  ASSERT_FALSE(twice.Ok());
  EXPECT_EQ(twice.Message(), path_ + ":6: [b] and [a] (line 2) name one device two ways, '" + node +
                                 "' and '" + link + "' (both " + node +
                                 "); write it alike for both");
  const Result<std::vector<ProbeEntry>> apart = ReadProbesFile(
      Write("[a]\ndevice = " + otherLink + "\ninput = cts\n[b]\ndevice = " + node + "\n"));
  ASSERT_TRUE(apart.Ok()) << apart.Message();
  EXPECT_EQ(apart->size(), 2u);
}

TEST(ProbeDevices, AreEachDeviceOnceInTheOrderOfItsFirstProbe) {
  const std::vector<ProbeEntry> probes{
      Ratio("a", "/dev/ttyUSB1", MS_CTS_ON, 1),   Ratio("b", "/dev/ttyUSB0", MS_CTS_ON, 4),
      Ratio("c", "/dev/ttyUSB1", MS_DSR_ON, 7),   Ratio("d", "sim", kAnyModemInput, 10),
      Ratio("e", "/dev/ttyUSB0", MS_RING_ON, 13), Ratio("f", "/dev/by name/°%", MS_CTS_ON, 16)};
  const Result<std::vector<std::string>> devices = ProbeDevices(probes, "p.conf");
  ASSERT_TRUE(devices.Ok()) << devices.Message();
  EXPECT_EQ(*devices,
            (std::vector<std::string>{"/dev/ttyUSB1", "/dev/ttyUSB0", "sim", "/dev/by name/°%"}));
  EXPECT_EQ(*ProbeDevices({}, "p.conf"), std::vector<std::string>{});
}

// A NUL would end the path where the list's reader keeps going (a shell drops it), and an escape
// would act on the terminal that shows the list.
TEST(ProbeDevices, RefuseADeviceThatTheListCannotCarryAsWritten) {
  for (const std::string& device :
       {std::string("/dev/ttyU\0SB0", 13), std::string("/dev/\x1b]0;x"),
        std::string("/dev/tty\tUSB0"), std::string("/dev/tty\xffUSB0")}) {
    const Result<std::vector<std::string>> devices = ProbeDevices(
        {Ratio("a", "/dev/ttyUSB0", MS_CTS_ON, 1), Ratio("b", device, MS_DSR_ON, 4)}, "p.conf");
    ASSERT_FALSE(devices.Ok()) << device;
    EXPECT_EQ(devices.Message(),
              "p.conf:4: the device of [b], '" + PrintableText(device) +
                  "', holds a control character or a byte that is not UTF-8; write the device's "
                  "path as /dev has it");
  }
}

TEST(ProbeInput, EachWordReadsBackAsItsInput) {
  for (const char* word : {"cts", "dsr", "dcd", "ri", "any"}) {
    const Result<std::uint32_t> input = ParseProbeInput(word);
    ASSERT_TRUE(input.Ok()) << input.Message();
    EXPECT_STREQ(ProbeInputName(*input), word);
  }
  EXPECT_EQ(*ParseProbeInput("dcd"), MS_RLSD_ON);
  EXPECT_EQ(*ParseProbeInput("ri"), MS_RING_ON);
  EXPECT_EQ(*ParseProbeInput("any"), kAnyModemInput);
  EXPECT_FALSE(ParseProbeInput("rlsd").Ok());
}

}  // namespace
