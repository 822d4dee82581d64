// Publishing readings over MQTT: the URL, ids and discovery config on their own (of one probe and
// of named probes), then the publisher against a real broker (Debian's mosquitto on 127.0.0.1,
// started by each test) and a real subscriber: the messages, their order, the retained ones, the
// publishers of several named probes side by side, a broker that goes away and comes back, a
// refused login and TLS.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "app/Publishing.h"
#include "filter/Filter.h"
#include "metrics/Staleness.h"
#include "model/TemperatureUnit.h"
#include "platform/SerialAdapters.h"
#include "publish/Discovery.h"
#include "publish/MqttPublisher.h"
#include "publish/MqttSettings.h"
#include "publish/PasswordFile.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TestCertificates.h"

namespace {

struct UrlRow {
  const char* name;
  const char* url;
  bool tls;
  const char* user;
  const char* host;
  int port;
  const char* base;
  const char* error;  // a part of the message; empty: the URL is good
};
std::ostream& operator<<(std::ostream& os, const UrlRow& row) {
  return os << row.name;
}

class Urls : public testing::TestWithParam<UrlRow> {};

TEST_P(Urls, AreReadOrRefusedWithTheirReason) {
  const UrlRow& row = GetParam();
  const Result<MqttSettings> parsed = ParseMqttUrl(row.url);
  const bool good = parsed.Ok();
  const std::string error = good ? "" : parsed.Message();
  if (std::string(row.error).empty()) {
    ASSERT_TRUE(good) << error;
    const MqttSettings& settings = *parsed;
    EXPECT_EQ(settings.tls, row.tls);
    EXPECT_EQ(settings.user, row.user);
    EXPECT_EQ(settings.host, row.host);
    EXPECT_EQ(settings.port, row.port);
    EXPECT_EQ(settings.base, row.base);
  } else {
    EXPECT_FALSE(good);
    EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Urls,
    testing::Values(
        UrlRow{"PlainWithDefaults", "mqtt://broker", false, "", "broker", 1883, "", ""},
        UrlRow{"TlsDefaultPort", "mqtts://pi.local", true, "", "pi.local", 8883, "", ""},
        UrlRow{"UserPortAndBase", "mqtt://ha@10.0.0.2:1884/home/greenhouse", false, "ha",
               "10.0.0.2", 1884, "home/greenhouse", ""},
        UrlRow{"Ipv6", "mqtts://[::1]:8884", true, "", "::1", 8884, "", ""},
        UrlRow{"UnknownScheme", "http://broker", false, "", "", 0, "", "is not an MQTT URL"},
        UrlRow{"NoScheme", "broker:1883", false, "", "", 0, "", "is not an MQTT URL"},
        UrlRow{"NoHost", "mqtt://:1883", false, "", "", 0, "", "names no host"},
        UrlRow{"PasswordInTheUrl", "mqtt://ha:secret@broker", false, "", "", 0, "",
               "--mqtt-password-file FILE, or in the environment variable VINTREL_MQTT_PASSWORD"},
        UrlRow{"PortZero", "mqtt://broker:0", false, "", "", 0, "", "from 1 to 65535"},
        UrlRow{"PortTooLarge", "mqtt://broker:65536", false, "", "", 0, "", "from 1 to 65535"},
        UrlRow{"PortNotANumber", "mqtt://broker:mqtt", false, "", "", 0, "", "from 1 to 65535"},
        UrlRow{"EmptyPort", "mqtt://broker:", false, "", "", 0, "", "from 1 to 65535"},
        UrlRow{"WildcardInTheBase", "mqtt://broker/home/#", false, "", "", 0, "", "without '+'"},
        UrlRow{"EmptyLevelInTheBase", "mqtt://broker/home//probe", false, "", "", 0, "",
               "without '+'"},
        UrlRow{"NoUserBeforeTheAt", "mqtt://@broker", false, "", "", 0, "", "no user"},
        UrlRow{"HostNameWithDashesAndALastDot", "mqtt://mqtt-1.home.arpa.:1884/a", false, "",
               "mqtt-1.home.arpa.", 1884, "a", ""},
        UrlRow{"HighestIpv4", "mqtt://255.255.255.255", false, "", "255.255.255.255", 1883, "", ""},
        UrlRow{"Ipv6WithAZone", "mqtt://[fe80::1%eth0]", false, "", "fe80::1%eth0", 1883, "", ""},
        UrlRow{"AQuery", "mqtt://broker/home?qos=1", false, "", "", 0, "", "holds a '?'"},
        UrlRow{"AFragmentAfterTheHost", "mqtt://broker#x", false, "", "", 0, "",
               "has the host 'broker#x', which is not a host name"},
        UrlRow{"ASpaceInTheHost", "mqtt://my broker", false, "", "", 0, "", "holds a space"},
        UrlRow{"ASpaceInTheBase", "mqtt://broker/green house", false, "", "", 0, "",
               "holds a space"},
        UrlRow{"AControlCharacter", "mqtt://broker\t/x", false, "", "", 0, "",
               "holds a control character"},
        UrlRow{"NumbersAboveAByte", "mqtt://999.999.999.999", false, "", "", 0, "",
               "not an IPv4 address (four numbers from 0 to 255)"},
        UrlRow{"ThreeNumbers", "mqtt://10.0.1", false, "", "", 0, "", "not an IPv4 address"},
        UrlRow{"NoIpv6Address", "mqtt://[broker]", false, "", "", 0, "", "not an IPv6 address"},
        UrlRow{"ALabelEndingInADash", "mqtt://broker-.home", false, "", "", 0, "",
               "not a host name"},
        UrlRow{"TheBrokersOwnTopics", "mqtt://broker/$SYS/probe", false, "", "", 0, "",
               "topics beginning with '$' are the broker's own"}),
    [](const testing::TestParamInfo<UrlRow>& row) { return std::string(row.param.name); });

bool IsHashOfEight(const std::string& text) {
  return text.size() == 8 && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

TEST(MqttIds, KeepOnlyTheCharactersTopicsAndHomeAssistantTake) {
  EXPECT_EQ(DeviceId("/dev/ttyUSB0"), "ttyUSB0");
  EXPECT_EQ(DeviceId("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0"),
            "usb-FTDI_FT232R-if00-port0_" +
                StableHash("/dev/serial/by-id/usb-FTDI_FT232R-if00-port0").substr(0, 8));
  const std::string simulated = DeviceId("sim:21,steady");
  EXPECT_TRUE(simulated.starts_with("sim_21_steady_")) << simulated;
  EXPECT_TRUE(IsHashOfEight(simulated.substr(14))) << simulated;
  EXPECT_EQ(SensorId("pi", "/dev/ttyUSB0"), "vintrel_pi_ttyUSB0");
  EXPECT_EQ(
      SensorId("green house.local", "/dev/ttyUSB0"),
      "vintrel_green_house_local_" + StableHash("green house.local").substr(0, 8) + "_ttyUSB0");
  EXPECT_EQ(DefaultBase("pi", "sim:21"), "vintrel/pi/" + DeviceId("sim:21"));
  EXPECT_EQ(MqttIdPart(""), "_");
  EXPECT_EQ(MqttIdPart("a+b#c/d"), "a_b_c_d");
}

// FNV-1a's published values: the ids stay the same from one build and machine to the next.
TEST(MqttIds, HashTheSameEverywhere) {
  EXPECT_EQ(StableHash(""), "cbf29ce484222325");
  EXPECT_EQ(StableHash("a"), "af63dc4c8601ec8c");
  EXPECT_EQ(StableHash("foobar"), "85944171f73967e8");
}

struct IdPairRow {
  const char* name;
  const char* first;
  const char* second;
};
std::ostream& operator<<(std::ostream& os, const IdPairRow& row) {
  return os << row.name;
}

class DistinctDevices : public testing::TestWithParam<IdPairRow> {};

TEST_P(DistinctDevices, GetDistinctIdsAndTopics) {
  const IdPairRow& row = GetParam();
  const std::string first = SensorId("vm", row.first);
  const std::string second = SensorId("vm", row.second);
  EXPECT_NE(first, second);
  EXPECT_NE(DefaultBase("vm", row.first), DefaultBase("vm", row.second));
  for (const std::string& id : {first, second}) {
    EXPECT_TRUE(id.starts_with("vintrel_vm_")) << id;
    EXPECT_EQ(
        id.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-"),
        std::string::npos)
        << id;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DistinctDevices,
    testing::Values(IdPairRow{"SignAndPoint", "sim:+5", "sim:.5"},
                    IdPairRow{"SameNameInAnotherFolder", "/dev/ttyUSB0", "/dev/serial/ttyUSB0"},
                    IdPairRow{"TextThatLooksLikeItsSlug", "sim:21", "sim_21"},
                    IdPairRow{"DeviceAndBareWord", "/dev/sim", "sim"},
                    IdPairRow{"CommaAndColon", "sim:21,steady", "sim:21:steady"}),
    [](const testing::TestParamInfo<IdPairRow>& row) { return std::string(row.param.name); });

// A folder of links as udev makes /dev/serial/by-id: the adapter keeps its stable name when its
// ttyUSB number changes, and so its id.
TEST(StableSerialNames, FollowTheAdapterAcrossARenumbering) {
  TemporaryDirectory folder;
  const std::string dev = folder.Path();
  const std::string byId = dev + "/by-id";
  ASSERT_EQ(mkdir(byId.c_str(), 0755), 0);
  std::ofstream(dev + "/ttyUSB0").flush();
  std::ofstream(dev + "/ttyUSB1").flush();
  std::ofstream(dev + "/ttyS1").flush();
  const std::string adapter = byId + "/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0";
  const std::string other = byId + "/usb-Prolific_PL2303_0001-if00-port0";
  ASSERT_EQ(symlink("../ttyUSB0", adapter.c_str()), 0);
  ASSERT_EQ(symlink((dev + "/ttyUSB1").c_str(), other.c_str()), 0);

  EXPECT_EQ(StableSerialName(dev + "/ttyUSB0", byId), adapter);
  EXPECT_EQ(StableSerialName(dev + "/ttyUSB1", byId), other);
  EXPECT_EQ(StableSerialName(adapter, byId), adapter);
  EXPECT_EQ(StableSerialName(dev + "/ttyS1", byId), std::nullopt) << "no adapter of USB";
  EXPECT_EQ(StableSerialName("sim:21", byId), std::nullopt);
  EXPECT_EQ(StableSerialName(dev + "/ttyUSB0", dev + "/missing"), std::nullopt);
  const std::string before = SensorId("vm", *StableSerialName(dev + "/ttyUSB0", byId));

  // After a reboot the same adapter is ttyUSB1 and the other one ttyUSB0.
  ASSERT_EQ(unlink(adapter.c_str()), 0);
  ASSERT_EQ(unlink(other.c_str()), 0);
  ASSERT_EQ(symlink("../ttyUSB1", adapter.c_str()), 0);
  ASSERT_EQ(symlink("../ttyUSB0", other.c_str()), 0);
  EXPECT_EQ(SensorId("vm", *StableSerialName(dev + "/ttyUSB1", byId)), before);
}

TEST(MqttPassword, IsTheEnvironmentsValueOrNone) {
  EXPECT_EQ(MqttPasswordFromEnvironment("from-environment"), "from-environment");
  EXPECT_EQ(MqttPasswordFromEnvironment(nullptr), "");
}

// ---- The MQTT password file ----

struct PasswordRow {
  const char* name;
  // Puts the file at `path`; false when it could not.
  std::function<bool(const std::string& path)> make;
  const char* password;  // null: refused
  const char* message;   // the error after "cannot read the MQTT password from <path>: ", or
                         // the warning after "the MQTT password file <path> " ("" for none)
};
std::ostream& operator<<(std::ostream& os, const PasswordRow& row) {
  return os << row.name;
}

bool WriteMode(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path) << content;
  return ::chmod(path.c_str(), mode) == 0;
}

class PasswordFile : public testing::TestWithParam<PasswordRow> {
 protected:
  TemporaryDirectory directory_;
  std::string path_ = directory_.Path() + "/password";
};

// Every row returns at once: /dev/zero is not read until memory runs out, a FIFO without a
// writer does not wait for one.
TEST_P(PasswordFile, IsReadOrRefusedAndSaysWhyWithoutThePassword) {
  const PasswordRow& row = GetParam();
  ASSERT_TRUE(row.make(path_));
  const Result<FilePassword> read = ReadPasswordFile(path_);
  if (row.password == nullptr) {
    EXPECT_FALSE(read.Ok());
    EXPECT_EQ(read.Message(), "cannot read the MQTT password from " + path_ + ": " + row.message);
    return;
  }
  ASSERT_TRUE(read.Ok()) << read.Message();
  EXPECT_EQ(read->password, row.password);
  std::string warning = row.message;
  if (const std::size_t at = warning.find("{path}"); at != std::string::npos) {
    warning.replace(at, 6, path_);
  }
  EXPECT_EQ(read->warning,
            warning.empty() ? "" : "the MQTT password file " + path_ + " " + warning);
  EXPECT_EQ(read->warning.find(row.password), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, PasswordFile,
    testing::Values(
        PasswordRow{
            "YoursAlone",
            [](const std::string& path) { return WriteMode(path, "s3cret\r\nnext\n", 0600); },
            "s3cret", ""},
        PasswordRow{"ReadableByOthers",
                    [](const std::string& path) { return WriteMode(path, "s3cret\n", 0644); },
                    "s3cret",
                    "can be read by its group and by others (mode 0644); make it yours alone "
                    "with chmod 600 {path}"},
        PasswordRow{"ReadableByItsGroup",
                    [](const std::string& path) { return WriteMode(path, "s3cret", 0640); },
                    "s3cret",
                    "can be read by its group (mode 0640); make it yours alone with chmod 600 "
                    "{path}"},
        PasswordRow{
            "TheZeroDevice",
            [](const std::string& path) { return ::symlink("/dev/zero", path.c_str()) == 0; },
            nullptr, "it is a character device, not a file, FIFO or pipe"},
        PasswordRow{"ADirectory",
                    [](const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0; },
                    nullptr, "it is a directory"},
        PasswordRow{"AFifoWithoutAWriter",
                    [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; },
                    nullptr, "the file is empty"},
        PasswordRow{"Missing", [](const std::string&) { return true; }, nullptr,
                    "No such file or directory"},
        PasswordRow{"Empty", [](const std::string& path) { return WriteMode(path, "", 0600); },
                    nullptr, "the file is empty"},
        PasswordRow{"AnEmptyFirstLine",
                    [](const std::string& path) { return WriteMode(path, "\r\ns3cret\n", 0600); },
                    nullptr, "its first line is empty"},
        PasswordRow{
            "AFirstLineBeyond4KiB",
            [](const std::string& path) { return WriteMode(path, std::string(5000, 'p'), 0600); },
            nullptr, "its first line is longer than 4 KiB"},
        PasswordRow{"BeyondItsSize",
                    [](const std::string& path) {
                      return WriteMode(path, "s3cret\n" + std::string(1 << 17, '#'), 0600);
                    },
                    nullptr, "it is larger than 64 KiB"}),
    [](const testing::TestParamInfo<PasswordRow>& row) { return std::string(row.param.name); });

QJsonObject JsonObjectOf(const std::string& text) {
  QJsonParseError failure{};
  const QJsonDocument document = QJsonDocument::fromJson(QByteArray::fromStdString(text), &failure);
  EXPECT_EQ(failure.error, QJsonParseError::NoError) << text;
  EXPECT_TRUE(document.isObject()) << text;
  return document.object();
}

// What every config holds, of a named probe or not: the fields that Home Assistant needs to show
// a temperature sensor with its topics, in the device "Vintrel DEVICE on HOST" made of
// topics.deviceId. `key` and `unit` are the state's value Home Assistant shows and its unit.
void ExpectSensorConfig(const QJsonObject& config, const ProbeTopics& topics,
                        const std::string& deviceName, const char* key, const char* unit) {
  EXPECT_EQ(config["unique_id"].toString().toStdString(), topics.id);
  EXPECT_EQ(config["state_topic"].toString().toStdString(), topics.state);
  EXPECT_EQ(config["availability_topic"].toString().toStdString(), topics.availability);
  EXPECT_EQ(config["value_template"].toString().toStdString(),
            std::string("{{ value_json.") + key + " }}");
  EXPECT_EQ(config["device_class"].toString(), "temperature");
  EXPECT_EQ(config["unit_of_measurement"].toString(), QString::fromUtf8(unit));
  EXPECT_EQ(config["state_class"].toString(), "measurement");
  EXPECT_EQ(config["payload_available"].toString(), "online");
  EXPECT_EQ(config["payload_not_available"].toString(), "offline");
  EXPECT_GE(config["expire_after"].toInt(), 30);
  EXPECT_EQ(config["qos"].toInt(-1), 1);
  EXPECT_EQ(config["suggested_display_precision"].toInt(-1), 2);
  const QJsonObject device = config["device"].toObject();
  EXPECT_EQ(device["identifiers"].toArray().size(), 1);
  EXPECT_EQ(device["identifiers"].toArray().first().toString().toStdString(), topics.deviceId);
  EXPECT_EQ(device["name"].toString().toStdString(), deviceName);
  EXPECT_FALSE(device["model"].toString().isEmpty());
  EXPECT_EQ(device["sw_version"].toString(), "9.8.7");
}

// Every field that Home Assistant needs to show the probe as a temperature sensor named as the
// device "Vintrel DEVICE on HOST", once: the entity itself has no name of its own.
// `key` and `unit` are the state's value Home Assistant shows and its unit.
void ExpectDiscoveryConfig(const std::string& payload, const ProbeTopics& topics,
                           const std::string& deviceName, const char* key = "temperature_c",
                           const char* unit = "°C") {
  const QJsonObject config = JsonObjectOf(payload);
  ExpectSensorConfig(config, topics, deviceName, key, unit);
  EXPECT_TRUE(config.contains("name"));
  EXPECT_TRUE(config["name"].isNull()) << "Home Assistant would put the device's name before it";
  EXPECT_EQ(config["device"].toObject()["identifiers"].toArray().first().toString().toStdString(),
            topics.id);
}

// A named probe's config: an entity named by the probe in its adapter's device, so Home Assistant
// shows "Vintrel DEVICE on HOST NAME".
void ExpectProbeConfig(const std::string& payload, const ProbeTopics& topics,
                       const std::string& deviceName, const std::string& probeName,
                       const char* key = "temperature_c", const char* unit = "°C") {
  const QJsonObject config = JsonObjectOf(payload);
  ExpectSensorConfig(config, topics, deviceName, key, unit);
  EXPECT_EQ(config["name"].toString().toStdString(), probeName) << payload;
}

TEST(Discovery, NamesTheProbesTopicsAndTheDeviceOnce) {
  MqttSettings settings;
  const ProbeTopics topics = TopicsOf(settings, "pi", "/dev/ttyUSB0");
  EXPECT_EQ(topics.id, "vintrel_pi_ttyUSB0");
  EXPECT_EQ(topics.state, "vintrel/pi/ttyUSB0/state");
  EXPECT_EQ(topics.availability, "vintrel/pi/ttyUSB0/status");
  EXPECT_EQ(topics.discovery, "homeassistant/sensor/vintrel_pi_ttyUSB0/config");
  EXPECT_EQ(topics.homeAssistantStatus, "homeassistant/status");
  settings.base = "home/probe";
  settings.discoveryPrefix = "ha";
  const ProbeTopics prefixed = TopicsOf(settings, "pi", "x");
  EXPECT_EQ(prefixed.state, "home/probe/state");
  EXPECT_EQ(prefixed.discovery, "ha/sensor/" + prefixed.id + "/config");
  EXPECT_EQ(prefixed.homeAssistantStatus, "homeassistant/status") << "not ha/status";
  ExpectDiscoveryConfig(DiscoveryPayload(topics, "pi", "/dev/ttyUSB0", 181, "9.8.7"), topics,
                        "Vintrel /dev/ttyUSB0 on pi");
}

// The config of a probe without a name, byte for byte as Home Assistant has always been sent it,
// so that an installation that runs one probe keeps its entity and its history.
TEST(Discovery, KeepsTheConfigOfAProbeWithoutAName) {
  const ProbeTopics topics = TopicsOf(MqttSettings{}, "pi", "/dev/ttyUSB0");
  EXPECT_EQ(topics.deviceId, topics.id);
  EXPECT_EQ(
      DiscoveryPayload(topics, "pi", "/dev/ttyUSB0", 181, "9.8.7"),
      "{\"name\":null,\"unique_id\":\"vintrel_pi_ttyUSB0\",\"state_topic\":\"vintrel/pi/ttyUSB0/"
      "state\",\"value_template\":\"{{ value_json.temperature_c }}\",\"device_class\":"
      "\"temperature\",\"unit_of_measurement\":\"°C\",\"state_class\":\"measurement\","
      "\"suggested_display_precision\":2,\"qos\":1,\"availability_topic\":\"vintrel/pi/ttyUSB0/"
      "status\",\"payload_available\":\"online\",\"payload_not_available\":\"offline\","
      "\"expire_after\":181,\"device\":{\"identifiers\":[\"vintrel_pi_ttyUSB0\"],\"name\":"
      "\"Vintrel /dev/ttyUSB0 on pi\",\"model\":\"RC probe on a serial port's control lines\","
      "\"manufacturer\":\"Vintrel\",\"sw_version\":\"9.8.7\"}}");
}

struct ProbeTopicsRow {
  const char* name;
  const char* base;    // the URL's BASE; empty: none given
  const char* prefix;  // the discovery prefix
  const char* host;
  const char* identity;  // the adapter's
  const char* probeId;
  const char* root;  // what /state and /status follow
  const char* id;
  const char* deviceId;
  const char* discovery;
};
std::ostream& operator<<(std::ostream& os, const ProbeTopicsRow& row) {
  return os << row.name;
}

class NamedProbe : public testing::TestWithParam<ProbeTopicsRow> {};

// A named probe's topics are made of the host and its id, its entity's id of its id alone, and
// its device's id of the host and the adapter, as an unnamed probe's are.
TEST_P(NamedProbe, HasTopicsOfItsIdInTheDeviceOfItsAdapter) {
  const ProbeTopicsRow& row = GetParam();
  MqttSettings settings;
  settings.base = row.base;
  settings.discoveryPrefix = row.prefix;
  const ProbeTopics topics = TopicsOf(settings, row.host, row.identity, row.probeId);
  EXPECT_EQ(topics.state, std::string(row.root) + "/state");
  EXPECT_EQ(topics.availability, std::string(row.root) + "/status");
  EXPECT_EQ(topics.id, row.id);
  EXPECT_EQ(topics.deviceId, row.deviceId);
  EXPECT_EQ(topics.deviceId, TopicsOf(settings, row.host, row.identity).id)
      << "the device of an unnamed probe on the same adapter";
  EXPECT_EQ(topics.discovery, row.discovery);
  EXPECT_EQ(topics.homeAssistantStatus, "homeassistant/status");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NamedProbe,
    testing::Values(
        ProbeTopicsRow{"ByDefault", "", "homeassistant", "pi", "/dev/ttyUSB0", "greenhouse",
                       "vintrel/pi/greenhouse", "vintrel_greenhouse", "vintrel_pi_ttyUSB0",
                       "homeassistant/sensor/vintrel_greenhouse/config"},
        ProbeTopicsRow{"UnderTheUsersBase", "home/probes", "homeassistant", "pi", "/dev/ttyUSB0",
                       "greenhouse", "home/probes/greenhouse", "vintrel_greenhouse",
                       "vintrel_pi_ttyUSB0", "homeassistant/sensor/vintrel_greenhouse/config"},
        ProbeTopicsRow{"WithAnotherPrefix", "", "ha", "pi", "/dev/ttyUSB0", "cellar-2",
                       "vintrel/pi/cellar-2", "vintrel_cellar-2", "vintrel_pi_ttyUSB0",
                       "ha/sensor/vintrel_cellar-2/config"},
        ProbeTopicsRow{"OnAHostWithOtherCharacters", "", "homeassistant", "green house.local",
                       "/dev/ttyUSB0", "cellar_2", "vintrel/green_house_local_5677e119/cellar_2",
                       "vintrel_cellar_2", "vintrel_green_house_local_5677e119_ttyUSB0",
                       "homeassistant/sensor/vintrel_cellar_2/config"},
        ProbeTopicsRow{"OnAnAdapterByItsStableName", "", "homeassistant", "pi",
                       "/dev/serial/by-id/usb-FTDI_FT232R-if00-port0", "attic", "vintrel/pi/attic",
                       "vintrel_attic", "vintrel_pi_usb-FTDI_FT232R-if00-port0_bff060e7",
                       "homeassistant/sensor/vintrel_attic/config"},
        ProbeTopicsRow{"WithAnIdThatNoTopicTakes", "home", "homeassistant", "pi", "sim:21",
                       "green house", "home/green_house_625b68a7", "vintrel_green_house_625b68a7",
                       "vintrel_pi_sim_21_db6ef0c3",
                       "homeassistant/sensor/vintrel_green_house_625b68a7/config"}),
    [](const testing::TestParamInfo<ProbeTopicsRow>& row) { return std::string(row.param.name); });

// The probes of one adapter never share a topic or an entity, under the default base or the
// user's; a probe that moves to another port or host keeps its entity.
TEST(NamedProbes, ShareTheirAdaptersDeviceButNoTopicAndKeepTheirEntityWhenMoved) {
  for (const char* base : {"", "home/probes"}) {
    MqttSettings settings;
    settings.base = base;
    const ProbeTopics first = TopicsOf(settings, "pi", "/dev/ttyUSB0", "greenhouse");
    const ProbeTopics second = TopicsOf(settings, "pi", "/dev/ttyUSB0", "cellar");
    EXPECT_NE(first.state, second.state) << base;
    EXPECT_NE(first.availability, second.availability) << base;
    EXPECT_NE(first.discovery, second.discovery) << base;
    EXPECT_NE(first.id, second.id) << base;
    EXPECT_EQ(first.deviceId, second.deviceId) << base;
    const ProbeTopics moved = TopicsOf(settings, "vm", "/dev/ttyUSB1", "greenhouse");
    EXPECT_EQ(moved.id, first.id) << base;
    EXPECT_EQ(moved.discovery, first.discovery) << base;
    EXPECT_NE(moved.deviceId, first.deviceId) << base;
  }
}

struct ProbeConfigRow {
  const char* name;
  const char* probeName;
  const char* probeId;
  const char* device;
  TemperatureUnit unit;
  const char* key;
  const char* symbol;
  const char* entityId;    // default_entity_id
  const char* deviceName;  // the device block's name
};
std::ostream& operator<<(std::ostream& os, const ProbeConfigRow& row) {
  return os << row.name;
}

class NamedProbeConfig : public testing::TestWithParam<ProbeConfigRow> {};

// The entity is named by the probe's name (as JSON carries any text), identified by its id, and
// suggests an entity id a user can type, sensor.vintrel_<id>, whatever its device; the device is
// the adapter's, with a short name.
TEST_P(NamedProbeConfig, NamesTheEntityByTheProbeInItsAdaptersDevice) {
  const ProbeConfigRow& row = GetParam();
  const ProbeTopics topics = TopicsOf(MqttSettings{}, "pi", row.device, row.probeId);
  const std::string payload =
      DiscoveryPayload(topics, "pi", row.device, 181, "9.8.7", row.unit, row.probeName);
  ExpectProbeConfig(payload, topics, row.deviceName, row.probeName, row.key, row.symbol);
  const QJsonObject config = JsonObjectOf(payload);
  EXPECT_EQ(config["unique_id"].toString().toStdString(), std::string("vintrel_") + row.probeId);
  EXPECT_EQ(config["default_entity_id"].toString().toStdString(), row.entityId) << payload;
  EXPECT_EQ(DefaultEntityId(topics), row.entityId);
  EXPECT_FALSE(config.contains("object_id")) << "ignored since Home Assistant 2026.4";
  EXPECT_EQ(config["device"].toObject()["identifiers"].toArray().first().toString().toStdString(),
            SensorId("pi", row.device));
}

INSTANTIATE_TEST_SUITE_P(
    Rows, NamedProbeConfig,
    testing::Values(ProbeConfigRow{"ItsIdIsItsName", "greenhouse", "greenhouse", "/dev/ttyUSB0",
                                   TemperatureUnit::kCelsius, "temperature_c", "°C",
                                   "sensor.vintrel_greenhouse", "Vintrel ttyUSB0 on pi"},
                    ProbeConfigRow{"ItsIdIsAnother", "greenhouse", "gh-1", "/dev/ttyUSB0",
                                   TemperatureUnit::kCelsius, "temperature_c", "°C",
                                   "sensor.vintrel_gh_1", "Vintrel ttyUSB0 on pi"},
                    ProbeConfigRow{"InFahrenheit", "cellar", "cellar", "/dev/ttyUSB0",
                                   TemperatureUnit::kFahrenheit, "temperature_f", "°F",
                                   "sensor.vintrel_cellar", "Vintrel ttyUSB0 on pi"},
                    ProbeConfigRow{"OnAByIdPath", "attic", "Attic--2_",
                                   "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0",
                                   TemperatureUnit::kCelsius, "temperature_c", "°C",
                                   "sensor.vintrel_attic_2",
                                   "Vintrel usb-FTDI_FT232R_USB_UART_A1B2C3-if00-port0 on pi"},
                    ProbeConfigRow{"OfASimulatedAdapter", "attic", "attic",
                                   "sim:cts=5,dsr=21,dcd=40,ri=60", TemperatureUnit::kCelsius,
                                   "temperature_c", "°C", "sensor.vintrel_attic",
                                   "Vintrel sim on pi"},
                    ProbeConfigRow{"ANamePeopleUse",
                                   "Gew\xC3\xA4"
                                   "chshaus S\xC3\xBC"
                                   "d, \"Nord\" C:\\T = <b>&</b>",
                                   "greenhouse_south", "/dev/ttyUSB0", TemperatureUnit::kCelsius,
                                   "temperature_c", "°C", "sensor.vintrel_greenhouse_south",
                                   "Vintrel ttyUSB0 on pi"}),
    [](const testing::TestParamInfo<ProbeConfigRow>& row) { return std::string(row.param.name); });

struct UnitRow {
  const char* name;
  TemperatureUnit unit;
  const char* key;     // the state's value that Home Assistant shows
  const char* symbol;  // its unit_of_measurement
  double expected;     // that value for 21.5 °C; NaN: the state has no key beside temperature_c
};
std::ostream& operator<<(std::ostream& os, const UnitRow& row) {
  return os << row.name;
}

class AUnit : public testing::TestWithParam<UnitRow> {};

// The state keeps temperature_c as it was, so a reader of °C needs no change, and adds the unit's
// own value; the config tells Home Assistant to show that one in its unit.
TEST_P(AUnit, AddsItsValueToTheStateAndIsWhatHomeAssistantShows) {
  const UnitRow& row = GetParam();
  const ProbeTopics topics = TopicsOf(MqttSettings{}, "pi", "/dev/ttyUSB0");
  ExpectDiscoveryConfig(DiscoveryPayload(topics, "pi", "/dev/ttyUSB0", 181, "9.8.7", row.unit),
                        topics, "Vintrel /dev/ttyUSB0 on pi", row.key, row.symbol);
  const RecordSample sample{1'797'400'000'000, "/dev/ttyUSB0", 95'000.0, 21.5, 6.5};
  const std::string payload = StatePayload(sample, row.unit);
  const QJsonObject state = JsonObjectOf(payload);
  EXPECT_DOUBLE_EQ(state["temperature_c"].toDouble(), 21.5) << payload;
  EXPECT_DOUBLE_EQ(state["charge_us"].toDouble(), 95'000.0) << payload;
  if (std::isnan(row.expected)) {
    EXPECT_EQ(payload, SampleJson(sample, false));
  } else {
    EXPECT_DOUBLE_EQ(state[row.key].toDouble(), row.expected) << payload;
    EXPECT_EQ(state.size(), JsonObjectOf(SampleJson(sample, false)).size() + 1) << payload;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, AUnit,
    testing::Values(UnitRow{"Celsius", TemperatureUnit::kCelsius, "temperature_c", "°C", NAN},
                    UnitRow{"Fahrenheit", TemperatureUnit::kFahrenheit, "temperature_f", "°F",
                            70.7},
                    UnitRow{"Kelvin", TemperatureUnit::kKelvin, "temperature_k", "K", 294.65}),
    [](const testing::TestParamInfo<UnitRow>& row) { return std::string(row.param.name); });

struct ExpiryRow {
  const char* name;
  double everySeconds;
  std::vector<Filter> filters;
  double chargeSeconds;
  int expected;  // 0: none
};
std::ostream& operator<<(std::ostream& os, const ExpiryRow& row) {
  return os << row.name;
}

class Expiry : public testing::TestWithParam<ExpiryRow> {};

// The metrics' staleness (three of the filters' gaps at the real interval: --every, or the charge
// and the rest when they are longer), in whole seconds and 30 s at least; none where a delta
// without a heartbeat makes it infinite.
TEST_P(Expiry, IsTheMetricsStalenessAndHalfAMinuteAtLeast) {
  const ExpiryRow& row = GetParam();
  EXPECT_EQ(
      ExpireAfterSeconds(StaleAfterSeconds({row.everySeconds, row.filters}, row.chargeSeconds)),
      row.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Expiry,
    testing::Values(
        ExpiryRow{"OneASecond", 1.0, {}, 0.096, 30},
        ExpiryRow{"ThreeMinutesOfAMinuteCadence", 60.0, {}, 0.096, 180},
        ExpiryRow{"AColdProbesLongCharge", 1.0, {}, 12.0, 38},
        // mean:100 at --every 0.1 on a 220 ms charge: a mean every 72 s, not every 10 s.
        ExpiryRow{"AMeanAtTheRealInterval", 0.1, {{Filter::Kind::kMean, 100.0}}, 0.22, 216},
        ExpiryRow{"ADeltaWithoutAHeartbeatHasNone", 1.0, {{Filter::Kind::kDelta, 0.5}}, 0.1, 0},
        // A heartbeat of a week after a delta: three of its gaps, not three days.
        ExpiryRow{"AWeeksHeartbeat",
                  1.0,
                  {{Filter::Kind::kDelta, 0.5}, {Filter::Kind::kHeartbeat, 604'800.0}},
                  0.1,
                  1'814'403}),
    [](const testing::TestParamInfo<ExpiryRow>& row) { return std::string(row.param.name); });

// ---- Against a real broker ----

RecordSample SampleNumber(int n) {
  return {1'797'400'000'000 + n * 1000, "sim:21", 95'000.0 + n, 21.0 + n / 100.0, 6.5};
}

PublisherConfig ConfigFor(const Broker& broker, const std::string& device = "sim:21") {
  PublisherConfig config;
  const Result<MqttSettings> parsed = ParseMqttUrl(broker.Url());
  EXPECT_TRUE(parsed.Ok()) << parsed.Message();
  if (parsed) {
    config.settings = *parsed;
  }
  config.hostName = "testhost";
  config.device = device;
  config.version = "9.8.7";
  config.firstRetry = std::chrono::milliseconds(200);
  config.lastRetry = std::chrono::milliseconds(400);
  return config;
}

double TemperatureIn(const Subscriber::Message& message) {
  return JsonObjectOf(message.payload)["temperature_c"].toDouble();
}

bool HasReport(MqttPublisher& publisher, const std::string& part, std::vector<std::string>& seen) {
  for (const SinkReport& report : publisher.TakeReports()) {
    seen.push_back(report.text);
  }
  for (const std::string& text : seen) {
    if (text.find(part) != std::string::npos) {
      return true;
    }
  }
  return false;
}

TEST(Publisher, PublishesTheConfigOnlineAndEveryStateInOrderThenOffline) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  MqttPublisher publisher(ConfigFor(broker));
  const ProbeTopics& topics = publisher.Topics();
  for (int n = 0; n < 5; ++n) {
    publisher.Take(SampleNumber(n));
  }
  ASSERT_TRUE(subscriber.Has(topics.state, 5));
  publisher.Stop();
  ASSERT_TRUE(subscriber.Has(topics.availability, 2));

  const std::vector<Subscriber::Message> states = subscriber.On(topics.state);
  ASSERT_EQ(states.size(), 5u);
  for (int n = 0; n < 5; ++n) {
    const QJsonObject state = JsonObjectOf(states[static_cast<std::size_t>(n)].payload);
    EXPECT_DOUBLE_EQ(state["temperature_c"].toDouble(), 21.0 + n / 100.0);
    EXPECT_DOUBLE_EQ(state["charge_us"].toDouble(), 95'000.0 + n);
    EXPECT_DOUBLE_EQ(state["uncertainty_us"].toDouble(), 6.5);
    EXPECT_EQ(state["time"].toString().size(), 24);
    EXPECT_FALSE(states[static_cast<std::size_t>(n)].retained);
  }
  const std::vector<Subscriber::Message> status = subscriber.On(topics.availability);
  EXPECT_EQ(status[0].payload, "online");
  EXPECT_EQ(status[1].payload, "offline");
  const std::vector<Subscriber::Message> config = subscriber.On(topics.discovery);
  ASSERT_EQ(config.size(), 1u);
  ExpectDiscoveryConfig(config[0].payload, topics, "Vintrel sim:21 on testhost");

  // What a client that comes later sees: the config and "offline", both retained.
  Subscriber later(broker.Port());
  ASSERT_TRUE(later.Has(topics.availability, 1));
  ASSERT_TRUE(later.Has(topics.discovery, 1));
  EXPECT_EQ(later.On(topics.availability)[0].payload, "offline");
  EXPECT_TRUE(later.On(topics.availability)[0].retained);
  EXPECT_TRUE(later.On(topics.discovery)[0].retained);
  std::vector<std::string> reports;
  EXPECT_TRUE(HasReport(publisher, "MQTT: connected to " + broker.Url(), reports));
}

TEST(Publisher, PublishesTheConfigAgainWhenHomeAssistantComesOnline) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  MqttPublisher publisher(ConfigFor(broker));
  ASSERT_TRUE(subscriber.Has(publisher.Topics().discovery, 1));
  ASSERT_TRUE(subscriber.Has(publisher.Topics().availability, 1));
  subscriber.Send("homeassistant/status", "offline");
  subscriber.Send("homeassistant/status", "online");
  ASSERT_TRUE(subscriber.Has(publisher.Topics().discovery, 2));
  ExpectDiscoveryConfig(subscriber.On(publisher.Topics().discovery)[1].payload, publisher.Topics(),
                        "Vintrel sim:21 on testhost");
  EXPECT_EQ(subscriber.On(publisher.Topics().discovery).size(), 2u) << "once for one online";
}

// Home Assistant's birth message comes on homeassistant/status whatever its discovery prefix.
TEST(Publisher, HearsHomeAssistantStartOnItsStatusTopicWithAnyPrefix) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  PublisherConfig config = ConfigFor(broker);
  config.settings.discoveryPrefix = "ha";
  MqttPublisher publisher(config);
  const std::string discovery = publisher.Topics().discovery;
  ASSERT_TRUE(discovery.starts_with("ha/sensor/")) << discovery;
  ASSERT_TRUE(subscriber.Has(discovery, 1));
  ASSERT_TRUE(subscriber.Has(publisher.Topics().availability, 1));
  subscriber.Send("homeassistant/status", "online");
  EXPECT_TRUE(subscriber.Has(discovery, 2));
}

// Any client of the broker may leave a huge retained message on Home Assistant's status topic;
// the broker is told never to send the publisher a packet that large, so it is never read.
TEST(Publisher, IsNeverSentALargeMessageOnHomeAssistantsStatus) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  subscriber.Send("homeassistant/status", std::string(4'000'000, 'x'), true);
  ASSERT_TRUE(subscriber.Has("homeassistant/status", 1));
  MqttPublisher publisher(ConfigFor(broker));
  ASSERT_TRUE(subscriber.Has(publisher.Topics().discovery, 1));
  subscriber.Send("homeassistant/status", "onlinex");
  subscriber.Send("homeassistant/status", "online");
  ASSERT_TRUE(subscriber.Has(publisher.Topics().discovery, 2));
  EXPECT_EQ(subscriber.On(publisher.Topics().discovery).size(), 2u) << "only \"online\" counts";
  EXPECT_LE(publisher.Snapshot().largestMessage, 7u);
}

// A sample whose charge outlasts the expiry that the config gave publishes the config again,
// with an expiry that it does not trip.
TEST(Publisher, LengthensTheExpiryForALongCharge) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  MqttPublisher publisher(ConfigFor(broker));
  const std::string discovery = publisher.Topics().discovery;
  ASSERT_TRUE(subscriber.Has(discovery, 1));
  EXPECT_EQ(JsonObjectOf(subscriber.On(discovery)[0].payload)["expire_after"].toInt(), 30);
  RecordSample cold = SampleNumber(1);
  cold.chargeMicroseconds = 12'000'000.0;
  publisher.Take(cold);
  publisher.Take(cold);
  ASSERT_TRUE(subscriber.Has(publisher.Topics().state, 2));
  ASSERT_TRUE(subscriber.Has(discovery, 2));
  EXPECT_EQ(JsonObjectOf(subscriber.On(discovery)[1].payload)["expire_after"].toInt(), 38);
  EXPECT_EQ(subscriber.On(discovery).size(), 2u) << "once for the longer charge";
}

// The probes of one device share its cycle: a named probe's expiry follows its neighbour's long
// charge, though the neighbour's readings are not its own to publish.
TEST(Publisher, LengthensANamedProbesExpiryForItsNeighboursLongCharge) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  PublisherConfig config = ConfigFor(broker);
  config.probeName = "cellar";
  MqttPublisher publisher(config);
  const std::string discovery = publisher.Topics().discovery;
  ASSERT_TRUE(subscriber.Has(discovery, 1));
  EXPECT_EQ(JsonObjectOf(subscriber.On(discovery)[0].payload)["expire_after"].toInt(), 30);
  RecordSample neighbour = SampleNumber(1);
  neighbour.probe = "attic";
  neighbour.chargeMicroseconds = 12'000'000.0;
  publisher.Take(neighbour);
  RecordSample own = SampleNumber(2);
  own.probe = "cellar";
  publisher.Take(own);
  ASSERT_TRUE(subscriber.Has(publisher.Topics().state, 1));
  ASSERT_TRUE(subscriber.Has(discovery, 2));
  EXPECT_EQ(JsonObjectOf(subscriber.On(discovery)[1].payload)["expire_after"].toInt(), 38);
  EXPECT_EQ(subscriber.On(publisher.Topics().state).size(), 1u) << "only its own reading";
}

// A filter that passes no value while a probe is steady: the config has no expiry at all, rather
// than one that a steady probe trips.
TEST(Publisher, GivesNoExpiryWhereTheFiltersGapIsEndless) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  PublisherConfig config = ConfigFor(broker);
  config.filters = {{Filter::Kind::kDelta, 0.5}};
  MqttPublisher publisher(config);
  ASSERT_TRUE(subscriber.Has(publisher.Topics().discovery, 1));
  const QJsonObject sent = JsonObjectOf(subscriber.On(publisher.Topics().discovery)[0].payload);
  EXPECT_FALSE(sent.contains("expire_after"));
  EXPECT_EQ(sent["availability_topic"].toString().toStdString(), publisher.Topics().availability);
}

TEST(Publisher, LeavesTheConfigOutWithoutDiscovery) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  PublisherConfig config = ConfigFor(broker);
  config.settings.discovery = false;
  MqttPublisher publisher(config);
  publisher.Take(SampleNumber(1));
  ASSERT_TRUE(subscriber.Has(publisher.Topics().state, 1));
  EXPECT_TRUE(subscriber.On(publisher.Topics().discovery).empty());
  EXPECT_EQ(subscriber.On(publisher.Topics().availability).size(), 1u);
}

// The publishers of a run of several probes, two on one adapter and one on another, each fed every
// sample of the run (as one fan-out feeds them): each probe's readings come on its own state
// topic only, in order and once, and Home Assistant is told of three entities in two devices.
TEST(Publisher, PublishesEachNamedProbeOnItsOwnTopicsInItsAdaptersDevice) {
  struct Probe {
    const char* name;
    const char* id;  // empty: the name
    const char* device;
    const char* shortDevice;  // as the device's name in Home Assistant has it
    double celsius;           // of its first reading
  };
  const std::vector<Probe> probes = {{"greenhouse", "gh-1", "sim:21", "sim", 21.0},
                                     {"cellar", "", "sim:21", "sim", 12.0},
                                     {"attic", "attic", "sim:22", "sim", 30.0}};
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  std::vector<std::unique_ptr<MqttPublisher>> publishers;
  for (const Probe& probe : probes) {
    PublisherConfig config = ConfigFor(broker, probe.device);
    config.probeName = probe.name;
    config.probeId = probe.id;
    publishers.push_back(std::make_unique<MqttPublisher>(config));
  }
  constexpr int kReadings = 4;
  for (int n = 0; n < kReadings; ++n) {
    std::vector<RecordSample> cycle;
    for (const Probe& probe : probes) {
      cycle.emplace_back(1'797'400'000'000 + n * 1000, probe.device, 95'000.0 + n,
                         probe.celsius + n / 100.0, 6.5, probe.name);
    }
    cycle.emplace_back(1'797'400'000'000 + n * 1000, "sim:21", 95'000.0, -5.0, 6.5);
    cycle.emplace_back(1'797'400'000'000 + n * 1000, "sim:21", 95'000.0, -6.0, 6.5, "garage");
    for (const RecordSample& sample : cycle) {
      for (const auto& publisher : publishers) {
        publisher->Take(sample);
      }
    }
  }
  for (const auto& publisher : publishers) {
    ASSERT_TRUE(subscriber.Has(publisher->Topics().state, kReadings));
    publisher->Stop();
    ASSERT_TRUE(subscriber.Has(publisher->Topics().availability, 2));
  }

  std::vector<std::string> seenTopics;
  for (std::size_t p = 0; p < probes.size(); ++p) {
    const Probe& probe = probes[p];
    MqttPublisher& publisher = *publishers[p];
    const ProbeTopics& topics = publisher.Topics();
    const std::string id = *probe.id != '\0' ? probe.id : probe.name;
    EXPECT_EQ(topics.state, "vintrel/testhost/" + id + "/state");
    EXPECT_EQ(topics.availability, "vintrel/testhost/" + id + "/status");
    for (const std::string* topic : {&topics.state, &topics.availability, &topics.discovery}) {
      EXPECT_EQ(std::count(seenTopics.begin(), seenTopics.end(), *topic), 0) << *topic;
      seenTopics.push_back(*topic);
    }
    const std::vector<Subscriber::Message> states = subscriber.On(topics.state);
    ASSERT_EQ(states.size(), static_cast<std::size_t>(kReadings)) << probe.name;
    for (int n = 0; n < kReadings; ++n) {
      EXPECT_DOUBLE_EQ(TemperatureIn(states[static_cast<std::size_t>(n)]),
                       probe.celsius + n / 100.0)
          << probe.name << " reading " << n;
    }
    EXPECT_EQ(publisher.Snapshot().delivered, static_cast<std::uint64_t>(kReadings))
        << probe.name << ": no other probe's sample was queued";
    EXPECT_EQ(publisher.Snapshot().dropped, 0u);
    const std::vector<Subscriber::Message> status = subscriber.On(topics.availability);
    EXPECT_EQ(status[0].payload, "online");
    EXPECT_EQ(status[1].payload, "offline");

    const std::vector<Subscriber::Message> config = subscriber.On(topics.discovery);
    ASSERT_EQ(config.size(), 1u) << probe.name;
    EXPECT_EQ(topics.discovery, "homeassistant/sensor/vintrel_" + id + "/config");
    ExpectProbeConfig(config[0].payload, topics,
                      std::string("Vintrel ") + probe.shortDevice + " on testhost", probe.name);
    EXPECT_EQ(JsonObjectOf(config[0].payload)["unique_id"].toString().toStdString(),
              "vintrel_" + id);
    // Each connection is said once, naming its probe, not once a probe in the same words.
    std::vector<std::string> reports;
    EXPECT_TRUE(HasReport(
        publisher, "MQTT (probe " + std::string(probe.name) + "): connected to " + broker.Url(),
        reports))
        << testing::PrintToString(reports);
    EXPECT_EQ(reports.size(), 1u) << testing::PrintToString(reports);
  }
  const auto identifiers = [&](std::size_t p) {
    return JsonObjectOf(subscriber.On(publishers[p]->Topics().discovery)[0].payload)["device"]
        .toObject()["identifiers"]
        .toArray();
  };
  EXPECT_EQ(identifiers(0), identifiers(1)) << "one device for the two probes of sim:21";
  EXPECT_NE(identifiers(0), identifiers(2));
  EXPECT_EQ(identifiers(0).first().toString().toStdString(), SensorId("testhost", "sim:21"));
  EXPECT_EQ(identifiers(2).first().toString().toStdString(), SensorId("testhost", "sim:22"));
}

// The program's factory makes a named probe's publisher with the identity of its adapter that it
// gives an unnamed one, and the probe's name for its id when none is given.
TEST(ThePublishingProgram, MakesANamedProbesPublisherInTheDeviceOfItsAdapter) {
  const Result<MqttSettings> parsed =
      ParseMqttUrl("mqtt://127.0.0.1:" + std::to_string(FreeLoopbackPort()));
  ASSERT_TRUE(parsed.Ok()) << parsed.Message();
  const std::string host = MqttIdOf(HostNameForTest());
  const std::unique_ptr<SampleSink> unnamed = MakePublisher(*parsed, "sim:21", 1.0);
  const std::unique_ptr<SampleSink> named =
      MakeProbePublisher(*parsed, "sim:21", "greenhouse", "gh-1", 1.0);
  const std::unique_ptr<SampleSink> byName =
      MakeProbePublisher(*parsed, "sim:21", "cellar", "", 1.0);
  const auto* one = dynamic_cast<const MqttPublisher*>(unnamed.get());
  const auto* greenhouse = dynamic_cast<const MqttPublisher*>(named.get());
  const auto* cellar = dynamic_cast<const MqttPublisher*>(byName.get());
  ASSERT_TRUE(one != nullptr && greenhouse != nullptr && cellar != nullptr);
  EXPECT_EQ(greenhouse->Topics().state, "vintrel/" + host + "/gh-1/state");
  EXPECT_EQ(greenhouse->Topics().id, "vintrel_gh-1");
  EXPECT_EQ(cellar->Topics().state, "vintrel/" + host + "/cellar/state");
  EXPECT_EQ(cellar->Topics().id, "vintrel_cellar");
  EXPECT_EQ(greenhouse->Topics().deviceId, one->Topics().id);
  EXPECT_EQ(cellar->Topics().deviceId, one->Topics().id);
}

// The broker is killed in the middle of a run and started again: the samples published
// meanwhile wait, and arrive in order once it is back; the failure and the return are each told
// once.
TEST(Publisher, KeepsTheSamplesOfAnOutageAndDeliversThemInOrder) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  PublisherConfig config = ConfigFor(broker);
  config.firstRetry = std::chrono::milliseconds(1500);
  config.lastRetry = std::chrono::milliseconds(3000);
  MqttPublisher publisher(config);
  const std::string state = publisher.Topics().state;
  {
    Subscriber subscriber(broker.Port());
    ASSERT_TRUE(subscriber.Subscribed());
    for (int n = 0; n < 3; ++n) {
      publisher.Take(SampleNumber(n));
    }
    ASSERT_TRUE(subscriber.Has(state, 3));
  }
  broker.Kill(SIGKILL);
  std::vector<std::string> reports;
  ASSERT_TRUE(WaitFor([&] { return HasReport(publisher, "lost the connection", reports); }));
  for (int n = 3; n < 8; ++n) {
    publisher.Take(SampleNumber(n));
  }
  // Right after an attempt has failed, the next one is at least 1.5 s away: time enough for the
  // broker and a new subscriber to be ready before the publisher comes back.
  const std::uint64_t attempts = publisher.Snapshot().attempts;
  ASSERT_TRUE(WaitFor([&] { return publisher.Snapshot().attempts > attempts; }));
  ASSERT_TRUE(WaitFor([&] { return !publisher.Snapshot().connected; }));
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  ASSERT_TRUE(subscriber.Has(state, 5, std::chrono::milliseconds(10000)));
  const std::vector<Subscriber::Message> states = subscriber.On(state);
  ASSERT_EQ(states.size(), 5u);
  for (std::size_t i = 0; i < states.size(); ++i) {
    EXPECT_DOUBLE_EQ(TemperatureIn(states[i]), 21.0 + static_cast<double>(i + 3) / 100.0);
  }
  EXPECT_TRUE(HasReport(publisher, "again; 5 waiting readings follow", reports));
  int failures = 0;
  for (const std::string& text : reports) {
    failures += text.find("Trying again") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(failures, 1) << "told once, not at every retry";
}

TEST(Publisher, DropsTheOldestBeyondItsBoundAndSaysHowMany) {
  Broker broker;  // not started yet
  PublisherConfig config = ConfigFor(broker);
  config.backlogLimit = 3;
  MqttPublisher publisher(config);
  std::vector<std::string> reports;
  ASSERT_TRUE(WaitFor([&] { return HasReport(publisher, "cannot connect to", reports); }));
  for (int n = 0; n < 10; ++n) {
    publisher.Take(SampleNumber(n));
  }
  EXPECT_EQ(publisher.Snapshot().waiting, 3u);
  EXPECT_EQ(publisher.Snapshot().dropped, 7u);
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  // A retained message would tell of the connect; the states are not retained, so the subscriber
  // must be there first: the publisher retries every 200 to 400 ms.
  ASSERT_TRUE(subscriber.Has(publisher.Topics().state, 3));
  const std::vector<Subscriber::Message> states = subscriber.On(publisher.Topics().state);
  EXPECT_DOUBLE_EQ(TemperatureIn(states.front()), 21.07);
  EXPECT_DOUBLE_EQ(TemperatureIn(states.back()), 21.09);
  EXPECT_TRUE(
      HasReport(publisher, "3 waiting readings follow, and 7 of the oldest were dropped", reports));
}

TEST(Publisher, SaysThatTheBrokerRefusedTheLoginAndLogsInWithTheRightPassword) {
  TemporaryDirectory folder;
  const std::string passwords = folder.Path() + "/passwords";
  ASSERT_EQ(
      std::system(("mosquitto_passwd -c -b " + passwords + " greenhouse right >/dev/null").c_str()),
      0);
  Broker broker("allow_anonymous false\npassword_file " + passwords + "\n");
  ASSERT_TRUE(broker.Start());
  PublisherConfig config = ConfigFor(broker);
  config.settings.user = "greenhouse";
  config.settings.password = "wrong";
  {
    MqttPublisher refused(config);
    std::vector<std::string> reports;
    ASSERT_TRUE(WaitFor([&] { return HasReport(refused, "refused the connection", reports); }));
    EXPECT_NE(reports[0].find("mqtt://greenhouse@127.0.0.1:"), std::string::npos) << reports[0];
    EXPECT_NE(reports[0].find("not authorised"), std::string::npos) << reports[0];
    EXPECT_EQ(reports[0].find("wrong"), std::string::npos) << "the password is never shown";
  }
  config.settings.password = "right";
  MqttPublisher accepted(config);
  std::vector<std::string> reports;
  ASSERT_TRUE(WaitFor([&] { return HasReport(accepted, "connected to", reports); }));
}

// A broker whose certificate a CA of the test's own signed: trusted with that CA, refused with
// the system's store, which does not hold it.
TEST(Publisher, ConnectsOverTlsWithTheNamedCaAndRefusesAnUnknownOne) {
  TemporaryDirectory folder;
  const std::string dir = folder.Path();
  ASSERT_TRUE(MakeTestCertificates(dir));
  Broker broker("allow_anonymous true\ncafile " + dir + "/ca.pem\ncertfile " + dir +
                "/server.pem\nkeyfile " + dir + "/server.key\n");
  ASSERT_TRUE(broker.Start());
  PublisherConfig config = ConfigFor(broker);
  config.settings.tls = true;
  config.settings.caFile = dir + "/ca.pem";
  {
    MqttPublisher trusted(config);
    std::vector<std::string> reports;
    ASSERT_TRUE(WaitFor([&] { return HasReport(trusted, "connected to mqtts://", reports); }))
        << (reports.empty() ? "" : reports[0]);
  }
  config.settings.caFile.clear();
  MqttPublisher unknown(config);
  std::vector<std::string> reports;
  ASSERT_TRUE(WaitFor([&] { return HasReport(unknown, "cannot connect to mqtts://", reports); }));
  EXPECT_NE(reports[0].find("TLS"), std::string::npos) << reports[0];
}

// A broker that takes the connection and never answers: Stop ends the wait for its answer at
// once, over TCP and during a TLS handshake alike.
class DeadBroker : public testing::TestWithParam<bool> {};

TEST_P(DeadBroker, DoesNotHoldUpAStop) {
  DeadPeer peer;
  ASSERT_NE(peer.Port(), 0);
  PublisherConfig config;
  const Result<MqttSettings> parsed = ParseMqttUrl(std::string(GetParam() ? "mqtts" : "mqtt") +
                                                   "://127.0.0.1:" + std::to_string(peer.Port()));
  ASSERT_TRUE(parsed.Ok()) << parsed.Message();
  config.settings = *parsed;
  config.hostName = "testhost";
  config.device = "sim:21";
  MqttPublisher publisher(config);
  ASSERT_TRUE(WaitFor([&] { return publisher.Snapshot().attempts >= 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // in the wait for CONNACK
  const auto start = std::chrono::steady_clock::now();
  publisher.Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  EXPECT_EQ(publisher.Snapshot().connects, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeadBroker, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& row) {
                           return std::string(row.param ? "Tls" : "Plain");
                         });

// Nothing listens where an mqtts:// URL points: the refused connection is said at once, not
// after the wait for an answer.
TEST(Publisher, SaysAtOnceThatNothingListensOnAnMqttsPort) {
  PublisherConfig config;
  const std::string url = "mqtts://127.0.0.1:" + std::to_string(FreeLoopbackPort());
  const Result<MqttSettings> parsed = ParseMqttUrl(url);
  ASSERT_TRUE(parsed.Ok()) << parsed.Message();
  config.settings = *parsed;
  config.hostName = "testhost";
  config.device = "sim:21";
  MqttPublisher publisher(config);
  std::vector<std::string> reports;
  ASSERT_TRUE(WaitFor([&] { return HasReport(publisher, "cannot connect to", reports); },
                      std::chrono::milliseconds(5000)));
  EXPECT_NE(reports[0].find("cannot connect to " + url +
                            ": the connection was refused or closed before the broker answered"),
            std::string::npos)
      << reports[0];
}

// Filters that thin out the readings lengthen the expiry that Home Assistant is told, so that the
// sensor does not show as unavailable between two readings: three gaps of a throttle's 20 s (and
// the 0.1 s interval) instead of the 30 s that readings every 0.1 s would need.
TEST(ThePublishingProgram, TellsHomeAssistantAnExpiryThatOutlastsTheFiltersGaps) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  ChildOptions quiet;
  quiet.out = ChildOptions::Stream::kDiscard;
  ChildProcess measure(VINTREL_BINARY,
                       {"measure", "--port", "sim:1000,steady", "--every", "0.1", "--filter",
                        "throttle:20", "--count", "1", "--mqtt", broker.Url()},
                       quiet);
  ASSERT_TRUE(measure.AwaitExit(std::chrono::seconds(30))) << measure.Err();
  EXPECT_TRUE(WIFEXITED(measure.WaitStatus()) && WEXITSTATUS(measure.WaitStatus()) == 0)
      << measure.Err();
  const ProbeTopics topics = TopicsOf(MqttSettings{}, HostNameForTest(), "sim:1000,steady");
  ASSERT_TRUE(subscriber.Has(topics.discovery, 1)) << measure.Err();
  EXPECT_GE(JsonObjectOf(subscriber.On(topics.discovery)[0].payload)["expire_after"].toInt(), 61);
}

// `vintrel measure --unit F` composes its publisher with the unit: the states carry temperature_f
// beside temperature_c and Home Assistant is told to show °F, while the record it writes keeps
// its °C columns.
TEST(ThePublishingProgram, PublishesInTheUnitGivenButKeepsTheRecordInCelsius) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  ChildProcess measure(VINTREL_BINARY, {"measure", "--port", "sim:100,steady", "--count", "2",
                                        "--every", "0.1", "--unit", "F", "--mqtt", broker.Url()});
  ASSERT_TRUE(measure.AwaitExit(std::chrono::milliseconds(20'000))) << measure.Err();
  ASSERT_EQ(DescribeWaitStatus(measure.WaitStatus()), "exited with 0") << measure.Err();
  EXPECT_TRUE(measure.Out().starts_with("time,device,charge_us,temperature_c,uncertainty_us\n"))
      << measure.Out();
  EXPECT_EQ(measure.Out().find("temperature_f"), std::string::npos) << measure.Out();

  const std::string base = DefaultBase(HostNameForTest(), "sim:100,steady");
  ASSERT_TRUE(subscriber.Has(base + "/state", 2));
  for (const Subscriber::Message& message : subscriber.On(base + "/state")) {
    const QJsonObject state = JsonObjectOf(message.payload);
    ASSERT_TRUE(state.contains("temperature_c")) << message.payload;
    EXPECT_NEAR(state["temperature_f"].toDouble(), state["temperature_c"].toDouble() * 1.8 + 32.0,
                0.00015)
        << message.payload;
  }
  const std::string id = SensorId(HostNameForTest(), "sim:100,steady");
  const std::vector<Subscriber::Message> config =
      subscriber.On("homeassistant/sensor/" + id + "/config");
  ASSERT_FALSE(config.empty());
  const QJsonObject discovery = JsonObjectOf(config[0].payload);
  EXPECT_EQ(discovery["value_template"].toString(), "{{ value_json.temperature_f }}");
  EXPECT_EQ(discovery["unit_of_measurement"].toString(), QString::fromUtf8("°F"));
}

// A program killed without a goodbye still shows as offline: the broker sends the will, and keeps
// it as the retained availability.
TEST(ThePublishingProgram, ShowsAsOfflineAfterAKillMinusNine) {
  Broker broker;
  ASSERT_TRUE(broker.Start());
  Subscriber subscriber(broker.Port());
  ASSERT_TRUE(subscriber.Subscribed());
  ChildOptions quiet;
  quiet.out = ChildOptions::Stream::kDiscard;
  quiet.err = ChildOptions::Stream::kDiscard;
  ChildProcess measure(VINTREL_BINARY,
                       {"measure", "--port", "sim:100,steady", "--mqtt", broker.Url()}, quiet);
  const pid_t child = measure.Pid();
  ASSERT_GT(child, 0);
  const std::string base = DefaultBase(HostNameForTest(), "sim:100,steady");
  const bool measured = subscriber.Has(base + "/state", 1, std::chrono::milliseconds(10000));
  measure.Kill();
  ASSERT_TRUE(measured);
  ASSERT_TRUE(subscriber.Has(base + "/status", 2));
  EXPECT_EQ(subscriber.On(base + "/status")[0].payload, "online");
  EXPECT_EQ(subscriber.On(base + "/status")[1].payload, "offline");
  Subscriber later(broker.Port());
  ASSERT_TRUE(later.Has(base + "/status", 1));
  EXPECT_EQ(later.On(base + "/status")[0].payload, "offline");
  EXPECT_TRUE(later.On(base + "/status")[0].retained);
}

}  // namespace

namespace {

// The real program, measuring, while its broker took the connection and never answers: SIGTERM
// ends it at once, as systemctl stop does, instead of after the wait for the broker's answer.
TEST(ThePublishingProgram, EndsAtOnceOnSigtermWhileTheBrokerNeverAnswers) {
  DeadPeer peer;
  ASSERT_NE(peer.Port(), 0);
  ChildOptions options;
  options.out = ChildOptions::Stream::kDiscard;
  const std::string url = "mqtt://127.0.0.1:" + std::to_string(peer.Port());
  ChildProcess measure(VINTREL_BINARY, {"measure", "--port", "sim:21,steady", "--mqtt", url},
                       options);
  const pid_t child = measure.Pid();
  ASSERT_GT(child, 0);
  // Once it measures, the calibration is over and the publisher waits for the broker.
  measure.AwaitError("measuring", std::chrono::seconds(10));
  const std::string said = measure.Err();
  const bool measuring = said.find("measuring") != std::string::npos;
  const auto start = std::chrono::steady_clock::now();
  measure.Signal(SIGTERM);
  const bool ended = measure.AwaitExit(std::chrono::milliseconds(1500));
  const auto took = std::chrono::steady_clock::now() - start;
  if (!ended) {
    measure.Kill();
  }
  const int status = measure.WaitStatus();
  ASSERT_TRUE(measuring) << said;
  ASSERT_TRUE(ended) << "still running 1.5 s after SIGTERM";
  EXPECT_LT(took, std::chrono::milliseconds(1000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
