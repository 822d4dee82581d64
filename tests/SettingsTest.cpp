// The settings file: its lines, where it is, and how the command line wins over it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <ostream>

#include "app/CommandLine.h"
#include "rtl/Result.h"
#include "settings/SettingsFile.h"
#include "tests/PtyFixture.h"

namespace {

// The message of a read that failed; "" for one that did not.
std::string MessageOf(const Result<std::vector<Setting>>& read) {
  return read ? std::string() : read.Message();
}

class SettingsTest : public testing::Test {
 protected:
  std::string Write(const std::string& text) {
    std::ofstream(path_) << text;
    return path_;
  }
  TemporaryDirectory directory_;
  std::string path_ = directory_.Path() + "/vintrel.conf";
};

TEST_F(SettingsTest, ReadsKeysValuesCommentsAndTheSection) {
  const std::string path = Write(
      "# my greenhouse\n[vintrel]\n\n  com1 = /dev/serial/by-id/usb-FTDI-if00-port0  \n"
      "; the broker\nmqtt=mqtt://pi.local\r\nchart = yes\nrecord = /home/me/greenhouse.csv\n");
  const Result<std::vector<Setting>> read = ReadSettings(path);
  ASSERT_TRUE(read.Ok()) << read.Message();
  const std::vector<Setting>& settings = *read;
  ASSERT_EQ(settings.size(), 4u);
  EXPECT_EQ(settings[0].key, "com1");
  EXPECT_EQ(settings[0].value, "/dev/serial/by-id/usb-FTDI-if00-port0");
  EXPECT_EQ(settings[0].line, 4);
  EXPECT_EQ(settings[1].value, "mqtt://pi.local");
  EXPECT_EQ(SettingArguments(settings[2]), (std::vector<std::string>{"--chart"}));
  EXPECT_EQ(SettingArguments(settings[3]),
            (std::vector<std::string>{"--record=/home/me/greenhouse.csv"}));
  EXPECT_TRUE(SettingArguments({"chart", "false", 1}).empty());
}

struct BadRow {
  const char* name;
  std::string text;
  std::string error;  // after "<path>:"
};
std::ostream& operator<<(std::ostream& os, const BadRow& row) {
  return os << row.name;
}

class BadSettings : public SettingsTest, public testing::WithParamInterface<BadRow> {};

TEST_P(BadSettings, NameTheFileAndTheLine) {
  const Result<std::vector<Setting>> read = ReadSettings(Write(GetParam().text));
  EXPECT_FALSE(read.Ok());
  EXPECT_EQ(MessageOf(read), path_ + ":" + GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BadSettings,
    testing::Values(
        BadRow{"NotKeyAndValue", "# fine\ncom1 /dev/ttyUSB0\n",
               "2: 'com1 /dev/ttyUSB0' is not a setting; write key = value"},
        BadRow{"UnknownKey", "port = /dev/ttyUSB0\n",
               "1: unknown setting 'port'; the settings are com1, com2, record, mqtt, chart and "
               "reconnect"},
        BadRow{"NoValue", "com1 = sim\nrecord =\n", "2: record has no value"},
        BadRow{"ChartNotTrueOrFalse", "com1 = sim\n\nchart = maybe\n",
               "3: chart is true or false, not 'maybe'"},
        BadRow{"ReconnectNotTrueOrFalse", "reconnect = sometimes\n",
               "1: reconnect is true or false, not 'sometimes'"},
        BadRow{"OtherSection", "[window]\n", "1: '[window]' is not a setting; write key = value"},
        BadRow{"ControlCharactersInTheKey", "\x1b[31mREDALERT = 1\n",
               "1: unknown setting '\\x1B[31mREDALERT'; the settings are com1, com2, record, "
               "mqtt, chart and reconnect"},
        BadRow{"ALongLineIsCutInTheMessage", "chart = " + std::string(3000, 'y') + "\n",
               "1: chart is true or false, not '" + std::string(80, 'y') + "... (3000 bytes)'"},
        BadRow{"ALineBeyond4KiB", "com1 = " + std::string(5000, 'x') + "\n",
               "1: the line is longer than 4 KiB; is this the settings file?"},
        BadRow{"ALineWithoutAnEndBeyond4KiB", std::string(1 << 16, '\0'),
               "1: the line is longer than 4 KiB; is this the settings file?"}),
    [](const testing::TestParamInfo<BadRow>& row) { return std::string(row.param.name); });

TEST_F(SettingsTest, AMissingFileIsNoSettingsAndAFolderCannotBeRead) {
  const Result<std::vector<Setting>> none = ReadSettings(directory_.Path() + "/none.conf");
  EXPECT_TRUE(none.Ok()) << none.Message();
  EXPECT_TRUE(none.Ok() && none->empty());
  const Result<std::vector<Setting>> folder = ReadSettings(directory_.Path());
  EXPECT_FALSE(folder.Ok());
  EXPECT_EQ(MessageOf(folder), directory_.Path() + ": cannot be read: it is a directory");
  EXPECT_EQ(SettingsPath("/x/config", "/home/me"), "/x/config/vintrel/vintrel.conf");
  EXPECT_EQ(SettingsPath("", "/home/me"), "/home/me/.config/vintrel/vintrel.conf");
  EXPECT_EQ(SettingsPath("relative", "/home/me"), "/home/me/.config/vintrel/vintrel.conf");
  EXPECT_EQ(SettingsPath(nullptr, nullptr), "");
}

struct NotAFileRow {
  const char* name;
  std::function<bool(const std::string& path)> make;  // puts it at `path`
  const char* error;                                  // after "<path>: cannot be read: "
};
std::ostream& operator<<(std::ostream& os, const NotAFileRow& row) {
  return os << row.name;
}

class NotAFile : public SettingsTest, public testing::WithParamInterface<NotAFileRow> {};

// Each returns at once with the reason: none of them is read until memory runs out, and the FIFO
// (with no writer) does not hold the program up.
TEST_P(NotAFile, IsRefusedWithoutReadingIt) {
  ASSERT_TRUE(GetParam().make(path_));
  const Result<std::vector<Setting>> read = ReadSettings(path_);
  EXPECT_FALSE(read.Ok());
  EXPECT_EQ(MessageOf(read), path_ + ": cannot be read: " + GetParam().error);
  EXPECT_TRUE(!read.Ok() || read->empty());
}

INSTANTIATE_TEST_SUITE_P(Rows, NotAFile,
                         testing::Values(NotAFileRow{"Fifo",
                                                     [](const std::string& path) {
                                                       return ::mkfifo(path.c_str(), 0600) == 0;
                                                     },
                                                     "it is a FIFO or pipe, not a file"},
                                         NotAFileRow{"TheZeroDevice",
                                                     [](const std::string& path) {
                                                       return ::symlink("/dev/zero",
                                                                        path.c_str()) == 0;
                                                     },
                                                     "it is a character device, not a file"},
                                         NotAFileRow{"AFileOfTwoMebibytes",
                                                     [](const std::string& path) {
                                                       std::ofstream file(path);
                                                       for (int i = 0; i < 1 << 16; ++i) {
                                                         file << "# a comment line of thirty-two\n";
                                                       }
                                                       return static_cast<bool>(file);
                                                     },
                                                     "it is larger than 1 MiB"}),
                         [](const testing::TestParamInfo<NotAFileRow>& row) {
                           return std::string(row.param.name);
                         });

// ---- With the command line ----

TEST_F(SettingsTest, TheCommandLineWinsOverTheFile) {
  const std::string path = Write("com1 = sim:30\ncom2 = sim:31\nchart = true\n");
  const CommandLine line = ParseCommandLineWithSettings({"--com1", "sim:40"}, path);
  EXPECT_EQ(line.error, "");
  EXPECT_EQ(line.ports.com1, "sim:40");
  EXPECT_EQ(line.ports.com2, "sim:31");
  EXPECT_TRUE(line.chart);
}

// reconnect stands for --reconnect as chart does for --chart: true turns it on, false leaves it
// to the command line, whose --reconnect wins.
TEST_F(SettingsTest, ReconnectIsTheFlagOfTheCommandLine) {
  EXPECT_EQ(SettingArguments({"reconnect", "true", 1}), (std::vector<std::string>{"--reconnect"}));
  EXPECT_TRUE(SettingArguments({"reconnect", "off", 1}).empty());
  struct Row {
    const char* file;
    std::vector<std::string> arguments;
    bool reconnect;
  };
  for (const Row& row :
       {Row{"com1 = sim\n", {}, false}, Row{"reconnect = yes\n", {}, true},
        Row{"reconnect = false\n", {}, false}, Row{"reconnect = false\n", {"--reconnect"}, true},
        Row{"com1 = sim\n", {"--reconnect"}, true}}) {
    const CommandLine line = ParseCommandLineWithSettings(row.arguments, Write(row.file));
    EXPECT_EQ(line.error, "") << row.file;
    EXPECT_EQ(line.reconnect, row.reconnect) << row.file << " " << row.arguments.size();
  }
}

TEST_F(SettingsTest, ABadValueNamesTheFileAndTheLine) {
  const std::string path = Write("com1 = sim\ncom2 = sim:warm\n");
  const CommandLine line = ParseCommandLineWithSettings({}, path);
  EXPECT_TRUE(line.settingsError);
  EXPECT_EQ(
      line.error,
      path +
          ":2: --com2: bad simulated probe 'sim:warm': write sim, sim:TEMP or "
          "sim:TEMP,steady with TEMP in °C above -215"
          " (above -273.15 with ,ntc), or sim:cts=TEMP,dsr=TEMP,... naming any of cts, dsr, dcd "
          "and ri "
          "once (also with ,steady or ,ntc), each also with ,usb=cached[:MS] or ,usb=query[:MS]");
  const CommandLine badUrl =
      ParseCommandLineWithSettings({}, Write("mqtt = mqtt://user:secret@broker\n"));
  EXPECT_TRUE(badUrl.settingsError);
  EXPECT_NE(badUrl.error.find(path + ":1: --mqtt: the MQTT URL holds a password"),
            std::string::npos)
      << badUrl.error;
}

// The settings are the window's: a subcommand, help and a bad command line read none of them.
TEST_F(SettingsTest, OnlyTheWindowReadsThem) {
  const std::string path = Write("com1 = sim:warm\n");
  EXPECT_EQ(ParseCommandLineWithSettings({"measure", "--port", "sim"}, path).error, "");
  EXPECT_TRUE(ParseCommandLineWithSettings({"--help"}, path).help);
  const CommandLine bad = ParseCommandLineWithSettings({"--com3"}, path);
  EXPECT_FALSE(bad.settingsError);
  EXPECT_EQ(bad.error, "unknown option '--com3'");
}

}  // namespace
