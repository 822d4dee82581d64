#pragma once
// The program's command line: the window's options, or a subcommand (measure, fit, chart, probes)
// with its own.
// Parsed by CLI11 into plain values; nothing here starts Qt, opens a device or reads a file, so
// every option and error is testable, and a bad line ends the program before the window.
#include <optional>
#include <string>
#include <vector>

#include "http/ListenAddress.h"
#include "influx/InfluxSettings.h"
#include "measurement/SensorPort.h"
#include "publish/MqttSettings.h"
#include "service/MeasureOptions.h"

struct CommandLine {
  enum class Command { kWindow, kMeasure, kFit, kChart, kProbes };
  Command command = Command::kWindow;

  // The window: which devices "COM1" and "COM2" name, and the record of its shown cycles.
  PortNames ports;
  std::string record;  // --record FILE: where every shown cycle is appended as CSV; empty: none
  bool chart = false;  // --chart: a trend window beside the main window
  // --reconnect: a port lost while Start measures is opened again
  bool reconnect = false;

  MeasureOptions measure;  // vintrel measure

  // --mqtt URL and its companions, for the window and for measure. The password is not read
  // here: MqttPasswordFile names where it comes from.
  std::optional<MqttSettings> mqtt;
  std::string mqttPasswordFile;

  // measure's --influx URL and its companions. The password or token is not read here.
  std::optional<InfluxSettings> influx;
  std::string influxPasswordFile;
  std::string influxTokenFile;
  // measure --prometheus-textfile FILE: the probes' metrics for node_exporter's textfile
  // collector, written anew after each sample; empty: none
  std::string prometheusTextfile;
  // measure --http [ADDR:]PORT: where the metrics are served (/metrics, /api/v1/latest)
  std::optional<ListenAddress> http;

  std::vector<std::string> fitPoints;      // vintrel fit TEMP:CHARGE_US ...
  std::string fitFrom;                     // vintrel fit --from FILE
  ModelKind fitModel = ModelKind::kRatio;  // vintrel fit --model

  // vintrel chart FILE [--span 10m|1h|1d|all] [--probe NAME]... [--png OUT.png [--size WxH]]
  std::string chartFile;
  std::string chartSpan = "1h";
  std::string chartPicture;  // empty: the window, following the file
  int chartWidth = 800;
  int chartHeight = 450;
  std::vector<std::string> chartProbes;  // --probe, in the order given; empty: every probe

  std::string probesFile;  // vintrel probes FILE: the probes file whose devices are listed

  bool help = false;     // print helpText and exit
  bool version = false;  // print the version and exit
  std::string helpText;  // the help of the command that was named
  std::string error;     // empty when the line is good; otherwise what the user is told
  std::string tryHelp;   // "vintrel --help" or "vintrel measure --help", for the hint after it
  bool settingsError = false;  // the error is the settings file's, not the command line's
};

// Window options: --com1 DEVICE, --com2 DEVICE, --record FILE (also --com1=DEVICE ...), --chart,
// --reconnect, --help, --version.
// `vintrel measure --port DEVICE [--model ratio|beta|steinhart-hart] [--a A] [--b B]
// [--c C] [--unit C|F|K] [--every SECONDS] [--count N] [--format csv|json|influx] [--output FILE]
// [--summary] [--realtime] [--filter FILTER ...]` (beta needs --a and --b, steinhart-hart also
// --c, and --c is for steinhart-hart only; --filter once for each filter, in the order they apply,
// filter/Filter.h); `vintrel fit TEMP:CHARGE_US ... [--from FILE] [--model
// ratio|beta|steinhart-hart]`; `vintrel chart FILE [--span 10m|1h|1d|all] [--probe NAME]...
// [--png OUT.png [--size WxH]]`; `vintrel probes FILE`. A DEVICE is a path, "sim", "sim:TEMP",
// "sim:INPUT=TEMP,..." or either of those with flags (SimulatedProbe.h); numbers are written with
// "." in every locale. Both the window and measure take --mqtt URL
// [--mqtt-cafile FILE] [--mqtt-password-file FILE] [--discovery-prefix PREFIX]
// [--ha-status-topic TOPIC] [--no-discovery]; measure also --influx URL [--influx-cafile FILE]
// [--influx-password-file FILE] [--influx-token-file FILE]. A
// value must not begin with "-", since that is an option in the value's place; the last of an
// option given twice wins, but for --filter, which adds a filter each time.
CommandLine ParseCommandLine(const std::vector<std::string>& arguments);

// The command line with the settings file at `settingsPath` (see SettingsFile.h) under it: for
// the window, each setting is read as its option, given before the command line's own, so that
// those win. A bad setting is an error naming the file and the line. The subcommands, and an
// empty path, read no settings.
CommandLine ParseCommandLineWithSettings(const std::vector<std::string>& arguments,
                                         const std::string& settingsPath);

// The program's own arguments (argv after the name) with the user's settings file, where
// $XDG_CONFIG_HOME or $HOME put it.
CommandLine ParseProgramCommandLine(int argc, char** argv);

// The help of the window's command line (what `vintrel --help` prints).
std::string UsageText();
