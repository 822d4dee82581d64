#include "app/CommandLine.h"

#include <CLI/CLI.hpp>
#include <cmath>
#include <cstdlib>
#include <regex>
#include <utility>

#include "filter/Filter.h"
#include "http/ListenAddress.h"
#include "model/TemperatureModel.h"
#include "model/TemperatureUnit.h"
#include "platform/SimulatedProbe.h"
#include "record/RecordSample.h"
#include "rtl/PointDecimal.h"
#include "rtl/PrintableText.h"
#include "rtl/ProbeCoefficients.h"
#include "rtl/Result.h"
#include "settings/SettingsFile.h"

namespace {

// A trim beyond this is a fit gone wrong, not a probe's offset.
constexpr double kLargestOffsetCelsius = 100.0;

constexpr char kDeviceText[] =
    "DEVICE is a serial device such as /dev/ttyUSB0, or sim (a simulated probe at 21 °C)\n"
    "or sim:TEMP (a simulated probe at TEMP °C), or sim:TEMP,steady (one at exactly TEMP °C,\n"
    "with neither drift nor noise), or sim:cts=TEMP,dsr=TEMP,... (a simulated probe on each\n"
    "input named, of cts, dsr, dcd and ri, all charged by the one DTR; the others never come\n"
    "on). Add ,ntc for a thermistor that follows its own law, and ,usb=cached[:MS] or\n"
    ",usb=query[:MS] for the status of a USB adapter.";

// CLI11 takes any next word as a value, an option too ("--com1 --help"); such a value is
// refused, since the user left the value out.
std::string NotAnOption(const std::string& value, const char* what) {
  if (value.starts_with("-")) {
    return std::string("needs ") + what + ", not the option '" + value + "'";
  }
  return {};
}

std::string CheckDevice(const std::string& device) {
  if (device.empty()) {
    return "needs a DEVICE (a path, sim or sim:TEMP)";
  }
  if (std::string option = NotAnOption(device, "a DEVICE (a path, sim or sim:TEMP)");
      !option.empty()) {
    return option;
  }
  if (const SimulatedDeviceText simulated = ParseSimulatedDevice(device);
      simulated.kind == SimulatedDeviceText::Kind::kInvalid) {
    const std::string problem = simulated.problem.empty() ? "" : simulated.problem + "; ";
    return "bad simulated probe '" + device + "': " + problem + "write " + kSimulatedDeviceForms;
  }
  return {};
}

std::string CheckFile(const std::string& file) {
  if (file.empty()) {
    return "needs a FILE";
  }
  return NotAnOption(file, "a FILE");
}

// A number option, read with "." in every locale; `check` refuses, saying why, a number that is
// not what the option takes.
template <typename Check>
CLI::Option* AddNumber(CLI::App& app, const std::string& name, double& value,
                       const std::string& help, Check check) {
  return app
      .add_option_function<std::string>(
          name,
          [name, &value, check](const std::string& text) {
            double parsed = 0.0;
            if (!ParsePointDecimal(text, parsed)) {
              throw CLI::ValidationError(name, "'" + text +
                                                   "' is not a number (write it with a "
                                                   "'.' as the decimal point)");
            }
            if (const Result<> taken = check(parsed); !taken) {
              throw CLI::ValidationError(name, "'" + text + "' " + taken.Message());
            }
            value = parsed;
          },
          help)
      ->type_name("NUMBER");
}

// An option that takes one of a few words, read by `parse` (a Result of the value, whose failure
// says which words it takes).
template <typename T, typename Parse>
CLI::Option* AddChoice(CLI::App& app, const std::string& name, T& value, Parse parse,
                       const std::string& help) {
  return app.add_option_function<std::string>(
      name,
      [name, &value, parse](const std::string& text) {
        const Result<T> parsed = parse(text);
        if (!parsed) {
          throw CLI::ValidationError(name, parsed.Message());
        }
        value = *parsed;
      },
      help);
}

void AddWindowOptions(CLI::App& app, CommandLine& line) {
  app.add_option("--com1", line.ports.com1,
                 "the device that Open COM1 opens (default " + PortNames{}.com1 + ")")
      ->type_name("DEVICE")
      ->check(CheckDevice);
  app.add_option("--com2", line.ports.com2,
                 "the device that Open COM2 opens (default " + PortNames{}.com2 + ")")
      ->type_name("DEVICE")
      ->check(CheckDevice);
  app.add_flag("--chart", line.chart,
               "open a trend window beside the main window: the temperature of every shown "
               "reading against the time");
  app.add_flag("--reconnect", line.reconnect,
               "while Start measures, open a lost port's device again (after 1 s, then up to every "
               "30 s) and go on measuring once it is back; Stop ends the tries");
  app.add_option("--record", line.record,
                 "append every shown reading to FILE as CSV (time, device, charge time, "
                 "temperature, uncertainty); the header is written to a new file")
      ->type_name("FILE")
      ->check(CheckFile);
}

// The MQTT options; their values are checked once the whole line is read (ApplyMqtt).
struct MqttOptions {
  std::string url;
  std::string caFile;
  std::string passwordFile;
  std::string discoveryPrefix = "homeassistant";
  std::string homeAssistantStatusTopic = "homeassistant/status";
  bool noDiscovery = false;
};

void AddMqtt(CLI::App& app, MqttOptions& mqtt) {
  app.add_option("--mqtt", mqtt.url,
                 "publish every shown reading to an MQTT broker: mqtt://[USER@]HOST[:PORT][/BASE] "
                 "or mqtts://... (TLS)")
      ->type_name("URL")
      ->check([](const std::string& url) { return NotAnOption(url, "a URL"); });
  app.add_option("--mqtt-cafile", mqtt.caFile,
                 "the CA certificate of an mqtts:// broker (default: the system's store)")
      ->type_name("FILE")
      ->check(CheckFile);
  app.add_option("--mqtt-password-file", mqtt.passwordFile,
                 "the MQTT password, on the file's first line (or set VINTREL_MQTT_PASSWORD)")
      ->type_name("FILE")
      ->check(CheckFile);
  app.add_option("--discovery-prefix", mqtt.discoveryPrefix,
                 "Home Assistant's discovery prefix (default homeassistant)")
      ->type_name("PREFIX")
      ->check([](const std::string& prefix) {
        if (std::string option = NotAnOption(prefix, "a PREFIX"); !option.empty()) {
          return option;
        }
        return CheckTopic(prefix, "a topic prefix").Message();
      });
  app.add_option("--ha-status-topic", mqtt.homeAssistantStatusTopic,
                 "where Home Assistant says it has started, to publish the config again "
                 "(default homeassistant/status, whatever the prefix)")
      ->type_name("TOPIC")
      ->check([](const std::string& topic) {
        if (std::string option = NotAnOption(topic, "a TOPIC"); !option.empty()) {
          return option;
        }
        return CheckTopic(topic, "a topic").Message();
      });
  app.add_flag("--no-discovery", mqtt.noDiscovery, "publish no Home Assistant discovery config");
}

// measure's InfluxDB options; checked once the whole line is read (ApplyInflux).
struct InfluxOptions {
  std::string url;
  std::string caFile;
  std::string passwordFile;
  std::string tokenFile;
};

void AddInflux(CLI::App& app, InfluxOptions& influx) {
  app.add_option("--influx", influx.url,
                 "write every shown reading to InfluxDB: http[s]://[USER@]HOST:PORT/write?db=NAME "
                 "(1.x) or http[s]://HOST:PORT/api/v2/write?org=ORG&bucket=BUCKET (2.x)")
      ->type_name("URL")
      ->check([](const std::string& url) { return NotAnOption(url, "a URL"); });
  app.add_option("--influx-cafile", influx.caFile,
                 "the CA certificate of an https:// InfluxDB (default: the system's store)")
      ->type_name("FILE")
      ->check(CheckFile);
  app.add_option("--influx-password-file", influx.passwordFile,
                 "the password of the URL's InfluxDB 1.x user, on the file's first line (or set "
                 "VINTREL_INFLUX_PASSWORD)")
      ->type_name("FILE")
      ->check(CheckFile);
  app.add_option("--influx-token-file", influx.tokenFile,
                 "the InfluxDB 2.x token, on the file's first line (or set VINTREL_INFLUX_TOKEN)")
      ->type_name("FILE")
      ->check(CheckFile);
}

// The InfluxDB options into `line`; the companions without --influx, or with the other API's
// URL, are refused.
void ApplyInflux(const InfluxOptions& influx, CommandLine& line) {
  if (influx.url.empty()) {
    if (!influx.caFile.empty() || !influx.passwordFile.empty() || !influx.tokenFile.empty()) {
      line.error = "the InfluxDB options need --influx URL";
    }
    return;
  }
  Result<InfluxSettings> parsed = ParseInfluxUrl(influx.url);
  if (!parsed) {
    line.error = "--influx: " + parsed.Message();
    return;
  }
  InfluxSettings settings = std::move(*parsed);
  if (!influx.caFile.empty() && !settings.https) {
    line.error = "--influx-cafile is for an https:// InfluxDB";
  } else if (!influx.passwordFile.empty() && settings.user.empty()) {
    line.error =
        "--influx-password-file is for the user of the URL: http://USER@HOST:PORT/write?db=NAME";
  } else if (!influx.tokenFile.empty() && settings.api != InfluxApi::kV2) {
    line.error = "--influx-token-file is for an InfluxDB 2.x URL (/api/v2/write)";
  }
  if (!line.error.empty()) {
    return;
  }
  settings.caFile = influx.caFile;
  line.influx = settings;
  line.influxPasswordFile = influx.passwordFile;
  line.influxTokenFile = influx.tokenFile;
}

// The MQTT options of the command named, into `line`; the companions without --mqtt are refused.
void ApplyMqtt(const MqttOptions& mqtt, CommandLine& line) {
  if (mqtt.url.empty()) {
    if (!mqtt.caFile.empty() || !mqtt.passwordFile.empty() || mqtt.noDiscovery ||
        mqtt.discoveryPrefix != "homeassistant" ||
        mqtt.homeAssistantStatusTopic != MqttSettings{}.homeAssistantStatusTopic) {
      line.error = "the MQTT options need --mqtt URL";
    }
    return;
  }
  Result<MqttSettings> parsed = ParseMqttUrl(mqtt.url);
  if (!parsed) {
    line.error = "--mqtt: " + parsed.Message();
    return;
  }
  MqttSettings settings = std::move(*parsed);
  if (!mqtt.caFile.empty() && !settings.tls) {
    line.error = "--mqtt-cafile is for an mqtts:// broker";
    return;
  }
  settings.caFile = mqtt.caFile;
  settings.discoveryPrefix = mqtt.discoveryPrefix;
  settings.homeAssistantStatusTopic = mqtt.homeAssistantStatusTopic;
  settings.discovery = !mqtt.noDiscovery;
  line.mqtt = settings;
  line.mqttPasswordFile = mqtt.passwordFile;
}

void AddMeasure(CLI::App& app, CommandLine& line) {
  CLI::App* measure = app.add_subcommand(
      "measure",
      "Measure without a window: one sample every SECONDS from one probe (--port) or from each\n"
      "named probe of a probes file (--probes), to the standard\n"
      "output or appended to FILE, until N samples or SIGINT/SIGTERM (SIGHUP reopens FILE).\n"
      "Calibrates the clock first (about a second). Messages go to the standard error.");
  measure->callback([&line] { line.command = CommandLine::Command::kMeasure; });
  MeasureOptions& options = line.measure;
  CLI::Option* port = measure->add_option("--port", options.port, "the probe's device")
                          ->type_name("DEVICE")
                          ->check(CheckDevice);
  measure
      ->add_option("--probes", options.probesFile,
                   "measure the named probes of FILE instead of --port: [name] sections with "
                   "device, input (cts, dsr, dcd, ri or any), model, a, b, c and id; up to four "
                   "probes on one device, one on each input, and several devices side by side")
      ->type_name("FILE")
      ->check(CheckFile)
      ->excludes(port);
  const auto any = [](double) { return Result<>(); };
  AddNumber(*measure, "--a", options.a,
            "the coefficient A of T = A / ln t + B (default " +
                PointDecimalText(kDefaultCoefficientA, 0) +
                "), or a of --model beta|steinhart-hart",
            any);
  AddNumber(*measure, "--b", options.b,
            "the coefficient B (default " + PointDecimalText(kDefaultCoefficientB, 0) +
                "), or b of --model beta|steinhart-hart",
            any);
  AddChoice(*measure, "--model", options.model, ParseModelKind,
            "the probe's law: ratio (default, T = A / ln t + B), beta (1 / (T + 273.15) = a + b "
            "ln t, a thermistor; needs --a and --b) or steinhart-hart (+ c (ln t)^3; also --c)")
      ->type_name("LAW");
  AddNumber(*measure, "--c", options.c, "the coefficient c of (ln t)^3, for --model steinhart-hart",
            any);
  AddChoice(*measure, "--unit", options.unit, ParseTemperatureUnit,
            "C (default), F or K: what MQTT adds beside temperature_c and Home Assistant shows, "
            "and the summary's median; the record keeps °C")
      ->type_name("UNIT");
  AddNumber(*measure, "--offset", options.offsetCelsius,
            "°C added to every temperature (default 0): trims a probe at one known point, an ice "
            "bath say, without a new fit",
            [](double celsius) -> Result<> {
              if (std::abs(celsius) <= kLargestOffsetCelsius) {
                return {};
              }
              return Failure{"is not an offset in °C of at most 100 either way"};
            })
      ->type_name("CELSIUS");
  AddNumber(*measure, "--every", options.everySeconds,
            "seconds from one sample to the next (default 1); cycles are never closer than the "
            "charge time and a 500 ms rest",
            [](double seconds) -> Result<> {
              if (seconds > 0.0 && seconds <= 86'400.0) {
                return {};
              }
              return Failure{"is not a number of seconds above 0 and up to 86400"};
            })
      ->type_name("SECONDS");
  measure
      ->add_option_function<std::string>(
          "--count",
          [&options](const std::string& text) {
            std::uint64_t count = 0;
            const bool digits = !text.empty() && text.size() <= 18 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            if (digits) {
              count = std::stoull(text);
            }
            if (count == 0) {
              throw CLI::ValidationError("--count", "'" + text + "' is not a whole number above 0");
            }
            options.count = count;
          },
          "end after N samples written (after any --filter; default: run until stopped)")
      ->type_name("N");
  measure
      ->add_option_function<std::string>(
          "--format",
          [&options](const std::string& text) {
            if (text == "csv") {
              options.format = RecordFormat::kCsv;
            } else if (text == "json") {
              options.format = RecordFormat::kJsonLines;
            } else if (text == "influx") {
              options.format = RecordFormat::kInflux;
            } else {
              throw CLI::ValidationError("--format",
                                         "'" + text + "' is not one of csv, json, influx");
            }
          },
          "csv (default, with a header), json (JSON lines) or influx (InfluxDB line protocol)")
      ->type_name("FORMAT");
  measure->add_option("--output", options.output, "append the samples to FILE")
      ->type_name("FILE")
      ->check(CheckFile);
  measure
      ->add_option("--prometheus-textfile", line.prometheusTextfile,
                   "write the probes' Prometheus metrics to FILE after each sample, whole (a new "
                   "file renamed over it), for node_exporter's textfile collector (FILE ends in "
                   ".prom)")
      ->type_name("FILE")
      ->check([](const std::string& file) {
        if (std::string checked = CheckFile(file); !checked.empty()) {
          return checked;
        }
        // node_exporter's textfile collector reads the files whose names end in .prom and no
        // other: a FILE named otherwise would be written and never scraped.
        const std::size_t slash = file.find_last_of('/');
        const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
        if (name.size() <= 5 || !name.ends_with(".prom")) {
          return "'" + PrintableText(file) +
                 "' does not end in .prom, and node_exporter's textfile collector reads only the "
                 "files that do; name it NAME.prom";
        }
        return std::string();
      });
  measure
      ->add_option_function<std::string>(
          "--http",
          [&line](const std::string& text) {
            if (std::string option = NotAnOption(text, "[ADDR:]PORT"); !option.empty()) {
              throw CLI::ValidationError("--http", option);
            }
            Result<ListenAddress> address = ParseListenAddress(text);
            if (!address) {
              throw CLI::ValidationError("--http", address.Message());
            }
            line.http = *address;
          },
          "serve the probes' metrics over HTTP at [ADDR:]PORT (ADDR 127.0.0.1 unless named): "
          "GET /metrics for Prometheus, GET /api/v1/latest for the latest samples as JSON")
      ->type_name("[ADDR:]PORT");
  measure->add_flag("--summary", options.summary,
                    "at the end, print the median charge time, its spread and the median "
                    "temperature of the samples measured, before any --filter (a calibration "
                    "point for vintrel fit)");
  measure->add_flag("--realtime", options.realtime,
                    "wait for the probe at the SCHED_FIFO priority (said once if refused)");
  measure
      ->add_option_function<std::vector<std::string>>(
          "--filter",
          [&options](const std::vector<std::string>& texts) {
            options.filters.clear();
            for (const std::string& text : texts) {
              if (std::string option = NotAnOption(text, "a FILTER"); !option.empty()) {
                throw CLI::ValidationError("--filter", option);
              }
              Result<Filter> filter = ParseFilter(text);
              if (!filter) {
                throw CLI::ValidationError("--filter", filter.Message());
              }
              options.filters.push_back(*filter);
            }
          },
          "filter the samples before every output, again for each FILTER in the order given: "
          "median:N or mean:N (one value for every N samples), ema:ALPHA (0 < ALPHA <= 1), "
          "throttle:SECONDS (at most one value per SECONDS), delta:CELSIUS (only a value that "
          "moved by CELSIUS), heartbeat:SECONDS (the latest value again after SECONDS without "
          "one; put it after a delta); --count counts what comes out")
      ->type_name("FILTER")
      ->expected(1)
      ->allow_extra_args(false)
      ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
  measure->footer(kDeviceText);
}

// The coefficients that measure's law needs and that it does not take: "" when they agree. The
// ratio law has defaults; the others' coefficients belong to one probe, so they must be given.
std::string ModelOptionsProblem(const CLI::App& measure, const MeasureOptions& options) {
  const auto given = [&measure](const char* name) { return measure.get_option(name)->count() > 0; };
  if (given("--probes")) {
    for (const char* name : {"--model", "--a", "--b", "--c", "--offset"}) {
      if (given(name)) {
        return std::string(name) +
               " is for the probe of --port; with --probes, each probe's law is in the probes "
               "file (model, a, b, c)";
      }
    }
    return {};
  }
  if (!given("--port")) {
    return "--port is required (or --probes FILE)";
  }
  const Result<> checked = CheckGivenCoefficients(
      options.model, {given("--a"), given("--b"), given("--c")}, "--model ", "--");
  return checked ? std::string() : checked.Message();
}

CLI::App* MeasureCommand(CLI::App& app) {
  return app.get_subcommand("measure");
}

void AddFit(CLI::App& app, CommandLine& line) {
  CLI::App* fit = app.add_subcommand(
      "fit",
      "Fit A and B of T = A / ln t + B to calibration points: a reference temperature in °C and\n"
      "the charge time in microseconds that the probe gave at it (vintrel measure --summary).\n"
      "Prints A and B for the window or for --a and --b, each point's residual and the RMS.\n"
      "With --model beta or steinhart-hart, fits a thermistor's law instead and prints its\n"
      "coefficients as flags for vintrel measure.");
  fit->callback([&line] { line.command = CommandLine::Command::kFit; });
  fit->add_option("points", line.fitPoints, "calibration points, such as 21.5:95831.25")
      ->type_name("TEMP:CHARGE_US");
  AddChoice(*fit, "--model", line.fitModel, ParseModelKind,
            "the law to fit: ratio (default, A and B of T = A / ln t + B), beta (a and b of "
            "1 / (T + 273.15) = a + b ln t, 2 points or more) or steinhart-hart (a, b, c of "
            "... + c (ln t)^3, 3 points or more)")
      ->type_name("LAW");
  fit->add_option("--from", line.fitFrom,
                  "read points from FILE: a reference °C and a charge time in µs a line, "
                  "separated by spaces, a tab, a comma or a semicolon; # begins a comment")
      ->type_name("FILE")
      ->check(CheckFile);
}

void AddChart(CLI::App& app, CommandLine& line) {
  CLI::App* chart = app.add_subcommand(
      "chart",
      "Show the trend of a record file (vintrel --record or vintrel measure --output, CSV),\n"
      "following it while it grows; or, with --png, draw it into a picture without a display.\n"
      "A record of several probes is drawn as one line a probe, named in a legend, with the\n"
      "latest, least and greatest temperature of each.");
  chart->callback([&line] { line.command = CommandLine::Command::kChart; });
  chart->add_option("file", line.chartFile, "the record")->type_name("FILE")->required();
  chart->add_option("--span", line.chartSpan, "the time shown: 10m, 1h (default), 1d or all")
      ->type_name("SPAN")
      ->check([](const std::string& span) {
        return span == "10m" || span == "1h" || span == "1d" || span == "all"
                   ? std::string()
                   : "'" + span + "' is not one of 10m, 1h, 1d, all";
      });
  chart
      ->add_option("--probe", line.chartProbes,
                   "draw only the probe NAME (repeat for more); a name\n"
                   "the record does not hold ends --png with exit 2, and is\n"
                   "said in the window until the followed record holds it")
      ->type_name("NAME")
      ->check([](const std::string& name) {
        const Result<> checked = CheckProbeName(name);
        return checked
                   ? std::string()
                   : "'" + PrintableText(name) + "' is not a probe's name: it " + checked.Message();
      });
  chart->add_option("--png", line.chartPicture, "draw the chart into OUT.png and exit")
      ->type_name("OUT.png")
      ->check(CheckFile);
  chart
      ->add_option_function<std::string>(
          "--size",
          [&line](const std::string& text) {
            const std::size_t x = text.find('x');
            const auto whole = [](const std::string& part, int& value) {
              if (part.empty() || part.size() > 5 ||
                  part.find_first_not_of("0123456789") != std::string::npos) {
                return false;
              }
              value = std::stoi(part);
              return value >= 100 && value <= 10'000;
            };
            if (x == std::string::npos || !whole(text.substr(0, x), line.chartWidth) ||
                !whole(text.substr(x + 1), line.chartHeight)) {
              throw CLI::ValidationError(
                  "--size", "'" + text + "' is not WIDTHxHEIGHT in pixels, each 100 to 10000");
            }
          },
          "the picture's size in pixels (default 800x450)")
      ->type_name("WxH");
}

void AddProbes(CLI::App& app, CommandLine& line) {
  CLI::App* probes = app.add_subcommand(
      "probes",
      "Check a probes file (vintrel measure --probes) and print the devices its probes are on,\n"
      "each once, as written, in the file's order, one a line. Opens no device. The service\n"
      "vintrel-measure.service gets its list of allowed devices from this.");
  probes->callback([&line] { line.command = CommandLine::Command::kProbes; });
  probes->add_option("file", line.probesFile, "the probes file")
      ->type_name("FILE")
      ->required()
      ->check(CheckFile);
}

// The first word that no option took, in the order given; CLI11 lists them the other way round.
std::string UnexpectedWord(const std::vector<std::string>& words) {
  const std::string& word = words.front();
  return word.starts_with("-") || word.empty() ? "unknown option '" + word + "'"
                                               : "unexpected argument '" + word + "'";
}

// CLI11 says "--com1: 1 required DEVICE missing"; the user is told what a DEVICE is.
std::string MissingValueText(const std::string& message) {
  static const std::regex missing("^(\\S+): 1 required (\\S+) missing$");
  std::smatch match;
  if (!std::regex_match(message, match, missing)) {
    return message;
  }
  const std::string what = match[2];
  return match[1].str() + ": needs a " + what +
         (what == "DEVICE" ? " (a path, sim or sim:TEMP)" : "");
}

// The first of the window's own options on the line, "" for none.
std::string WindowOptionGiven(const CLI::App& app) {
  for (const CLI::Option* option : app.get_options()) {
    if (option->count() > 0 && option->get_name() != "--help" &&
        option->get_name() != "--version") {
      return option->get_name();
    }
  }
  return {};
}

struct Parser {
  CLI::App app{
      "A thermometer on a serial port's control lines: it raises DTR and times how long "
      "a\nprobe takes to bring a modem-status input (CTS, DSR, RI or DCD) on.",
      "vintrel"};
  CommandLine line;
  MqttOptions windowMqtt;
  MqttOptions measureMqtt;
  InfluxOptions measureInflux;

  Parser() {
    app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    app.set_version_flag("--version", std::string("vintrel"), "show the version and exit");
    app.set_help_flag("-h,--help", "show this text and exit");
    app.allow_extras();
    AddWindowOptions(app, line);
    AddMqtt(app, windowMqtt);
    AddMeasure(app, line);
    AddMqtt(*MeasureCommand(app), measureMqtt);
    AddInflux(*MeasureCommand(app), measureInflux);
    AddFit(app, line);
    AddChart(app, line);
    AddProbes(app, line);
    for (CLI::App* sub : app.get_subcommands({})) {
      sub->set_help_flag("-h,--help", "show this text and exit");
      sub->allow_extras();
    }
    app.require_subcommand(0, 1);
    app.footer(std::string(kDeviceText) +
               "\n\nvintrel measure --help and vintrel fit --help tell the subcommands' options.");
  }
};

}  // namespace

CommandLine ParseCommandLine(const std::vector<std::string>& arguments) {
  Parser parser;
  CommandLine& line = parser.line;
  std::vector<std::string> reversed(arguments.rbegin(), arguments.rend());
  const auto subcommandNamed = [&parser]() -> CLI::App* {
    for (CLI::App* sub : parser.app.get_subcommands({})) {
      if (sub->parsed()) {
        return sub;
      }
    }
    return nullptr;
  };
  try {
    parser.app.parse(reversed);
    CLI::App* sub = subcommandNamed();
    line.tryHelp = sub ? "vintrel " + sub->get_name() + " --help" : "vintrel --help";
    if (std::vector<std::string> extra = (sub ? *sub : parser.app).remaining(); !extra.empty()) {
      line.error = UnexpectedWord(extra);
    } else if (std::vector<std::string> top = parser.app.remaining(); !top.empty()) {
      line.error = UnexpectedWord(top);
    } else if (const std::string window = WindowOptionGiven(parser.app); sub && !window.empty()) {
      line.error = window + " is an option of the window, not of vintrel " + sub->get_name();
    } else if (line.command == CommandLine::Command::kChart && line.chartPicture.empty() &&
               sub->get_option("--size")->count() > 0) {
      line.error = "--size is for the picture of --png";
    } else if (line.command == CommandLine::Command::kMeasure) {
      line.error = ModelOptionsProblem(*sub, line.measure);
      if (line.error.empty()) {
        ApplyMqtt(parser.measureMqtt, line);
      }
      if (line.error.empty()) {
        ApplyInflux(parser.measureInflux, line);
      }
    } else if (line.command == CommandLine::Command::kWindow) {
      ApplyMqtt(parser.windowMqtt, line);
    }
  } catch (const CLI::CallForHelp&) {
    line.help = true;
    line.helpText = parser.app.help();
  } catch (const CLI::CallForVersion&) {
    line.version = true;
  } catch (const CLI::ParseError& failure) {
    CLI::App* sub = subcommandNamed();
    line.tryHelp = sub ? "vintrel " + sub->get_name() + " --help" : "vintrel --help";
    line.error = MissingValueText(failure.what());
  }
  if (!line.error.empty()) {
    // The message repeats words of the line, which may hold anything a terminal acts on.
    line.error = PrintableText(line.error);
    line.help = false;
    line.version = false;
  }
  return line;
}

CommandLine ParseCommandLineWithSettings(const std::vector<std::string>& arguments,
                                         const std::string& settingsPath) {
  CommandLine line = ParseCommandLine(arguments);
  if (!line.error.empty() || line.help || line.version ||
      line.command != CommandLine::Command::kWindow || settingsPath.empty()) {
    return line;
  }
  const Result<std::vector<Setting>> settings = ReadSettings(settingsPath);
  if (!settings) {
    line.error = settings.Message();
    line.settingsError = true;
    return line;
  }
  std::vector<std::string> merged;
  for (const Setting& setting : *settings) {
    const std::vector<std::string> option = SettingArguments(setting);
    if (const CommandLine alone = ParseCommandLine(option); !alone.error.empty()) {
      line.error =
          PrintableText(settingsPath) + ":" + std::to_string(setting.line) + ": " + alone.error;
      line.settingsError = true;
      return line;
    }
    merged.insert(merged.end(), option.begin(), option.end());
  }
  merged.insert(merged.end(), arguments.begin(), arguments.end());
  return ParseCommandLine(merged);
}

CommandLine ParseProgramCommandLine(int argc, char** argv) {
  return ParseCommandLineWithSettings(
      std::vector<std::string>(argv + 1, argv + argc),
      SettingsPath(std::getenv("XDG_CONFIG_HOME"), std::getenv("HOME")));
}

std::string UsageText() {
  return Parser().app.help();
}
