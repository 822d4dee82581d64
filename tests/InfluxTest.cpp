// The InfluxDB output: its URL, its writer's batches and queue against a scripted server, and the
// real servers, Debian's InfluxDB 1.6 and VictoriaMetrics, started on 127.0.0.1 at free ports.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "influx/InfluxSettings.h"
#include "influx/InfluxTransport.h"
#include "influx/InfluxWriter.h"
#include "record/RecordSample.h"
#include "tests/NameTable.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"
#include "testsupport/TestCertificates.h"

namespace {

using namespace std::chrono_literals;

// ---- The URL ----

struct GoodUrl {
  const char* url;
  InfluxApi api;
  bool https;
  const char* user;
  const char* writeUrl;
  const char* shown;
};

struct BadUrl {
  const char* url;
  const char* error;  // a part of the message
};

TEST(InfluxUrl, ParsesTheWriteEndpointsAndRefusesWhatCannotBeOne) {
  const GoodUrl good[] = {
      {"http://localhost:8086/write?db=home", InfluxApi::kV1, false, "",
       "http://localhost:8086/write?db=home&precision=ns",
       "InfluxDB at http://localhost:8086/write?db=home"},
      {"https://ann@db.example:8086/write?db=home&rp=week", InfluxApi::kV1, true, "ann",
       "https://db.example:8086/write?db=home&rp=week&precision=ns",
       "InfluxDB at https://db.example:8086/write?db=home&rp=week"},
      {"http://[::1]:8428/influx/write?db=x", InfluxApi::kV1, false, "",
       "http://[::1]:8428/influx/write?db=x&precision=ns",
       "InfluxDB at http://[::1]:8428/influx/write?db=x"},
      {"http://h:8086/api/v2/write?org=o&bucket=b", InfluxApi::kV2, false, "",
       "http://h:8086/api/v2/write?org=o&bucket=b&precision=ns",
       "InfluxDB at http://h:8086/api/v2/write?org=o&bucket=b"},
      {"https://cloud.example/api/v2/write?orgID=1f&bucket=b", InfluxApi::kV2, true, "",
       "https://cloud.example/api/v2/write?orgID=1f&bucket=b&precision=ns",
       "InfluxDB at https://cloud.example/api/v2/write?orgID=1f&bucket=b"},
  };
  for (const GoodUrl& row : good) {
    SCOPED_TRACE(row.url);
    const Result<InfluxSettings> parsed = ParseInfluxUrl(row.url);
    ASSERT_TRUE(parsed) << parsed.Message();
    EXPECT_EQ(parsed->api, row.api);
    EXPECT_EQ(parsed->https, row.https);
    EXPECT_EQ(parsed->user, row.user);
    EXPECT_EQ(InfluxWriteUrl(*parsed), row.writeUrl);
    EXPECT_EQ(InfluxServerText(*parsed), row.shown);
  }
  const BadUrl bad[] = {
      {"ftp://h/write?db=x", "must begin with http:// or https://"},
      {"h:8086/write?db=x", "must begin with http:// or https://"},
      {"HTTP://h/write?db=x", "must begin with http:// or https://"},
      {"http:///write?db=x", "names no host"},
      {"http://h:0/write?db=x", "port"},
      {"http://h:65536/write?db=x", "port"},
      {"http://h:80a/write?db=x", "port"},
      {"http://h:8086/write", "needs its database"},
      {"http://h:8086/write?db=", "needs its database"},
      {"http://h:8086/write?rp=x", "needs its database"},
      {"http://h:8086/query?db=x", "path must end in /write"},
      {"http://h:8086", "path must end in /write"},
      {"http://h/api/v2/write?org=o", "needs its bucket"},
      {"http://h/api/v2/write?bucket=b", "needs its organization"},
      {"http://ann:secret@h/write?db=x", "password does not belong in the URL"},
      {"http://ann:@h/write?db=x", "password does not belong in the URL"},
      {"http://@h/write?db=x", "user before \"@\" is empty"},
      {"http://h/write?db=x&u=ann&p=secret", "(u=, p=)"},
      {"http://h/write?db=x&p=secret", "(u=, p=)"},
      {"http://ann@h/api/v2/write?org=o&bucket=b", "takes a token, not a user"},
      {"http://h/write?db=x&precision=s", "must not set precision="},
      {"http://h/write?db=x#top", "fragment"},
      {"http://h/write?db=a b", "space or control character"},
      {"http://h/write?db=a\nb", "space or control character"},
  };
  for (const BadUrl& row : bad) {
    SCOPED_TRACE(row.url);
    const Result<InfluxSettings> parsed = ParseInfluxUrl(row.url);
    ASSERT_FALSE(parsed);
    EXPECT_NE(parsed.Message().find(row.error), std::string::npos) << parsed.Message();
    EXPECT_EQ(parsed.Message().find("secret"), std::string::npos) << parsed.Message();
  }
}

TEST(InfluxUrl, CredentialsAreTakenOutOfEveryUrlInAText) {
  const std::pair<const char*, const char*> cases[] = {
      {"Failed to connect to http://ann:secret@h:8086/write?db=x",
       "Failed to connect to http://h:8086/write?db=x"},
      {"https://ann@h/write and http://bob:pw@k/ also", "https://h/write and http://k/ also"},
      {"no url here, ann@example", "no url here, ann@example"},
      {"http://h/write?db=x&note=a@b", "http://h/write?db=x&note=a@b"},
      {"", ""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(WithoutUrlCredentials(text), expected) << text;
  }
}

TEST(InfluxAnswer, MessageIsTheServersErrorPrintable) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"database not found: \"x\""})", "database not found: \"x\""},
      {R"({"code":"invalid","message":"unable to parse 'vintrel x'"})",
       "unable to parse 'vintrel x'"},
      {"plain text\n", "plain text"},
      {"bell\x07 here", "bell\\x07 here"},
      {"", ""},
  };
  for (const auto& [body, expected] : cases) {
    EXPECT_EQ(InfluxAnswerMessage(body), expected) << body;
  }
  EXPECT_LT(InfluxAnswerMessage(std::string(10'000, 'x')).size(), 400u);
}

// ---- The writer against a scripted server ----

// A server in the transport's place: it answers each post with the next scripted answer (then
// with `otherwise`), keeps every body it was sent and which were accepted. A post can be held
// until the writer gives up, as a server that never answers.
class ScriptedServer final : public InfluxTransport {
 public:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<InfluxAnswer> script;
    InfluxAnswer otherwise{InfluxAnswer::Kind::kAccepted, 204, ""};
    bool hang = false;
    std::vector<std::string> posted;
    std::string accepted;  // the lines of the accepted posts, in order
  };
  explicit ScriptedServer(std::shared_ptr<State> state) : state_(std::move(state)) {}

  InfluxAnswer Post(const std::string& lines, const std::function<bool()>& giveUp) override {
    std::unique_lock lock(state_->mutex);
    state_->posted.push_back(lines);
    state_->changed.notify_all();
    while (state_->hang) {
      lock.unlock();
      if (giveUp()) {
        return {InfluxAnswer::Kind::kUnreachable, 0, "given up at the stop"};
      }
      std::this_thread::sleep_for(2ms);
      lock.lock();
    }
    InfluxAnswer answer = state_->otherwise;
    if (!state_->script.empty()) {
      answer = state_->script.front();
      state_->script.pop_front();
    }
    if (answer.kind == InfluxAnswer::Kind::kAccepted) {
      state_->accepted += lines;
    }
    return answer;
  }

 private:
  std::shared_ptr<State> state_;
};

RecordSample Sample(int i) {
  return RecordSample(1'797'405'841'000 + i, "sim", 90'000.0 + i, 20.0 + i, 5.0,
                      "p" + std::to_string(i));
}

std::string LinesOf(int from, int to) {
  std::string lines;
  for (int i = from; i <= to; ++i) {
    lines += FormatSample(Sample(i), RecordFormat::kInflux);
  }
  return lines;
}

InfluxWriterConfig FastConfig() {
  InfluxWriterConfig config;
  config.serverText = "InfluxDB at test";
  config.batchAge = 1h;  // a test that wants the age says so
  config.firstRetry = 2ms;
  config.lastRetry = 8ms;
  config.stopGrace = 2s;
  return config;
}

std::size_t CountOf(const std::vector<SinkReport>& reports, const std::string& part) {
  std::size_t count = 0;
  for (const SinkReport& report : reports) {
    count += report.text.find(part) != std::string::npos ? 1 : 0;
  }
  return count;
}

struct WriterFixture {
  explicit WriterFixture(InfluxWriterConfig config)
      : state(std::make_shared<ScriptedServer::State>()),
        writer(std::move(config), std::make_unique<ScriptedServer>(state)) {}

  bool AwaitAccepted(const std::string& lines) {
    return WaitFor([this, &lines] {
      std::lock_guard lock(state->mutex);
      return state->accepted == lines;
    });
  }
  std::vector<SinkReport> Reports() {
    std::vector<SinkReport> more = writer.TakeReports();
    reports.insert(reports.end(), more.begin(), more.end());
    return reports;
  }

  std::shared_ptr<ScriptedServer::State> state;
  InfluxWriter writer;
  std::vector<SinkReport> reports;
};

TEST(InfluxWriter, AFullBatchGoesAtOnceAndTheRestAtTheStop) {
  InfluxWriterConfig config = FastConfig();
  config.batchLines = 3;
  WriterFixture fixture(config);
  for (int i = 1; i <= 7; ++i) {
    fixture.writer.Take(Sample(i));
  }
  ASSERT_TRUE(fixture.AwaitAccepted(LinesOf(1, 6)));
  EXPECT_EQ(fixture.writer.Snapshot().waiting, 1u);
  fixture.writer.Stop();
  std::lock_guard lock(fixture.state->mutex);
  EXPECT_EQ(fixture.state->posted,
            (std::vector<std::string>{LinesOf(1, 3), LinesOf(4, 6), LinesOf(7, 7)}));
  EXPECT_EQ(fixture.writer.Snapshot().undelivered, 0u);
  EXPECT_TRUE(fixture.Reports().empty());
}

TEST(InfluxWriter, ABatchGoesOnceItsOldestLineHasWaitedItsAge) {
  InfluxWriterConfig config = FastConfig();
  config.batchAge = 20ms;
  WriterFixture fixture(config);
  std::this_thread::sleep_for(10ms);  // the thread waits for a first line
  fixture.writer.Take(Sample(1));
  fixture.writer.Take(Sample(2));
  ASSERT_TRUE(fixture.AwaitAccepted(LinesOf(1, 2)));
  EXPECT_EQ(fixture.writer.Snapshot().delivered, 2u);
}

// The server is away, or there and unable, for a few posts: the lines wait and then go in order,
// each once, and each change is said once.
TEST(InfluxWriter, LinesWaitWhileTheServerIsAwayAndFollowInOrderOnce) {
  const InfluxAnswer failures[] = {
      {InfluxAnswer::Kind::kUnreachable, 0, "Connection refused"},
      {InfluxAnswer::Kind::kUnavailable, 503, "overloaded"},
      {InfluxAnswer::Kind::kUnavailable, 429, "too many requests"},
  };
  for (const InfluxAnswer& failure : failures) {
    SCOPED_TRACE(failure.message);
    InfluxWriterConfig config = FastConfig();
    config.batchLines = 2;
    WriterFixture fixture(config);
    {
      std::lock_guard lock(fixture.state->mutex);
      fixture.state->script.assign(4, failure);
    }
    for (int i = 1; i <= 5; ++i) {
      fixture.writer.Take(Sample(i));
    }
    ASSERT_TRUE(fixture.AwaitAccepted(LinesOf(1, 4)));
    fixture.writer.Stop();
    std::lock_guard lock(fixture.state->mutex);
    EXPECT_EQ(fixture.state->accepted, LinesOf(1, 5));
    const std::vector<SinkReport> reports = fixture.Reports();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_TRUE(reports[0].failure);
    EXPECT_NE(reports[0].text.find("cannot reach InfluxDB at test"), std::string::npos);
    EXPECT_NE(reports[0].text.find(failure.message), std::string::npos) << reports[0].text;
    EXPECT_FALSE(reports[1].failure);
    EXPECT_NE(reports[1].text.find("reached InfluxDB at test again"), std::string::npos)
        << reports[1].text;
    EXPECT_EQ(fixture.writer.Snapshot().delivered, 5u);
  }
}

TEST(InfluxWriter, ARefusedBatchIsDroppedCountedAndSaidOnce) {
  InfluxWriterConfig config = FastConfig();
  config.batchLines = 1;
  WriterFixture fixture(config);
  {
    std::lock_guard lock(fixture.state->mutex);
    fixture.state->script.assign(
        2, {InfluxAnswer::Kind::kRefused, 400, "unable to parse 'vintrel x': bad field"});
  }
  for (int i = 1; i <= 3; ++i) {
    fixture.writer.Take(Sample(i));
  }
  ASSERT_TRUE(fixture.AwaitAccepted(LinesOf(3, 3)));
  fixture.writer.Stop();
  {
    std::lock_guard lock(fixture.state->mutex);
    EXPECT_EQ(fixture.state->posted,
              (std::vector<std::string>{LinesOf(1, 1), LinesOf(2, 2), LinesOf(3, 3)}));
  }
  const InfluxWriter::Counts counts = fixture.writer.Snapshot();
  EXPECT_EQ(counts.refused, 2u);
  EXPECT_EQ(counts.delivered, 1u);
  const std::vector<SinkReport> reports = fixture.Reports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].text,
            "InfluxDB: InfluxDB at test refused 1 reading (HTTP 400: unable to parse 'vintrel x': "
            "bad field); they are dropped, and so are the next it refuses");
  EXPECT_TRUE(reports[0].failure);
  EXPECT_EQ(reports[1].text,
            "InfluxDB: InfluxDB at test takes the readings again; 2 readings were refused and "
            "dropped");
}

TEST(InfluxWriter, BeyondItsBoundTheOldestAreDroppedCountedAndSaidOnce) {
  InfluxWriterConfig config = FastConfig();
  config.batchLines = 100;
  config.backlogLimit = 3;
  WriterFixture fixture(config);
  for (int i = 1; i <= 6; ++i) {
    fixture.writer.Take(Sample(i));
  }
  EXPECT_EQ(fixture.writer.Snapshot().dropped, 3u);
  EXPECT_EQ(fixture.writer.Snapshot().waiting, 3u);
  fixture.writer.Stop();
  std::lock_guard lock(fixture.state->mutex);
  EXPECT_EQ(fixture.state->accepted, LinesOf(4, 6));
  const std::vector<SinkReport> reports = fixture.Reports();
  EXPECT_EQ(CountOf(reports, "more than 3 readings wait for InfluxDB at test"), 1u);
}

TEST(InfluxWriter, StopSaysWhatCouldNotBeDelivered) {
  struct Case {
    const char* name;
    bool hang;  // a server that never answers, else one that cannot be reached
  };
  for (const Case& row : {Case{"unreachable", false}, Case{"never answers", true}}) {
    SCOPED_TRACE(row.name);
    InfluxWriterConfig config = FastConfig();
    config.batchLines = 1;
    config.stopGrace = 50ms;
    WriterFixture fixture(config);
    {
      std::lock_guard lock(fixture.state->mutex);
      fixture.state->otherwise = {InfluxAnswer::Kind::kUnreachable, 0, "Connection refused"};
      fixture.state->hang = row.hang;
    }
    // The first line is posted alone; while that post waits, Take goes on.
    fixture.writer.Take(Sample(1));
    ASSERT_TRUE(WaitFor([&fixture] {
      std::lock_guard lock(fixture.state->mutex);
      return !fixture.state->posted.empty();
    }));
    fixture.writer.Take(Sample(2));
    fixture.writer.Take(Sample(3));
    fixture.writer.Stop();
    fixture.writer.Take(Sample(4));  // after the stop: nothing
    EXPECT_EQ(fixture.writer.Snapshot().undelivered, 3u);
    const std::vector<SinkReport> reports = fixture.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().text, "InfluxDB: 3 readings were not delivered to InfluxDB at test");
    EXPECT_TRUE(reports.back().failure);
  }
}

// ---- libcurl's transport ----

// The transport of libcurl.so.4, which the test program links itself; a load that fails throws,
// which fails the test with its message.
std::unique_ptr<InfluxTransport> CurlTransportOf(const InfluxSettings& settings) {
  Result<std::unique_ptr<InfluxTransport>> transport = MakeCurlTransport(settings);
  if (!transport) {
    throw std::runtime_error(transport.Message());
  }
  return std::move(*transport);
}

// A libcurl that cannot be loaded is said, not crashed on: the file that is not there, a library
// without libcurl's functions; what the message says is dlerror's reason in its middle.
TEST(InfluxCurl, ALibraryThatCannotBeLoadedIsSaidWithItsReason) {
  struct Row {
    const char* soname;
    const char* reason;  // "" when it loads
  };
  const Row rows[] = {
      {"libcurl.so.4", ""},
      {"libvintrel-absent.so.4", "libvintrel-absent.so.4: cannot open shared object file"},
      {"libc.so.6", "undefined symbol: curl_global_init"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.soname);
    const Result<> loaded = LoadCurl(row.soname);
    if (std::string(row.reason).empty()) {
      EXPECT_TRUE(loaded) << loaded.Message();
      continue;
    }
    ASSERT_FALSE(loaded);
    const std::string& message = loaded.Message();
    EXPECT_EQ(message.rfind("cannot load libcurl (", 0), 0u) << message;
    EXPECT_NE(message.find(row.reason), std::string::npos) << message;
    const std::string advice = "); install libcurl4";
    ASSERT_GE(message.size(), advice.size());
    EXPECT_EQ(message.substr(message.size() - advice.size()), advice) << message;
  }
}

TEST(InfluxCurl, AServerThatIsNotThereIsUnreachableAndTheSecretsAreNotSaid) {
  const int port = FreeLoopbackPort();
  for (const std::string& url :
       {"http://ann@127.0.0.1:" + std::to_string(port) + "/write?db=x",
        "http://127.0.0.1:" + std::to_string(port) + "/api/v2/write?org=o&bucket=b"}) {
    Result<InfluxSettings> settings = ParseInfluxUrl(url);
    ASSERT_TRUE(settings) << settings.Message();
    settings->password = "pw-s3cret";
    settings->token = "tok-s3cret";
    const InfluxAnswer answer = CurlTransportOf(*settings)->Post("x f=1 1\n", [] { return false; });
    EXPECT_EQ(answer.kind, InfluxAnswer::Kind::kUnreachable);
    EXPECT_FALSE(answer.message.empty());
    EXPECT_EQ(answer.message.find("s3cret"), std::string::npos) << answer.message;
  }
}

// A listener that takes one request, keeps it as it came and answers 204, as InfluxDB does.
class OneRequest {
 public:
  OneRequest() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd_, 1) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
    thread_ = std::thread([this] {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) {
        return;
      }
      timeval wait{5, 0};
      setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
      char buffer[4096];
      // The headers, then as many bytes as Content-Length says.
      for (;;) {
        const std::size_t end = request_.find("\r\n\r\n");
        if (end != std::string::npos) {
          const std::size_t at = request_.find("Content-Length: ");
          const std::size_t body =
              at == std::string::npos ? 0 : std::stoul(request_.substr(at + 16));
          if (request_.size() >= end + 4 + body) {
            break;
          }
        }
        const ssize_t got = recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) {
          break;
        }
        request_.append(buffer, static_cast<std::size_t>(got));
      }
      const char answer[] = "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n";
      [[maybe_unused]] const ssize_t sent = send(client, answer, sizeof answer - 1, MSG_NOSIGNAL);
      close(client);
    });
  }
  ~OneRequest() {
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) {
      thread_.join();
    }
    close(fd_);
  }
  OneRequest(const OneRequest&) = delete;
  OneRequest& operator=(const OneRequest&) = delete;

  int Port() const { return port_; }
  std::string Request() {  // once the answer is sent
    thread_.join();
    return request_;
  }

 private:
  int fd_;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// What goes on the wire: the write URL with its precision, the lines, and the credentials as
// each API takes them (2.x's token as InfluxDB's own header, which VictoriaMetrics ignores).
TEST(InfluxCurl, PostsTheLinesWithThePrecisionAndTheCredentialsOfEachApi) {
  struct Case {
    std::string path;
    const char* user;
    const char* header;  // the header the request must hold
  };
  const Case cases[] = {
      {"/write?db=home", "", "Content-Type: text/plain; charset=utf-8\r\n"},
      // "ann:pw-1" in base64
      {"/write?db=home", "ann", "Authorization: Basic YW5uOnB3LTE=\r\n"},
      {"/api/v2/write?org=o&bucket=b", "", "Authorization: Token tok-1\r\n"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.header);
    OneRequest server;
    ASSERT_NE(server.Port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    Result<InfluxSettings> settings = ParseInfluxUrl(
        "http://" + (std::string(row.user).empty() ? "" : std::string(row.user) + "@") + host +
        row.path);
    ASSERT_TRUE(settings) << settings.Message();
    settings->password = "pw-1";
    settings->token = "tok-1";
    const std::string lines = LinesOf(1, 2);
    const InfluxAnswer answer = CurlTransportOf(*settings)->Post(lines, [] { return false; });
    EXPECT_EQ(answer.kind, InfluxAnswer::Kind::kAccepted) << answer.message;
    EXPECT_EQ(answer.status, 204);
    const std::string request = server.Request();
    EXPECT_EQ(request.rfind("POST " + row.path + "&precision=ns HTTP/1.1\r\n", 0), 0u) << request;
    EXPECT_NE(request.find(row.header), std::string::npos) << request;
    EXPECT_EQ(request.substr(request.find("\r\n\r\n") + 4), lines);
    if (std::string(row.user).empty()) {
      EXPECT_EQ(request.find("Authorization: Basic"), std::string::npos) << request;
    }
  }
}

// A server that takes the connection and never answers: the post ends once the writer gives up.
TEST(InfluxCurl, APostToAServerThatNeverAnswersEndsWhenTheWriterGivesUp) {
  DeadPeer peer;
  ASSERT_NE(peer.Port(), 0);
  Result<InfluxSettings> settings =
      ParseInfluxUrl("http://127.0.0.1:" + std::to_string(peer.Port()) + "/write?db=x");
  ASSERT_TRUE(settings);
  const auto giveUpAt = std::chrono::steady_clock::now() + 100ms;
  const InfluxAnswer answer = CurlTransportOf(*settings)->Post(
      "x f=1 1\n", [giveUpAt] { return std::chrono::steady_clock::now() >= giveUpAt; });
  EXPECT_EQ(answer.kind, InfluxAnswer::Kind::kUnreachable);
  EXPECT_EQ(answer.message, "given up at the stop");
}

// ---- The real servers ----

struct Http {
  long status = 0;
  std::string body;
};

extern "C" std::size_t KeepBody(char* data, std::size_t size, std::size_t count, void* kept) {
  static_cast<std::string*>(kept)->append(data, size * count);
  return size * count;
}

// A GET, or a POST of `post` when it is set, bounded to a few seconds.
Http Request(const std::string& url, const std::string* post = nullptr,
             const std::string& userPassword = "") {
  Http answer;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 5L);
  if (post != nullptr) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->c_str());
  }
  if (!userPassword.empty()) {
    curl_easy_setopt(curl, CURLOPT_USERPWD, userPassword.c_str());
  }
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
  }
  curl_easy_cleanup(curl);
  return answer;
}

std::string Escaped(const std::string& text) {
  CURL* curl = curl_easy_init();
  char* escaped = curl_easy_escape(curl, text.c_str(), static_cast<int>(text.size()));
  std::string result = escaped;
  curl_free(escaped);
  curl_easy_cleanup(curl);
  return result;
}

ChildOptions Quiet() {
  ChildOptions options;
  options.out = ChildOptions::Stream::kDiscard;
  options.err = ChildOptions::Stream::kDiscard;
  return options;
}

// Debian's InfluxDB 1.6 on 127.0.0.1, with its files in a temporary folder and a database
// "vintrel"; killed when it goes.
class InfluxServer {
 public:
  InfluxServer() : port_(FreeLoopbackPort()) {
    const std::string config = directory_.File("influxdb.conf");
    std::ofstream(config) << "reporting-disabled = true\n"
                          << "bind-address = \"127.0.0.1:" << FreeLoopbackPort() << "\"\n"
                          << "[meta]\n  dir = \"" << directory_.File("meta") << "\"\n"
                          << "[data]\n  dir = \"" << directory_.File("data") << "\"\n"
                          << "  wal-dir = \"" << directory_.File("wal") << "\"\n"
                          << "  query-log-enabled = false\n"
                          << "[monitor]\n  store-enabled = false\n"
                          << "[subscriber]\n  enabled = false\n"
                          << "[continuous_queries]\n  enabled = false\n"
                          << "[http]\n  bind-address = \"127.0.0.1:" << port_ << "\"\n"
                          << "  log-enabled = false\n";
    server_ = std::make_unique<ChildProcess>("/usr/bin/influxd",
                                             std::vector<std::string>{"-config", config}, Quiet());
    ready_ =
        server_->Started() &&
        WaitFor([this] { return Request(Base() + "/ping").status == 204; }, 10s) &&
        Request(Base() + "/query?q=" + Escaped("CREATE DATABASE vintrel"), &empty_).status == 200;
  }

  bool Ready() const { return ready_; }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The points of the measurement, as InfluxDB's JSON has them, times in nanoseconds.
  std::string Points() const {
    return Request(Base() +
                   "/query?db=vintrel&epoch=ns&q=" + Escaped("SELECT * FROM vintrel ORDER BY time"))
        .body;
  }

 private:
  TemporaryDirectory directory_{"vintrel-influxdb"};
  int port_;
  std::string empty_;
  std::unique_ptr<ChildProcess> server_;
  bool ready_ = false;
};

// VictoriaMetrics on 127.0.0.1, its data in a temporary folder, started again at the same port
// by Start; killed when it goes.
class VictoriaServer {
 public:
  explicit VictoriaServer(std::vector<std::string> extra = {}, bool https = false)
      : extra_(std::move(extra)), https_(https) {}

  bool Start() {
    std::vector<std::string> arguments{"-httpListenAddr=127.0.0.1:" + std::to_string(port_),
                                       "-storageDataPath=" + directory_.File("data"),
                                       "-loggerLevel=ERROR"};
    arguments.insert(arguments.end(), extra_.begin(), extra_.end());
    server_ = std::make_unique<ChildProcess>("/usr/bin/victoria-metrics", arguments, Quiet());
    return server_->Started() && WaitFor(
                                     [this] {
                                       return https_ ? AcceptsConnections(port_)
                                                     : Request(Base() + "/health").status == 200;
                                     },
                                     10s);
  }
  void Kill() { server_.reset(); }

  std::string Base() const {
    return (https_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port_);
  }
  // Every series of the measurement as /api/v1/export writes them, once what was written is
  // searchable.
  std::string Export(const std::string& userPassword = "") const {
    Request(Base() + "/internal/force_flush", nullptr, userPassword);
    return Request(Base() + "/api/v1/export?match[]=" + Escaped("{__name__=~\"vintrel_.*\"}"),
                   nullptr, userPassword)
        .body;
  }

 private:
  TemporaryDirectory directory_{"vintrel-victoria"};
  int port_ = FreeLoopbackPort();
  std::vector<std::string> extra_;
  bool https_;
  std::unique_ptr<ChildProcess> server_;
};

std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

std::unique_ptr<InfluxWriter> RealWriter(const InfluxSettings& settings) {
  InfluxWriterConfig config;
  config.serverText = InfluxServerText(settings);
  config.firstRetry = 20ms;
  config.lastRetry = 100ms;
  return std::make_unique<InfluxWriter>(config, CurlTransportOf(settings));
}

TEST(InfluxRealServer, InfluxDb16KeepsEveryReadingWithItsTagsAndRefusesAMissingDatabase) {
  InfluxServer server;
  ASSERT_TRUE(server.Ready());
  {
    Result<InfluxSettings> settings = ParseInfluxUrl(server.Base() + "/write?db=vintrel");
    ASSERT_TRUE(settings) << settings.Message();
    std::unique_ptr<InfluxWriter> writer = RealWriter(*settings);
    writer->Take(RecordSample(1'797'405'841'123, "/dev/ttyUSB0", 95'831.25, 21.0003, 6.1, "attic"));
    writer->Take(RecordSample(1'797'405'842'123, "sim:21,steady", 95'000.5, 20.5, 6.0));
    writer->Stop();
    EXPECT_EQ(writer->Snapshot().delivered, 2u);
    EXPECT_TRUE(writer->TakeReports().empty());
  }
  const std::string points = server.Points();
  EXPECT_NE(points.find(R"([1797405841123000000,95831.25,"/dev/ttyUSB0","attic",21.0003,6.1])"),
            std::string::npos)
      << points;
  EXPECT_NE(points.find(R"([1797405842123000000,95000.5,"sim:21,steady",null,20.5,6])"),
            std::string::npos)
      << points;

  Result<InfluxSettings> missing = ParseInfluxUrl(server.Base() + "/write?db=nowhere");
  ASSERT_TRUE(missing);
  std::unique_ptr<InfluxWriter> writer = RealWriter(*missing);
  writer->Take(RecordSample(1'797'405'841'123, "sim", 1.0, 2.0, 3.0));
  writer->Stop();
  EXPECT_EQ(writer->Snapshot().refused, 1u);
  const std::vector<SinkReport> reports = writer->TakeReports();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_NE(reports[0].text.find("refused 1 reading (HTTP 404: database not found: \"nowhere\")"),
            std::string::npos)
      << reports[0].text;
}

TEST(InfluxRealServer, VintrelMeasureWritesItsReadingsToInfluxDb16) {
  InfluxServer server;
  ASSERT_TRUE(server.Ready());
  ChildProcess measure(VINTREL_BINARY,
                       {"measure", "--port", "sim:21,steady", "--count", "3", "--every", "0.2",
                        "--influx", server.Base() + "/write?db=vintrel"});
  ASSERT_TRUE(measure.AwaitExit(30s)) << measure.Err();
  EXPECT_EQ(ExitCode(measure.WaitStatus()), 0) << measure.Err();
  EXPECT_EQ(measure.Err().find("InfluxDB"), std::string::npos) << measure.Err();
  const std::string points = server.Points();
  EXPECT_EQ(Occurrences(points, R"("sim:21,steady")"), 3u) << points;
  EXPECT_NE(
      points.find(R"("columns":["time","charge_us","device","temperature_c","uncertainty_us"])"),
      std::string::npos)
      << points;
}

// VictoriaMetrics takes both APIs; it names a series by the measurement and the field, with the
// tags and the database (1.x) as labels.
TEST(InfluxRealServer, VictoriaMetricsTakesBothApisAndReadingsWaitWhileItIsAway) {
  VictoriaServer server;
  ASSERT_TRUE(server.Start());
  Result<InfluxSettings> v1 = ParseInfluxUrl(server.Base() + "/write?db=home");
  Result<InfluxSettings> v2 = ParseInfluxUrl(server.Base() + "/api/v2/write?org=o&bucket=b");
  ASSERT_TRUE(v1 && v2);
  v2->token = "tok";
  {
    std::unique_ptr<InfluxWriter> one = RealWriter(*v1);
    std::unique_ptr<InfluxWriter> two = RealWriter(*v2);
    one->Take(RecordSample(1'797'405'841'000, "sim", 95'000.0, 21.5, 6.0, "attic"));
    two->Take(RecordSample(1'797'405'841'000, "sim", 95'000.0, 22.5, 6.0, "cellar"));
    one->Stop();
    two->Stop();
    EXPECT_EQ(one->Snapshot().delivered, 1u);
    EXPECT_EQ(two->Snapshot().delivered, 1u);
  }
  std::string exported = server.Export();
  EXPECT_NE(
      exported.find(
          R"("__name__":"vintrel_temperature_c","db":"home","device":"sim","probe":"attic"},"values":[21.5],"timestamps":[1797405841000])"),
      std::string::npos)
      << exported;
  EXPECT_NE(exported.find(R"("probe":"cellar"},"values":[22.5],"timestamps":[1797405841000])"),
            std::string::npos)
      << exported;

  // Away and back at the same port: what waited arrives, once and in order.
  std::unique_ptr<InfluxWriter> writer = RealWriter(*v1);
  server.Kill();
  for (int i = 0; i < 3; ++i) {
    writer->Take(
        RecordSample(1'797'405'900'000 + i * 1'000, "sim", 95'000.0, 30.0 + i, 6.0, "away"));
  }
  ASSERT_TRUE(WaitFor([&writer] { return writer->Snapshot().posts >= 2; }));
  ASSERT_TRUE(server.Start());
  ASSERT_TRUE(WaitFor([&writer] { return writer->Snapshot().delivered == 3; }, 10s));
  writer->Stop();
  const std::vector<SinkReport> reports = writer->TakeReports();
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_NE(reports[0].text.find("cannot reach InfluxDB at " + server.Base()), std::string::npos)
      << reports[0].text;
  EXPECT_NE(reports[1].text.find("reached InfluxDB at " + server.Base()), std::string::npos)
      << reports[1].text;
  exported = server.Export();
  EXPECT_NE(
      exported.find(
          R"("probe":"away"},"values":[30,31,32],"timestamps":[1797405900000,1797405901000,1797405902000])"),
      std::string::npos)
      << exported;
}

TEST(InfluxRealServer, TheUsersPasswordGoesAsBasicAuthenticationAndAWrongOneIsRefused) {
  VictoriaServer server({"-httpAuth.username=ann", "-httpAuth.password=right-s3cret"});
  ASSERT_TRUE(server.Start());
  Result<InfluxSettings> settings = ParseInfluxUrl(server.Base() + "/write?db=home");
  ASSERT_TRUE(settings);
  settings->user = "ann";
  for (const char* password : {"wrong-s3cret", "right-s3cret"}) {
    SCOPED_TRACE(password);
    settings->password = password;
    std::unique_ptr<InfluxWriter> writer = RealWriter(*settings);
    writer->Take(RecordSample(1'797'405'841'000, "sim", 95'000.0, 21.5, 6.0));
    writer->Stop();
    const std::vector<SinkReport> reports = writer->TakeReports();
    for (const SinkReport& report : reports) {
      EXPECT_EQ(report.text.find("s3cret"), std::string::npos) << report.text;
    }
    if (std::string(password) == "wrong-s3cret") {
      EXPECT_EQ(writer->Snapshot().refused, 1u);
      ASSERT_EQ(reports.size(), 1u);
      EXPECT_NE(reports[0].text.find("HTTP 401"), std::string::npos) << reports[0].text;
    } else {
      EXPECT_EQ(writer->Snapshot().delivered, 1u);
      EXPECT_TRUE(reports.empty());
    }
  }
  EXPECT_NE(server.Export("ann:right-s3cret").find(R"("values":[21.5])"), std::string::npos);
}

// A server whose certificate a CA of the test's own signed: trusted with that CA as the cafile,
// refused with the system's store, which does not hold it.
TEST(InfluxRealServer, HttpsTrustsTheNamedCaAndRefusesAnUnknownOne) {
  TemporaryDirectory folder;
  const std::string dir = folder.Path();
  ASSERT_TRUE(MakeTestCertificates(dir));
  VictoriaServer server(
      {"-tls", "-tlsCertFile=" + dir + "/server.pem", "-tlsKeyFile=" + dir + "/server.key"}, true);
  ASSERT_TRUE(server.Start());
  Result<InfluxSettings> settings = ParseInfluxUrl(server.Base() + "/write?db=home");
  ASSERT_TRUE(settings) << settings.Message();
  ASSERT_TRUE(settings->https);
  {
    std::unique_ptr<InfluxWriter> unknown = RealWriter(*settings);
    unknown->Take(RecordSample(1'797'405'841'000, "sim", 95'000.0, 21.5, 6.0));
    ASSERT_TRUE(WaitFor([&unknown] { return unknown->Snapshot().posts >= 1; }));
    unknown->Stop();
    EXPECT_EQ(unknown->Snapshot().delivered, 0u);
    const std::vector<SinkReport> reports = unknown->TakeReports();
    ASSERT_FALSE(reports.empty());
    EXPECT_NE(reports[0].text.find("certificate"), std::string::npos) << reports[0].text;
  }
  settings->caFile = dir + "/ca.pem";
  std::unique_ptr<InfluxWriter> trusted = RealWriter(*settings);
  trusted->Take(RecordSample(1'797'405'841'000, "sim", 95'000.0, 21.5, 6.0));
  trusted->Stop();
  EXPECT_EQ(trusted->Snapshot().delivered, 1u);
  EXPECT_TRUE(trusted->TakeReports().empty());
}

// The probes of a probes file share one writer: each probe's readings carry its tag.
TEST(InfluxRealServer, VintrelMeasureWritesTheNamedProbesOfAProbesFile) {
  InfluxServer server;
  ASSERT_TRUE(server.Ready());
  TemporaryDirectory directory;
  const std::string file = directory.File("probes.conf");
  std::ofstream(file) << "[cellar]\ndevice = sim:cts=5,dsr=21,steady\ninput = cts\n\n"
                      << "[living]\ndevice = sim:cts=5,dsr=21,steady\ninput = dsr\n\n"
                      << "[garden]\ndevice = sim:-10,steady\ninput = any\n";
  ChildProcess measure(VINTREL_BINARY, {"measure", "--probes", file, "--count", "2", "--every",
                                        "0.2", "--influx", server.Base() + "/write?db=vintrel"});
  ASSERT_TRUE(measure.AwaitExit(60s)) << measure.Err();
  EXPECT_EQ(ExitCode(measure.WaitStatus()), 0) << measure.Err();
  const std::string points = server.Points();
  // Each reading with its device and probe tags.
  for (const char* probe :
       {R"("sim:cts=5,dsr=21,steady","cellar",)", R"("sim:cts=5,dsr=21,steady","living",)",
        R"("sim:-10,steady","garden",)"}) {
    EXPECT_EQ(Occurrences(points, probe), 2u) << probe << " in " << points;
  }
}

// A probe's name with every character the line protocol escapes, and more: InfluxDB 1.6 takes the
// line and gives the tag back as it is (read by Python's json from its answer).
TEST(InfluxRealServer, InfluxDb16GivesBackANameAsItIs) {
  InfluxServer server;
  ASSERT_TRUE(server.Ready());
  Result<InfluxSettings> settings = ParseInfluxUrl(server.Base() + "/write?db=vintrel");
  ASSERT_TRUE(settings) << settings.Message();
  std::unique_ptr<InfluxWriter> writer = RealWriter(*settings);
  writer->Take(
      RecordSample(1'797'405'841'123, "/dev/ttyUSB0", 95'831.25, 21.0003, 6.1, kNameToEscape));
  writer->Stop();
  EXPECT_EQ(writer->Snapshot().delivered, 1u);
  EXPECT_TRUE(writer->TakeReports().empty());
  const std::string points = server.Points();
  EXPECT_EQ(JsonValueByPython(points, "d['results'][0]['series'][0]['values'][0][3]"),
            kNameToEscape)
      << points;
}

}  // namespace
