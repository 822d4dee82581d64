// The server of `vintrel measure --http`: its address read from the command line, its paths and
// methods over a real client on 127.0.0.1, its text read by promtool; the real program with
// clients that connect and say nothing, and the real Prometheus (Debian's) scraping it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "http/ListenAddress.h"
#include "http/MetricsServer.h"
#include "http/ServerModule.h"
#include "metrics/ProbeMetrics.h"
#include "page/LivePage.h"
#include "tests/NameTable.h"
#include "tests/PromtoolCheck.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/BuiltHttpModule.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/PrometheusFixture.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// ---- The address ----

struct AddressRow {
  const char* name;
  const char* text;
  const char* host;  // nullptr: refused
  int port;
  const char* error;
};

class Addresses : public ::testing::TestWithParam<AddressRow> {};

// Every refusal ends in the forms to write.
constexpr char kForms[] = "; write PORT, IPV4:PORT or [IPV6]:PORT, such as 9101 or 0.0.0.0:9101";

TEST_P(Addresses, AreReadOrRefusedWithTheReason) {
  const AddressRow& row = GetParam();
  const Result<ListenAddress> address = ParseListenAddress(row.text);
  if (row.host == nullptr) {
    ASSERT_FALSE(address.Ok()) << row.text;
    EXPECT_EQ(address.Message(), std::string(row.error) + kForms);
    return;
  }
  ASSERT_TRUE(address.Ok()) << address.Message();
  EXPECT_EQ(address->host, row.host);
  EXPECT_EQ(address->port, row.port);
}

INSTANTIATE_TEST_SUITE_P(
    Http, Addresses,
    ::testing::Values(
        AddressRow{"APortAloneIsOnTheLoopback", "9101", "127.0.0.1", 9101, ""},
        AddressRow{"EveryAddressWhenNamed", "0.0.0.0:9101", "0.0.0.0", 9101, ""},
        AddressRow{"AnInterfacesAddress", "192.168.1.20:80", "192.168.1.20", 80, ""},
        AddressRow{"IPv6InBrackets", "[::1]:65535", "::1", 65535, ""},
        AddressRow{"PortZero", "0", nullptr, 0, "'0' is not a port (a number from 1 to 65535)"},
        AddressRow{"PortTooLarge", "127.0.0.1:65536", nullptr, 0,
                   "'65536' is not a port (a number from 1 to 65535)"},
        AddressRow{"NoPort", "127.0.0.1:", nullptr, 0,
                   "'' is not a port (a number from 1 to 65535)"},
        AddressRow{"NotANumber", "http", nullptr, 0,
                   "'http' is not a port (a number from 1 to 65535)"},
        AddressRow{"AHostName", "localhost:9101", nullptr, 0,
                   "'localhost' is not an IPv4 address (four numbers from 0 to 255)"},
        AddressRow{"AnOctetTooLarge", "127.0.0.256:9101", nullptr, 0,
                   "'127.0.0.256' is not an IPv4 address (four numbers from 0 to 255)"},
        AddressRow{"ThreeOctets", "127.0.1:9101", nullptr, 0,
                   "'127.0.1' is not an IPv4 address (four numbers from 0 to 255)"},
        AddressRow{"IPv6WithoutBrackets", "::1:9101", nullptr, 0,
                   "'::1' is not an IPv4 address (four numbers from 0 to 255)"},
        AddressRow{"IPv6WithoutItsPort", "[::1]", nullptr, 0,
                   "'[::1]' is not an address and a port"},
        AddressRow{"NotIPv6InBrackets", "[host]:9101", nullptr, 0,
                   "'host' is not an IPv6 address"}),
    [](const auto& row) { return std::string(row.param.name); });

// ---- The server in this process ----

// A server on a free port of 127.0.0.1 and a client of it.
class Served : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    ListenAddress address;
    address.port = port_;
    Result<std::unique_ptr<MetricsServer>> started =
        MetricsServer::Start(BuiltHttpServerModule(), address, {1.0, {}}, {}, "9.8.7");
    ASSERT_TRUE(started.Ok()) << started.Message();
    server = std::move(*started);
    client = std::make_unique<httplib::Client>("127.0.0.1", port_);
    client->set_connection_timeout(5, 0);
    client->set_read_timeout(5, 0);
  }

  int port_ = 0;
  std::unique_ptr<MetricsServer> server;
  std::unique_ptr<httplib::Client> client;
};

TEST_F(Served, MetricsAreTheProbesTextWhichPromtoolReads) {
  const std::int64_t now = NowMilliseconds();
  server->Counted("/dev/ttyUSB0", "greenhouse", CycleResult::kShown);
  server->Take({now, "/dev/ttyUSB0", 95831.25, 21.0003, 6.1, "greenhouse"});
  server->Counted("/dev/ttyUSB0", "cellar", CycleResult::kLate);
  const httplib::Result got = client->Get("/metrics");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "text/plain; version=0.0.4");
  for (const char* line :
       {"\nvintrel_temperature_celsius{probe=\"greenhouse\",device=\"/dev/ttyUSB0\"} 21.0003\n",
        "\nvintrel_cycles_total{probe=\"greenhouse\",device=\"/dev/ttyUSB0\",result=\"shown\"} 1\n",
        "\nvintrel_cycles_total{probe=\"cellar\",device=\"/dev/ttyUSB0\",result=\"late\"} 1\n",
        "\nvintrel_build_info{version=\"9.8.7\"} 1\n"}) {
    EXPECT_NE(got->body.find(line), std::string::npos) << line << "in\n" << got->body;
  }
  ExpectPromtoolReads(got->body);
}

TEST_F(Served, LatestIsEachProbesLatestSampleAsJson) {
  const std::int64_t now = NowMilliseconds();
  server->Take({now - 10, "sim", 1.0, 20.0, 1.0});
  server->Take({now, "sim", 95831.25, 21.0003, 6.1});
  const httplib::Result got = client->Get("/api/v1/latest");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->get_header_value("Content-Type"), "application/json");
  std::string expected = SampleJson({now, "sim", 95831.25, 21.0003, 6.1}, true);
  expected.pop_back();
  EXPECT_EQ(got->body, "[" + expected + ",\"stale\":false}]\n");
}

// The page is the live page's document, and its trend the samples taken, each probe apart.
TEST_F(Served, ThePageAndTheTrendItDraws) {
  const std::int64_t now = NowMilliseconds();
  server->Take({now - 1'000, "/dev/ttyUSB0", 95'831.25, 21.0003, 6.1, "greenhouse"});
  server->Take({now, "/dev/ttyUSB0", 95'830.00, 21.0010, 6.0, "greenhouse"});
  server->Take({now, "sim:5", 220'000.0, 5.0, 1.0});
  const httplib::Result page = client->Get("/");
  ASSERT_TRUE(page) << httplib::to_string(page.error());
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, LivePageHtml());
  const httplib::Result trend = client->Get("/api/v1/trend");
  ASSERT_TRUE(trend) << httplib::to_string(trend.error());
  EXPECT_EQ(trend->get_header_value("Content-Type"), "application/json");
  EXPECT_EQ(trend->body, "[{\"probe\":\"greenhouse\",\"device\":\"/dev/ttyUSB0\",\"points\":[[" +
                             std::to_string(now - 1'000) + ",21.0003],[" + std::to_string(now) +
                             ",21.0010]]},{\"device\":\"sim:5\",\"points\":[[" +
                             std::to_string(now) + ",5.0000]]}]\n");
}

// The page in a real headless Chromium (Debian's), while samples keep coming: its DOM shows each
// probe's card with the latest reading, and the reading changed while the page was open. The
// browser runs its timers on virtual time, so its polls come within a fraction of a second of
// real time; the samples come every 10 ms meanwhile.
TEST_F(Served, ThePageShowsTheReadingChangeInARealBrowser) {
  const std::string browser = "/usr/bin/chromium";
  ASSERT_EQ(access(browser.c_str(), X_OK), 0) << browser << " is not installed; run ./setup";
  std::atomic<bool> feeding{true};
  std::atomic<int> fed{0};
  std::thread feeder([this, &feeding, &fed] {
    while (feeding.load()) {
      const int k = fed.fetch_add(1);
      server->Take({NowMilliseconds() + k, "/dev/ttyUSB0", 95'000.0, 20.0 + 0.01 * (k % 500), 1.0,
                    "greenhouse"});
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  TemporaryDirectory profile;
  ChildOptions quiet;
  quiet.err = ChildOptions::Stream::kDiscard;
  const ChildOutcome run =
      RunChild(browser,
               {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--user-data-dir=" + profile.Path(), "--virtual-time-budget=9000", "--dump-dom",
                "http://127.0.0.1:" + std::to_string(port_) + "/"},
               quiet, std::chrono::seconds(60));
  feeding.store(false);
  feeder.join();
  ASSERT_EQ(run.ExitCode(), 0);
  const std::string& dom = run.out;
  std::smatch updates;
  ASSERT_TRUE(std::regex_search(dom, updates, std::regex("<body data-updates=\"([0-9]+)\"")))
      << dom.substr(0, 2000);
  EXPECT_GE(std::stoi(updates[1]), 2);
  std::smatch card;
  ASSERT_TRUE(std::regex_search(
      dom, card,
      std::regex(
          "<section class=\"probe\" data-probe=\"greenhouse\"[^>]*data-samples=\"([0-9]+)\"")))
      << dom.substr(0, 4000);
  EXPECT_GE(std::stoi(card[1]), 2);  // new readings came while it was open
  std::smatch reading;
  ASSERT_TRUE(std::regex_search(dom, reading, std::regex("class=\"reading\">([0-9.]+) °C<")))
      << dom.substr(0, 4000);
  const double shown = std::stod(reading[1]);
  EXPECT_GE(shown, 20.0);
  EXPECT_LE(shown, 25.0);
}

// A name with every character that one of the outputs escapes, as each reads it back: promtool
// takes the metrics and Debian's Prometheus scrapes them with the probe's label as it is;
// Python's json reads the latest samples and the trend with the name as it is.
TEST_F(Served, ANameIsReadBackAsItIsFromEveryOutput) {
  const std::int64_t now = NowMilliseconds();
  server->Counted("/dev/ttyUSB0", kNameToEscape, CycleResult::kShown);
  server->Take({now, "/dev/ttyUSB0", 95831.25, 21.0003, 6.1, kNameToEscape});
  const httplib::Result metrics = client->Get("/metrics");
  ASSERT_TRUE(metrics) << httplib::to_string(metrics.error());
  ExpectPromtoolReads(metrics->body);
  EXPECT_NE(metrics->body.find("vintrel_temperature_celsius{probe=\"" + LabelValue(kNameToEscape) +
                               "\",device=\"/dev/ttyUSB0\"} 21.0003\n"),
            std::string::npos)
      << metrics->body;
  const httplib::Result latest = client->Get("/api/v1/latest");
  ASSERT_TRUE(latest) << httplib::to_string(latest.error());
  EXPECT_EQ(JsonValueByPython(latest->body, "d[0]['probe']"), kNameToEscape);
  const httplib::Result trend = client->Get("/api/v1/trend");
  ASSERT_TRUE(trend) << httplib::to_string(trend.error());
  EXPECT_EQ(JsonValueByPython(trend->body, "d[0]['probe']"), kNameToEscape);

  Prometheus prometheus({port_});
  ASSERT_TRUE(prometheus.Started()) << prometheus.StartError();
  std::string answer;
  const bool scraped = WaitFor(
      [&] {
        server->Take({NowMilliseconds(), "/dev/ttyUSB0", 95831.25, 21.0003, 6.1, kNameToEscape});
        return prometheus.Query("vintrel_temperature_celsius", answer) &&
               answer.find("\"result\":[{") != std::string::npos;
      },
      std::chrono::seconds(20));
  ASSERT_TRUE(scraped) << answer << "\n" << prometheus.Err();
  EXPECT_EQ(JsonValueByPython(answer, "d['data']['result'][0]['metric']['probe']"), kNameToEscape);
  EXPECT_TRUE(prometheus.Stop());
}

struct RequestRow {
  const char* name;
  const char* method;
  const char* path;
  int status;
};

class Requests : public Served, public ::testing::WithParamInterface<RequestRow> {};

TEST_P(Requests, AreAnsweredWithTheirStatus) {
  const RequestRow& row = GetParam();
  server->Take({NowMilliseconds(), "sim", 1.0, 2.0, 3.0});
  httplib::Request request;
  request.method = row.method;
  request.path = row.path;
  if (std::string(row.method) != "GET" && std::string(row.method) != "HEAD") {
    request.body = "x=1";
    request.set_header("Content-Type", "application/x-www-form-urlencoded");
  }
  const httplib::Result got = client->send(request);
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_EQ(got->status, row.status);
  if (row.status == 405) {
    EXPECT_EQ(got->get_header_value("Allow"), "GET, HEAD");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Http, Requests,
    ::testing::Values(RequestRow{"HeadOfTheMetrics", "HEAD", "/metrics", 200},
                      RequestRow{"ThePage", "GET", "/", 200},
                      RequestRow{"TheTrend", "GET", "/api/v1/trend", 200},
                      RequestRow{"BelowThePage", "GET", "/index.html", 404},
                      RequestRow{"ASlashAfterMetrics", "GET", "/metrics/", 404},
                      RequestRow{"BelowLatest", "GET", "/api/v1/latest/sim", 404},
                      RequestRow{"AFileOfTheFolder", "GET", "/../../etc/passwd", 404},
                      RequestRow{"AnIcon", "GET", "/favicon.ico", 404},
                      RequestRow{"PostToTheMetrics", "POST", "/metrics", 405},
                      RequestRow{"PutToLatest", "PUT", "/api/v1/latest", 405},
                      RequestRow{"DeleteLatest", "DELETE", "/api/v1/latest", 405},
                      RequestRow{"PostElsewhere", "POST", "/", 405}),
    [](const auto& row) { return std::string(row.param.name); });

// A connection to 127.0.0.1:`port` that sends nothing; -1 when it could not be made.
int SilentConnection(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// The DOM of the page at `url` after a headless Chromium (Debian's) has run its script for
// `virtualMilliseconds` of virtual time.
ChildOutcome DomOfPage(const std::string& url, int virtualMilliseconds) {
  TemporaryDirectory profile;
  ChildOptions quiet;
  quiet.err = ChildOptions::Stream::kDiscard;
  return RunChild(
      "/usr/bin/chromium",
      {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
       "--user-data-dir=" + profile.Path(),
       "--virtual-time-budget=" + std::to_string(virtualMilliseconds), "--dump-dom", url},
      quiet, std::chrono::seconds(60));
}

// While vintrel cannot be reached (its latest samples answer 503 here, as a proxy before a
// stopped vintrel would), a card the trend made shows no current reading: it is greyed, with "no
// reading since".
TEST(LivePage, GreysEveryReadingWhileVintrelCannotBeReached) {
  ASSERT_EQ(access("/usr/bin/chromium", X_OK), 0) << "chromium is not installed; run ./setup";
  const std::int64_t now = NowMilliseconds();
  httplib::Server server;
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content(LivePageHtml(), "text/html; charset=utf-8");
  });
  server.Get("/api/v1/trend", [now](const httplib::Request&, httplib::Response& response) {
    response.set_content("[{\"probe\":\"cellar\",\"device\":\"/dev/ttyUSB0\",\"points\":[[" +
                             std::to_string(now) + ",21.0000]]}]",
                         "application/json");
  });
  server.Get("/api/v1/latest",
             [](const httplib::Request&, httplib::Response& response) { response.status = 503; });
  const int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread serving([&server] { server.listen_after_bind(); });
  const ChildOutcome run = DomOfPage("http://127.0.0.1:" + std::to_string(port) + "/", 1000);
  server.stop();
  serving.join();
  ASSERT_EQ(run.ExitCode(), 0);
  EXPECT_NE(run.out.find("<section class=\"probe stale\" data-probe=\"cellar\""), std::string::npos)
      << run.out.substr(0, 4000);
  EXPECT_NE(run.out.find("no reading since "), std::string::npos) << run.out.substr(0, 4000);
  EXPECT_NE(run.out.find("Cannot reach vintrel: /api/v1/latest: 503"), std::string::npos)
      << run.out.substr(0, 4000);
}

// Silent clients, more than the server once had threads: samples go on being taken, and a
// scrape is answered meanwhile.
TEST_F(Served, ClientsThatSendNothingHoldNeitherTheSamplesNorTheNextScrape) {
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(SilentConnection(port_));
    ASSERT_GE(silent.back(), 0);
  }
  for (int i = 0; i < 1000; ++i) {
    server->Take({NowMilliseconds(), "sim", 95000.0 + i, 21.0, 3.0});
  }
  const httplib::Result got = client->Get("/metrics");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  EXPECT_NE(got->body.find("vintrel_charge_seconds{probe=\"sim\",device=\"sim\"} 0.09599900\n"),
            std::string::npos)
      << got->body;
  for (const int fd : silent) {
    close(fd);
  }
}

TEST(Http, AnAddressInUseIsRefusedWithTheReason) {
  DeadPeer taken;
  ASSERT_NE(taken.Port(), 0);
  ListenAddress address;
  address.port = taken.Port();
  const Result<std::unique_ptr<MetricsServer>> started =
      MetricsServer::Start(BuiltHttpServerModule(), address, {1.0, {}}, {}, "v");
  ASSERT_FALSE(started.Ok());
  EXPECT_EQ(started.Message(),
            "--http: cannot listen on 127.0.0.1:" + std::to_string(taken.Port()) +
                " (in use by another program, or not an address of this "
                "machine); name another port or address");
}

// ---- The server's module ----

TEST(HttpServerModule, LoadsOnceAndRefusesWhatIsNotThisBuildsModule) {
  const Result<const HttpServerModule*> first =
      LoadHttpServerModule(VINTREL_HTTP_MODULE, VINTREL_VERSION);
  ASSERT_TRUE(first.Ok()) << first.Message();
  const Result<const HttpServerModule*> again =
      LoadHttpServerModule(VINTREL_HTTP_MODULE, VINTREL_VERSION);
  ASSERT_TRUE(again.Ok()) << again.Message();
  EXPECT_EQ(*first, *again);
  EXPECT_EQ(std::string((*first)->version), VINTREL_VERSION);

  const Result<const HttpServerModule*> other = LoadHttpServerModule(VINTREL_HTTP_MODULE, "0.0.1");
  ASSERT_FALSE(other.Ok());
  EXPECT_EQ(other.Message(), std::string(VINTREL_HTTP_MODULE) + " was built for another vintrel (" +
                                 VINTREL_VERSION + ", this is 0.0.1); install vintrel again");

  TemporaryDirectory directory;
  const std::string missing = directory.File("vintrel-http.so");
  const Result<const HttpServerModule*> gone = LoadHttpServerModule(missing, VINTREL_VERSION);
  ASSERT_FALSE(gone.Ok());
  EXPECT_EQ(gone.Message(), "cannot load the HTTP server module (" + missing +
                                ": cannot open shared object file: No such file or directory); "
                                "install vintrel again");

  const std::string text = directory.File("text.so");
  std::ofstream(text) << "not a shared object\n";
  const Result<const HttpServerModule*> notElf = LoadHttpServerModule(text, VINTREL_VERSION);
  ASSERT_FALSE(notElf.Ok());
  EXPECT_NE(notElf.Message().find("cannot load the HTTP server module (" + text + ": "),
            std::string::npos)
      << notElf.Message();

  // A shared object of the system's, without the module's symbol.
  const Result<const HttpServerModule*> foreign =
      LoadHttpServerModule("libm.so.6", VINTREL_VERSION);
  ASSERT_FALSE(foreign.Ok());
  EXPECT_EQ(foreign.Message(),
            "libm.so.6 is not vintrel's HTTP server module; install vintrel again");
}

// ---- The real program ----

// The program measuring a steady simulated probe every `every` s, serving at `port`, with `more`.
std::unique_ptr<ChildProcess> Measuring(int port, std::vector<std::string> more = {},
                                        const std::string& every = "0.2") {
  std::vector<std::string> arguments = {"measure",
                                        "--port",
                                        "sim:21,steady",
                                        "--every",
                                        every,
                                        "--http",
                                        "127.0.0.1:" + std::to_string(port)};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return std::make_unique<ChildProcess>(VINTREL_BINARY, arguments);
}

// Clients that connect before the first sample and say nothing, more of them than the server
// has threads: the run still writes its count and ends by itself.
TEST(TheProgram, MeasuresOnWhileClientsSayNothing) {
  const int port = FreeLoopbackPort();
  const std::unique_ptr<ChildProcess> run = Measuring(port, {"--count", "4"});
  ASSERT_TRUE(run->Started()) << run->StartError();
  ASSERT_TRUE(WaitFor([port] { return AcceptsConnections(port); }, std::chrono::seconds(10)));
  std::vector<int> silent;
  for (int i = 0; i < 8; ++i) {
    silent.push_back(SilentConnection(port));
  }
  ASSERT_TRUE(run->AwaitExit(std::chrono::seconds(30))) << run->Err();
  EXPECT_EQ(run->ExitCode(), 0) << run->Err();
  EXPECT_EQ(std::count(run->Out().begin(), run->Out().end(), '\n'), 1 + 4) << run->Out();
  for (const int fd : silent) {
    close(fd);
  }
}

TEST(TheProgram, ABadAddressExitsTwoWithTheReason) {
  const ChildOutcome run =
      RunChild(VINTREL_BINARY, {"measure", "--port", "sim", "--http", "1.2.3:4"});
  EXPECT_EQ(run.ExitCode(), 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "vintrel: --http: '1.2.3' is not an IPv4 address (four numbers from 0 to 255); write "
            "PORT, IPV4:PORT or [IPV6]:PORT, such as 9101 or 0.0.0.0:9101\nTry 'vintrel measure "
            "--help'.\n");
}

TEST(TheProgram, AnAddressThatCannotBeHadEndsTheRunBeforeItMeasures) {
  DeadPeer taken;
  const ChildOutcome run = RunChild(VINTREL_BINARY, {"measure", "--port", "sim", "--http",
                                                     "127.0.0.1:" + std::to_string(taken.Port())});
  EXPECT_EQ(run.ExitCode(), 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "vintrel: --http: cannot listen on 127.0.0.1:" + std::to_string(taken.Port()) +
                         " (in use by another program, or not an address of this machine); "
                         "name another port or address\n");
}

// The number of the first result of an instant query's `answer`, or -1.
double FirstValue(const std::string& answer) {
  std::smatch value;
  if (!std::regex_search(answer, value, std::regex(R"re("value":\[[0-9.]+,"([-0-9.e+]+)"\])re"))) {
    return -1.0;
  }
  return std::stod(value[1].str());
}

// Debian's Prometheus scrapes the running program every second, until its query gives the
// probe's temperature with the probe's and the device's labels; the target is up, without error.
// At --every 0.1 the probe's 95 ms charge and its rest make a 0.6 s cycle: its reading is in every
// scrape from the first on (not only when a sample came within three times --every), and
// vintrel_probe_up says it answers.
TEST(TheProgram, IsScrapedByTheRealPrometheus) {
  const int port = FreeLoopbackPort();
  const std::unique_ptr<ChildProcess> run = Measuring(port, {}, "0.1");
  ASSERT_TRUE(run->Started()) << run->StartError();
  ASSERT_TRUE(WaitFor([port] { return AcceptsConnections(port); }, std::chrono::seconds(10)));

  Prometheus prometheus({port});
  ASSERT_TRUE(prometheus.Started()) << prometheus.StartError();
  std::string answer;
  const bool found = WaitFor(
      [&] {
        return prometheus.Query("vintrel_temperature_celsius", answer) &&
               answer.find("\"probe\":\"sim:21,steady\"") != std::string::npos &&
               answer.find("\"device\":\"sim:21,steady\"") != std::string::npos;
      },
      std::chrono::seconds(20));
  EXPECT_TRUE(found) << answer << "\n" << prometheus.Err();
  // The value as Prometheus keeps it: about 21 °C (a loaded machine's cycles are off by a little).
  EXPECT_NEAR(FirstValue(answer), 21.0, 0.5) << answer;
  std::string targets;
  ASSERT_TRUE(prometheus.Get("/api/v1/targets", targets)) << targets;
  EXPECT_NE(targets.find("\"health\":\"up\""), std::string::npos) << targets;
  EXPECT_NE(targets.find("\"lastError\":\"\""), std::string::npos) << targets;

  // Five more scrapes: each held the reading (a loaded machine may measure a cycle again, but
  // not three in a row).
  const std::string scrapes = "count_over_time(up[5s])";
  const std::string readings = "count_over_time(vintrel_temperature_celsius[5s])";
  ASSERT_TRUE(WaitFor([&] { return prometheus.Query(scrapes, answer) && FirstValue(answer) >= 5; },
                      std::chrono::seconds(20)))
      << answer;
  std::string read;
  ASSERT_TRUE(prometheus.Query(scrapes, answer) && prometheus.Query(readings, read)) << read;
  EXPECT_EQ(FirstValue(read), FirstValue(answer)) << "scrapes " << answer << "\nreadings " << read;
  ASSERT_TRUE(prometheus.Query("vintrel_probe_up", answer)) << answer;
  EXPECT_EQ(FirstValue(answer), 1.0) << answer;

  EXPECT_TRUE(prometheus.Stop());
  run->Signal(SIGTERM);
  ASSERT_TRUE(run->AwaitExit(std::chrono::seconds(10)));
  EXPECT_EQ(run->ExitCode(), 0) << run->Err();
}

// A named probe whose input never comes on is in /metrics from the start, down since the run
// began; its neighbour's device and the probe of the file are named as the file has them.
TEST(TheProgram, AProbeThatNeverAnsweredIsDownFromTheStart) {
  TemporaryDirectory directory;
  const std::string file = directory.File("probes.conf");
  std::ofstream(file) << "[cellar]\ndevice = sim:cts=21,steady\ninput = cts\n\n"
                         "[unplugged]\ndevice = sim:cts=21,steady\ninput = dsr\n";
  const int port = FreeLoopbackPort();
  const std::int64_t before = NowMilliseconds();
  ChildProcess run(VINTREL_BINARY,
                   {"measure", "--probes", file, "--http", "127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(run.Started()) << run.StartError();
  ASSERT_TRUE(WaitFor([port] { return AcceptsConnections(port); }, std::chrono::seconds(10)));
  httplib::Client client("127.0.0.1", port);
  const httplib::Result got = client.Get("/metrics");
  ASSERT_TRUE(got) << httplib::to_string(got.error());
  for (const char* line :
       {"\nvintrel_probe_up{probe=\"unplugged\",device=\"sim:cts=21,steady\"} 0\n",
        "\nvintrel_probe_up{probe=\"cellar\",device=\"sim:cts=21,steady\"} ",
        "\nvintrel_cycles_total{probe=\"unplugged\",device=\"sim:cts=21,steady\","
        "result=\"shown\"} 0\n"}) {
    EXPECT_NE(got->body.find(line), std::string::npos) << line << "in\n" << got->body;
  }
  std::smatch since;
  ASSERT_TRUE(std::regex_search(got->body, since,
                                std::regex("\nvintrel_probe_state_since_timestamp_seconds\\{probe="
                                           "\"unplugged\",[^}]*\\} ([0-9.]+)\n")))
      << got->body;
  const double started = std::stod(since[1].str()) * 1000.0;
  EXPECT_GE(started, static_cast<double>(before) - 1.0);
  EXPECT_LE(started, static_cast<double>(NowMilliseconds()));
  ExpectPromtoolReads(got->body);
  run.Signal(SIGTERM);
  ASSERT_TRUE(run.AwaitExit(std::chrono::seconds(10)));
}

}  // namespace
