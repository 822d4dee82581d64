// The HTTP server module's listening against clients that a library would never be: ones that
// trickle their header, say nothing, send headers without end, or name another host; and the
// real program stopping, and pinging its watchdog, while such clients hold its connections.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http/ServerModule.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/BuiltHttpModule.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/LoopbackPort.h"
#include "testsupport/RawHttp.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

using std::chrono::milliseconds;

// A listener in this process whose every path is answered with the path it was asked for, a
// header deadline of half a second and the name "thermo" besides its address.
class Listening : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = FreeLoopbackPort();
    ListenAddress address;
    address.port = port_;
    HttpServingLimits limits;
    limits.headerMilliseconds = 500;
    limits.hostNames = {"thermo"};
    Result<std::unique_ptr<HttpListener>> started = BuiltHttpServerModule().listenWithin(
        address,
        [](const std::string& path) {
          return HttpReply{200, "text/plain", "asked for " + path + "\n", {}};
        },
        limits);
    ASSERT_TRUE(started.Ok()) << started.Message();
    listener_ = std::move(*started);
  }

  // The status of a plain GET of /metrics on a new connection, or 0 when no whole answer came
  // within a second.
  int NewGet() const {
    RawHttpConnection client(port_);
    if (!client.Connected() || !client.Send(PlainGet(port_, "/metrics"))) {
      return 0;
    }
    const std::string answer = client.Read(milliseconds(1000), true);
    return RawHttpConnection::Status(answer) == 200 &&
                   RawHttpConnection::Body(answer) == "asked for /metrics\n"
               ? 200
               : RawHttpConnection::Status(answer);
  }

  int port_ = 0;
  std::unique_ptr<HttpListener> listener_;
};

// Eight clients, twice the threads the server once had, each sending its header a byte every
// 100 ms, so that no wait for a byte ever runs out: new requests are answered meanwhile, and
// each slow client is cut once its header's deadline has passed.
TEST_F(Listening, SlowHeadersHoldNoNewRequestAndEndAtTheirDeadline) {
  constexpr int kSlow = 8;
  std::vector<std::unique_ptr<RawHttpConnection>> slow;
  for (int i = 0; i < kSlow; ++i) {
    slow.push_back(std::make_unique<RawHttpConnection>(port_));
    ASSERT_TRUE(slow.back()->Connected());
  }
  std::atomic<int> cut{0};
  std::atomic<bool> trickling{true};
  std::thread trickler([&] {
    const std::string header = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    std::vector<bool> ended(kSlow, false);
    for (std::size_t k = 0; trickling.load() && cut.load() < kSlow; ++k) {
      for (int i = 0; i < kSlow; ++i) {
        if (!ended[static_cast<std::size_t>(i)] &&
            !slow[static_cast<std::size_t>(i)]->Send(
                std::string(1, k < header.size() ? header[k] : 'a'))) {
          ended[static_cast<std::size_t>(i)] = true;
          cut.fetch_add(1);
        }
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  });
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(NewGet(), 200) << "request " << i;
  }
  // The deadline is half a second from the accept; every one is cut well within three.
  EXPECT_TRUE(WaitFor([&] { return cut.load() == kSlow; }, milliseconds(3000)))
      << cut.load() << " of " << kSlow << " slow clients cut";
  trickling.store(false);
  trickler.join();
}

// More connections that say nothing than the server keeps (256): each new client is answered,
// the idlest connections making room for it.
TEST_F(Listening, ManyIdleConnectionsHoldNoNewRequest) {
  std::vector<std::unique_ptr<RawHttpConnection>> idle;
  for (int i = 0; i < 300; ++i) {
    idle.push_back(std::make_unique<RawHttpConnection>(port_));
    ASSERT_TRUE(idle.back()->Connected()) << i;
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(NewGet(), 200) << "request " << i;
  }
}

struct OversizedRow {
  const char* name;
  std::string header;  // sent whole, as fast as the server takes it
};

void PrintTo(const OversizedRow& row, std::ostream* out) {
  *out << row.name;
}

std::string Repeated(const std::string& piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) {
    text += piece;
  }
  return text;
}

class OversizedHeaders : public Listening, public ::testing::WithParamInterface<OversizedRow> {};

// A header beyond 16 KiB or 100 fields is answered 431 and its connection closed, whatever
// else the client goes on sending.
TEST_P(OversizedHeaders, AreAnswered431AndClosed) {
  RawHttpConnection client(port_);
  ASSERT_TRUE(client.Connected());
  static_cast<void>(client.Send(GetParam().header));  // fails once the server has closed
  const std::string answer = client.Read(milliseconds(2000));
  EXPECT_TRUE(client.Closed()) << answer.substr(0, 200);
  EXPECT_EQ(RawHttpConnection::Status(answer), 431) << answer.substr(0, 200);
  EXPECT_EQ(NewGet(), 200);
}

INSTANTIATE_TEST_SUITE_P(
    Http, OversizedHeaders,
    ::testing::Values(
        OversizedRow{"AFieldWithoutEnd", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Long: " +
                                             std::string(1 << 20, 'a')},
        OversizedRow{"ARequestLineWithoutEnd", "GET /" + std::string(1 << 20, 'a')},
        OversizedRow{"TooManyFields", "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                          Repeated("A: b\r\n", 150) + "\r\n"},
        OversizedRow{"FewerFieldsOfTooManyBytes",
                     "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                         Repeated("X-Filler: " + std::string(200, 'a') + "\r\n", 90) + "\r\n"}),
    [](const auto& row) { return std::string(row.param.name); });

struct RawRequestRow {
  const char* name;
  std::string request;  // "{port}" stands for the listener's port
  int status;
  const char* body;  // nullptr: any
};

void PrintTo(const RawRequestRow& row, std::ostream* out) {
  *out << row.name;
}

class RawRequests : public Listening, public ::testing::WithParamInterface<RawRequestRow> {};

TEST_P(RawRequests, AreAnsweredWithTheirStatus) {
  const RawRequestRow& row = GetParam();
  std::string request = row.request;
  for (std::size_t at = request.find("{port}"); at != std::string::npos;
       at = request.find("{port}")) {
    request.replace(at, 6, std::to_string(port_));
  }
  RawHttpConnection client(port_);
  ASSERT_TRUE(client.Connected());
  ASSERT_TRUE(client.Send(request));
  const std::string answer = client.Read(milliseconds(2000), true);
  EXPECT_EQ(RawHttpConnection::Status(answer), row.status) << answer;
  if (row.body != nullptr) {
    EXPECT_EQ(RawHttpConnection::Body(answer), row.body) << answer;
  }
  EXPECT_EQ(answer.find("Content-Range"), std::string::npos) << answer;
}

constexpr char kClose[] = "Connection: close\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Http, RawRequests,
    ::testing::Values(
        RawRequestRow{"HostIsTheAddress",
                      std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n") + kClose,
                      200, "asked for /metrics\n"},
        RawRequestRow{"HostIsLocalhost",
                      std::string("GET /metrics HTTP/1.1\r\nHost: LocalHost:{port}\r\n") + kClose,
                      200, "asked for /metrics\n"},
        RawRequestRow{"HostIsAGivenName",
                      std::string("GET /metrics HTTP/1.1\r\nHost: thermo\r\n") + kClose, 200,
                      "asked for /metrics\n"},
        RawRequestRow{
            "HostIsAnotherName",
            std::string("GET /metrics HTTP/1.1\r\nHost: rebound.example:{port}\r\n") + kClose, 421,
            nullptr},
        RawRequestRow{
            "HostEndsInLocalhostsName",
            std::string("GET /metrics HTTP/1.1\r\nHost: localhost.rebound.example\r\n") + kClose,
            421, nullptr},
        RawRequestRow{"HostIsAnotherAddress",
                      std::string("GET /metrics HTTP/1.1\r\nHost: 192.0.2.1:{port}\r\n") + kClose,
                      421, nullptr},
        RawRequestRow{"HostIsIPv6Loopback",
                      std::string("GET /metrics HTTP/1.1\r\nHost: [::1]:{port}\r\n") + kClose, 421,
                      nullptr},
        RawRequestRow{"NoHostInHttp11", std::string("GET /metrics HTTP/1.1\r\n") + kClose, 400,
                      nullptr},
        RawRequestRow{
            "TwoHosts",
            std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: thermo\r\n") + kClose,
            400, nullptr},
        RawRequestRow{"Http10WithoutHost", "GET /metrics HTTP/1.0\r\n\r\n", 200,
                      "asked for /metrics\n"},
        RawRequestRow{"AbsoluteForm",
                      std::string("GET http://127.0.0.1:{port}/metrics?x=1 HTTP/1.1\r\nHost: "
                                  "127.0.0.1:{port}\r\n") +
                          kClose,
                      200, "asked for /metrics\n"},
        RawRequestRow{
            "AbsoluteFormWithoutPath",
            std::string("GET HTTP://localhost:{port} HTTP/1.1\r\nHost: localhost\r\n") + kClose,
            200, "asked for /\n"},
        RawRequestRow{"AbsoluteFormOfAnotherHost",
                      std::string("GET http://rebound.example/metrics HTTP/1.1\r\nHost: "
                                  "127.0.0.1:{port}\r\n") +
                          kClose,
                      421, nullptr},
        RawRequestRow{"RangeIsIgnored",
                      std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: "
                                  "bytes=0-1,2-3,4-5,0-1,2-3\r\n") +
                          kClose,
                      200, "asked for /metrics\n"},
        RawRequestRow{"PercentEscapes",
                      std::string("GET /%6detrics HTTP/1.1\r\nHost: 127.0.0.1\r\n") + kClose, 200,
                      "asked for /metrics\n"},
        RawRequestRow{"AnEscapedNul",
                      std::string("GET /metrics%00 HTTP/1.1\r\nHost: 127.0.0.1\r\n") + kClose, 400,
                      nullptr},
        RawRequestRow{
            "AFoldedField",
            std::string("GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n folded\r\n") + kClose, 400,
            nullptr},
        RawRequestRow{"Http2", std::string("GET /metrics HTTP/2.0\r\nHost: 127.0.0.1\r\n") + kClose,
                      505, nullptr},
        RawRequestRow{"PostWithABody",
                      "POST /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 3\r\n\r\nx=1",
                      405, nullptr}),
    [](const auto& row) { return std::string(row.param.name); });

// Requests one behind the other on one kept-alive connection, some sent together: each is
// answered in turn.
TEST_F(Listening, KeptAliveRequestsAreAnsweredInTurn) {
  RawHttpConnection client(port_);
  ASSERT_TRUE(client.Connected());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(client.Send(PlainGet(port_, "/a" + std::to_string(i), true)));
    const std::string answer = client.Read(milliseconds(1000), true);
    EXPECT_EQ(RawHttpConnection::Body(answer), "asked for /a" + std::to_string(i) + "\n");
  }
  ASSERT_TRUE(client.Send(PlainGet(port_, "/b", true) + PlainGet(port_, "/c")));
  const std::string both = client.Read(milliseconds(2000));
  EXPECT_TRUE(client.Closed());
  EXPECT_NE(both.find("asked for /b\n"), std::string::npos) << both;
  EXPECT_NE(both.find("asked for /c\n"), std::string::npos) << both;
}

// ---- The real program ----

std::vector<std::string> MeasureArguments(int port, std::vector<std::string> more) {
  std::vector<std::string> arguments = {"measure", "--port", "sim:21,steady", "--http",
                                        "127.0.0.1:" + std::to_string(port)};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

// SIGTERM while a client trickles its header, a byte every 200 ms: the run ends at once (well
// before the header's deadline of three seconds), not when the clients let it.
TEST(TheProgram, StopsAtOnceWhileClientsHoldItsConnections) {
  const int port = FreeLoopbackPort();
  ChildProcess run(VINTREL_BINARY, MeasureArguments(port, {"--every", "0.2"}));
  ASSERT_TRUE(run.Started()) << run.StartError();
  // Once it measures, it has its signals' handlers.
  ASSERT_TRUE(run.AwaitOutput("\"sim:21,steady\",", milliseconds(30000))) << run.Err();
  RawHttpConnection trickling(port);
  std::atomic<bool> ended{false};
  std::thread trickler([&] {
    const std::string header = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
    for (std::size_t k = 0; !ended.load() && k < 50; ++k) {
      if (!trickling.Send(std::string(1, k < header.size() ? header[k] : 'a'))) {
        return;
      }
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  std::this_thread::sleep_for(milliseconds(500));
  ASSERT_TRUE(run.Signal(SIGTERM));
  const auto signalled = std::chrono::steady_clock::now();
  const bool exited = run.AwaitExit(std::chrono::seconds(2));
  const auto took = std::chrono::steady_clock::now() - signalled;
  ended.store(true);
  trickler.join();
  ASSERT_TRUE(exited || run.AwaitExit(std::chrono::seconds(60))) << run.Err();
  EXPECT_LT(took, std::chrono::seconds(2));
  EXPECT_EQ(run.ExitCode(), 0) << run.Err();
}

// The limit of open files as /proc/PID/limits has it: "soft hard", or "" when unread.
std::string OpenFilesLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(limits, line)) {
    if (line.rfind("Max open files", 0) == 0) {
      std::istringstream fields(line.substr(14));
      std::string soft;
      std::string hard;
      fields >> soft >> hard;
      return soft + " " + hard;
    }
  }
  return "";
}

ChildOptions WithOpenFiles(rlim_t soft, rlim_t hard) {
  ChildOptions options;
  options.inChild = [soft, hard] {
    const rlimit files{soft, hard};
    return setrlimit(RLIMIT_NOFILE, &files) == 0;
  };
  return options;
}

// A run started with the usual soft limit below the hard one raises it to the hard one.
TEST(TheProgram, RaisesItsLimitOfOpenFilesToTheHardOne) {
  const int port = FreeLoopbackPort();
  ChildProcess run(VINTREL_BINARY, MeasureArguments(port, {"--every", "0.2", "--count", "2"}),
                   WithOpenFiles(64, 4096));
  ASSERT_TRUE(run.Started()) << run.StartError();
  ASSERT_TRUE(WaitFor([port] { return AcceptsConnections(port); }, milliseconds(10000)));
  EXPECT_EQ(OpenFilesLimit(run.Pid()), "4096 4096");
  ASSERT_TRUE(run.AwaitExit(std::chrono::seconds(30)));
  EXPECT_EQ(run.ExitCode(), 0) << run.Err();
}

// A run with only 64 descriptors, and 300 clients that connect and say nothing: the server
// keeps to its share, so the textfile is still written and the watchdog still pinged through
// the run (each of them needs a descriptor of its own), and a scrape is still answered.
TEST(TheProgram, HeldConnectionsStarveNeitherTheWatchdogNorTheTextfile) {
  TemporaryDirectory directory;
  const std::string notifyPath = directory.File("notify");
  const int notify = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, notifyPath.c_str(), notifyPath.size() + 1);
  ASSERT_EQ(bind(notify, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const int port = FreeLoopbackPort();
  const std::string textfile = directory.File("vintrel.prom");
  ChildOptions options = WithOpenFiles(64, 64);
  options.setVariables = {"NOTIFY_SOCKET=" + notifyPath, "WATCHDOG_USEC=400000"};
  options.unsetVariables = {"WATCHDOG_PID"};
  ChildProcess run(
      VINTREL_BINARY,
      MeasureArguments(port, {"--every", "0.1", "--count", "4", "--prometheus-textfile", textfile}),
      options);
  ASSERT_TRUE(run.Started()) << run.StartError();
  ASSERT_TRUE(WaitFor([port] { return AcceptsConnections(port); }, milliseconds(10000)));
  std::vector<std::unique_ptr<RawHttpConnection>> held;
  for (int i = 0; i < 300; ++i) {
    held.push_back(std::make_unique<RawHttpConnection>(port));
  }
  // Pings counted from here on, once every connection is held.
  char datagram[512];
  while (recv(notify, datagram, sizeof datagram, 0) > 0) {
  }
  RawHttpConnection scraper(port);
  ASSERT_TRUE(scraper.Send(PlainGet(port, "/metrics")));
  const std::string answer = scraper.Read(milliseconds(2000), true);
  EXPECT_EQ(RawHttpConnection::Status(answer), 200) << answer.substr(0, 200);

  int pings = 0;
  while (!run.Ended() && !run.AwaitExit(milliseconds(20))) {
    ssize_t got = 0;
    while ((got = recv(notify, datagram, sizeof datagram - 1, 0)) > 0) {
      datagram[got] = '\0';
      pings += std::strstr(datagram, "WATCHDOG=1") != nullptr ? 1 : 0;
    }
  }
  close(notify);
  ASSERT_TRUE(run.Ended());
  EXPECT_EQ(run.ExitCode(), 0) << run.Err();
  EXPECT_EQ(run.Err().find("cannot"), std::string::npos) << run.Err();
  // About a ping every 100 ms through the rest of the run's seconds.
  EXPECT_GE(pings, 5) << run.Err();
  std::ifstream written(textfile);
  const std::string text((std::istreambuf_iterator<char>(written)),
                         std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("vintrel_cycles_total{probe=\"sim:21,steady\",device=\"sim:21,steady\","
                      "result=\"shown\"} 4\n"),
            std::string::npos)
      << text;
}

}  // namespace
