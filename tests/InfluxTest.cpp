// The InfluxDB output: its URL, its writer's batches and queue against a scripted server, and the
// real servers, Debian's InfluxDB 1.6 and VictoriaMetrics, started on 127.0.0.1 at free ports.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <iterator>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "influx/InfluxSecrets.h"
#include "influx/InfluxSettings.h"
#include "influx/InfluxTransport.h"
#include "influx/InfluxWriter.h"
#include "record/RecordSample.h"
#include "tests/NameTable.h"
#include "testsupport/BrokerFixture.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/InfluxFixture.h"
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
      // Read as the server reads them: the user and the parameters decoded, kept as given.
      {"http://ann%40corp@h/write?%64b=home", InfluxApi::kV1, false, "ann@corp",
       "http://h/write?%64b=home&precision=ns", "InfluxDB at http://h/write?%64b=home"},
      {"http://h/write?db=a%26b&rp=x+y", InfluxApi::kV1, false, "",
       "http://h/write?db=a%26b&rp=x+y&precision=ns", "InfluxDB at http://h/write?db=a%26b&rp=x+y"},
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
      {"http://h/write?db=x&u=ann&p=secret", "(u=)"},
      {"http://h/write?db=x&p=secret", "(p=)"},
      // Each credential as the server reads it: percent-escaped, in another case, behind a ";"
      // that some servers split at, or a user that decodes to one with a password.
      {"http://h/write?db=x&%70=secret", "(p=)"},
      {"http://h/write?db=x&%50=secret", "(p=)"},
      {"http://h/write?db=x&P=secret", "(p=)"},
      {"http://h/write?db=x&%75=ann", "(u=)"},
      {"http://h/api/v2/write?org=o&bucket=b&token=secret", "(token=)"},
      {"http://h/api/v2/write?org=o&bucket=b&%74oken=secret", "(token=)"},
      {"http://h/write?db=x&password=secret", "(password=)"},
      {"http://h/write?db=x;p=secret", "not \";\""},
      {"http://h/write?db=x&p%zz=secret", "without two hex digits"},
      {"http://ann%3Asecret@h/write?db=x", "password does not belong in the URL"},
      {"http://ann%3asecret@h/write?db=x", "password does not belong in the URL"},
      {"http://ann%zz@h/write?db=x", "without two hex digits"},
      {"http://h/write?db=x&%70recision=s", "must not set precision="},
      {"http://h/write?%64b=", "needs its database"},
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

// The test's own encoders, so that what the server quotes is made apart from the code that
// hides it.
std::string Base64(const std::string& bytes) {
  static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    unsigned group = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) {
      group |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    }
    if (i + 2 < bytes.size()) {
      group |= static_cast<unsigned char>(bytes[i + 2]);
    }
    out += alphabet[(group >> 18) & 63];
    out += alphabet[(group >> 12) & 63];
    out += i + 1 < bytes.size() ? alphabet[(group >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? alphabet[group & 63] : '=';
  }
  return out;
}

std::string EachEscaped(const std::string& text, const char* format) {
  std::string out;
  for (const char c : text) {
    char escaped[16];
    std::snprintf(escaped, sizeof escaped, format, static_cast<unsigned char>(c));
    out += escaped;
  }
  return out;
}

// What of a secret shows in `text`: the first piece of it of `piece` bytes found there, or "".
std::string PieceShown(const std::string& text, const std::string& secret, std::size_t piece = 5) {
  for (std::size_t at = 0; at + piece <= secret.size(); ++at) {
    if (text.find(secret.substr(at, piece)) != std::string::npos) {
      return secret.substr(at, piece);
    }
  }
  return "";
}

struct HiddenCase {
  const char* name;
  std::string text;
  std::string expected;
  bool cutShort = false;
};

void PrintTo(const HiddenCase& row, std::ostream* out) {
  *out << row.name;
}

class InfluxSecretsHidden : public testing::TestWithParam<HiddenCase> {};

// The password "pw-s3cret/x y" of the user "ann", and the token "tok-s3cret+/=".
InfluxSecrets TestSecrets() {
  InfluxSettings settings;
  settings.user = "ann";
  settings.password = "pw-s3cret/x y";
  settings.token = "tok-s3cret+/=";
  return InfluxSecrets(settings);
}

TEST_P(InfluxSecretsHidden, EveryFormOfASecretIsTakenOut) {
  const HiddenCase& row = GetParam();
  EXPECT_EQ(TestSecrets().Hidden(row.text, row.cutShort), row.expected);
}

const std::string kBasic = Base64("ann:pw-s3cret/x y");  // YW5uOnB3LXMzY3JldC94IHk=

INSTANTIATE_TEST_SUITE_P(
    Forms, InfluxSecretsHidden,
    testing::Values(
        HiddenCase{"none", "database not found: \"x\"", "database not found: \"x\""},
        HiddenCase{"raw", "got pw-s3cret/x y and tok-s3cret+/=.", "got *** and ***."},
        HiddenCase{"user and password", "user ann:pw-s3cret/x y", "user ***"},
        HiddenCase{"basic header", "Authorization: Basic " + kBasic + " refused",
                   "Authorization: Basic *** refused"},
        HiddenCase{"basic without padding", "Basic " + kBasic.substr(0, kBasic.size() - 1),
                   "Basic ***"},
        HiddenCase{"base64 of the password", "pw=" + Base64("pw-s3cret/x y"), "pw=***"},
        HiddenCase{"url-safe base64 of the token",
                   "t=" +
                       [] {
                         std::string b = Base64("tok-s3cret+/=");
                         std::replace(b.begin(), b.end(), '+', '-');
                         std::replace(b.begin(), b.end(), '/', '_');
                         return b;
                       }(),
                   "t=***"},
        HiddenCase{"the token inside a longer base64 text",
                   "request " + Base64("POST /write\r\nAuthorization: Token tok-s3cret+/=\r\n"),
                   "request ***"},
        HiddenCase{"the token one byte further in",
                   Base64("xAuthorization: Token tok-s3cret+/=\r\n") + " end", "*** end"},
        HiddenCase{"percent-escaped", "auth=Token%20tok%2Ds3cret%2b%2F%3D&x=1",
                   "auth=Token%20***&x=1"},
        HiddenCase{"each byte percent-escaped", "p=" + EachEscaped("pw-s3cret/x y", "%%%02X") + ";",
                   "p=***;"},
        HiddenCase{"plus for a space", "p=pw-s3cret%2Fx+y", "p=***"},
        HiddenCase{"json escapes",
                   R"({"error":"Token tok-s3cret+\/=","p":"\u0070w-s3cret\/x\u0020y"})",
                   R"({"error":"Token ***","p":"***"})"},
        HiddenCase{"json escapes of each byte", EachEscaped("tok-s3cret+/=", "\\u%04x"), "***"},
        HiddenCase{"html entities", "<b>tok-s3cret+/&#61;</b> pw-s3cret&#x2f;x&#32;y",
                   "<b>***</b> ***"},
        HiddenCase{"cut off at the end", "Token tok-s3c", "Token ***", true},
        HiddenCase{"an escape cut off at the end", "Token tok-s3cret%2", "Token ***", true},
        HiddenCase{"cut off, but the text is whole", "Token tok-s3c", "Token tok-s3c", false},
        HiddenCase{"empty", "", ""}));

// A secret of a byte or two is hidden as it is, but not in base64, where it would match nearly
// any text.
TEST(InfluxSecrets, AShortSecretIsHiddenAsItIsOnly) {
  InfluxSettings settings;
  settings.user = "ann";
  settings.password = "q";
  const InfluxSecrets secrets(settings);
  EXPECT_EQ(secrets.Hidden("quota q; ann:q; " + Base64("q") + " YWJj"),
            "***uota ***; ***; cQ== YWJj");
  EXPECT_EQ(InfluxSecrets().Hidden("anything"), "anything");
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
  EXPECT_EQ(fixture.writer.Undelivered(), 0u);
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
    EXPECT_NE(reports[0].text.find("the readings wait (at least an hour of them, 7200 at most)"),
              std::string::npos)
        << reports[0].text;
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
  EXPECT_EQ(fixture.writer.Undelivered(), 2u);  // refused: the server did not take them
  const std::vector<SinkReport> reports = fixture.Reports();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].text,
            "InfluxDB: InfluxDB at test refused 1 reading (HTTP 400: unable to parse 'vintrel x': "
            "bad field); they are dropped, and so are the next it refuses");
  EXPECT_TRUE(reports[0].failure);
  EXPECT_EQ(reports[1].text,
            "InfluxDB: InfluxDB at test takes the readings again; 2 readings were refused and "
            "dropped");
  EXPECT_EQ(reports[2].text,
            "InfluxDB: 2 readings were not delivered to InfluxDB at test (2 refused), so the run "
            "exits 1");
}

TEST(InfluxWriter, BeyondItsBoundTheOldestAreDroppedCountedAndSaidOnce) {
  InfluxWriterConfig config = FastConfig();
  config.batchLines = 100;
  config.backlogLimit = 3;
  config.backlogLasts = 90s;
  WriterFixture fixture(config);
  for (int i = 1; i <= 6; ++i) {
    fixture.writer.Take(Sample(i));
  }
  EXPECT_EQ(fixture.writer.Snapshot().dropped, 3u);
  EXPECT_EQ(fixture.writer.Snapshot().waiting, 3u);
  fixture.writer.Stop();
  std::lock_guard lock(fixture.state->mutex);
  EXPECT_EQ(fixture.state->accepted, LinesOf(4, 6));
  EXPECT_EQ(fixture.writer.Undelivered(), 3u);
  const std::vector<SinkReport> reports = fixture.Reports();
  EXPECT_EQ(CountOf(reports,
                    "more than 3 readings (at least 90 seconds of them) wait for "
                    "InfluxDB at test; the oldest are dropped from now on"),
            1u);
  EXPECT_EQ(CountOf(reports, "(3 dropped beyond the bound), so the run exits 1"), 1u);
}

struct BacklogCase {
  std::size_t probes;
  double cycleSeconds;
  std::size_t lines;
  std::chrono::seconds lasts;
};

void PrintTo(const BacklogCase& row, std::ostream* out) {
  *out << row.probes << " probes every " << row.cycleSeconds << " s";
}

class InfluxBacklogSize : public testing::TestWithParam<BacklogCase> {};

// An hour of every probe's readings, so that many probes do not fill it in minutes; within a
// bound of memory, and then what it lasts is said as it is.
TEST_P(InfluxBacklogSize, HoldsAnHourOfEveryProbeWithinItsBound) {
  const BacklogCase& row = GetParam();
  const InfluxBacklog backlog = InfluxBacklogFor(row.probes, row.cycleSeconds);
  EXPECT_EQ(backlog.lines, row.lines);
  EXPECT_EQ(backlog.lasts, row.lasts);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, InfluxBacklogSize,
    testing::Values(BacklogCase{1, 0.5, 7'200, 1h}, BacklogCase{0, 0.5, 7'200, 1h},
                    BacklogCase{1, 60.0, 60, 1h}, BacklogCase{32, 1.0, 115'200, 1h},
                    BacklogCase{32, 0.5, 200'000, 3'125s}, BacklogCase{500, 1.0, 200'000, 400s},
                    BacklogCase{3, 0.7, 15'429, 1h}));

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
    EXPECT_EQ(fixture.writer.Undelivered(), 3u);
    const std::vector<SinkReport> reports = fixture.Reports();
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.back().text,
              "InfluxDB: 3 readings were not delivered to InfluxDB at test (3 still waiting at "
              "the stop), so the run exits 1");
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

// A listener that takes one request, keeps it as it came and answers it: 204 as InfluxDB does,
// or what `answer` makes of the request, as a hostile or broken server would.
class OneRequest {
 public:
  using Answer = std::function<std::string(const std::string& request)>;
  explicit OneRequest(Answer answer =
                          [](const std::string&) {
                            return std::string(
                                "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n");
                          })
      : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), answer_(std::move(answer)) {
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
      const std::string reply = answer_(request_);
      for (std::size_t at = 0; at < reply.size();) {
        const ssize_t sent = send(client, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (sent <= 0) {
          break;
        }
        at += static_cast<std::size_t>(sent);
      }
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
  Answer answer_;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

// The value of the request's Authorization header, "" for none.
std::string AuthorizationOf(const std::string& request) {
  const std::string name = "Authorization: ";
  const std::size_t at = request.find(name);
  if (at == std::string::npos) {
    return "";
  }
  const std::size_t end = request.find("\r\n", at);
  return request.substr(at + name.size(), end - at - name.size());
}

struct EchoCase {
  const char* name;
  // The 401's body, made of the request and the value of its Authorization header.
  std::function<std::string(const std::string& request, const std::string& authorization)> body;
};

void PrintTo(const EchoCase& row, std::ostream* out) {
  *out << row.name;
}

class InfluxCurlEcho : public testing::TestWithParam<EchoCase> {};

// A server that quotes in its 401 what it got, in one form or another: the message the user is
// shown holds no piece of the password or the token, for either API.
TEST_P(InfluxCurlEcho, AServerThatQuotesTheCredentialsHasNoneOfThemShown) {
  const EchoCase& row = GetParam();
  const std::string password = "pw-s3cret/x y";
  const std::string token = "tok-s3cret+/=";
  for (const bool v2 : {false, true}) {
    SCOPED_TRACE(v2 ? "2.x" : "1.x");
    OneRequest server([&row](const std::string& request) {
      const std::string body = row.body(request, AuthorizationOf(request));
      return "HTTP/1.1 401 Unauthorized\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\nConnection: close\r\n\r\n" + body;
    });
    ASSERT_NE(server.Port(), 0);
    const std::string host = "127.0.0.1:" + std::to_string(server.Port());
    Result<InfluxSettings> settings =
        ParseInfluxUrl(v2 ? "http://" + host + "/api/v2/write?org=o&bucket=b"
                          : "http://ann@" + host + "/write?db=home");
    ASSERT_TRUE(settings) << settings.Message();
    settings->password = password;
    settings->token = token;
    const InfluxAnswer answer = CurlTransportOf(*settings)->Post("x f=1 1\n", [] { return false; });
    const std::string request = server.Request();
    ASSERT_FALSE(AuthorizationOf(request).empty()) << request;
    EXPECT_EQ(answer.kind, InfluxAnswer::Kind::kRefused);
    EXPECT_EQ(answer.status, 401);
    EXPECT_NE(answer.message.find("***"), std::string::npos) << answer.message;
    for (const std::string& secret : {password, token, Base64("ann:" + password)}) {
      EXPECT_EQ(PieceShown(answer.message, secret), "") << answer.message;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Echoes, InfluxCurlEcho,
    testing::Values(
        EchoCase{"the request as it came",
                 [](const std::string& request, const std::string&) { return request; }},
        EchoCase{"the header in JSON",
                 [](const std::string&, const std::string& authorization) {
                   std::string escaped;
                   for (const char c : authorization) {
                     escaped += c == '/' ? std::string("\\/") : std::string(1, c);
                   }
                   return R"({"error":"authorization failed for )" + escaped + "\"}";
                 }},
        EchoCase{"the header percent-escaped",
                 [](const std::string&, const std::string& authorization) {
                   return "denied: auth=" + EachEscaped(authorization, "%%%02x");
                 }},
        EchoCase{"the header as HTML",
                 [](const std::string&, const std::string& authorization) {
                   return "<p>" + EachEscaped(authorization, "&#%d;") + "</p>";
                 }},
        EchoCase{"the credentials decoded",
                 [](const std::string&, const std::string& authorization) {
                   if (authorization.starts_with("Token ")) {
                     return "bad token " + authorization.substr(6);
                   }
                   return std::string("bad user:password ann:pw-s3cret/x y");
                 }},
        EchoCase{"the request in base64",
                 [](const std::string& request, const std::string&) { return Base64(request); }},
        EchoCase{"the header at the cut of a long body",
                 [](const std::string&, const std::string& authorization) {
                   // The kept 64 KiB end in the middle of the secret.
                   return std::string(65'536 - 30, ' ') + R"({"error":")" + authorization + "\"}";
                 }}));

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

struct RedirectCase {
  const char* name;
  const char* answer;  // the status line and the Location header, if any
  const char* said;    // a part of what the user is told
};

void PrintTo(const RedirectCase& row, std::ostream* out) {
  *out << row.name;
}

class InfluxCurlRedirect : public testing::TestWithParam<RedirectCase> {};

// A redirect is said with its target, not followed and not retried: the URL is wrong, which the
// user must mend, not a server that is away. Its target is shown without credentials in it.
TEST_P(InfluxCurlRedirect, ARedirectIsARefusalWithItsTargetAndIsNotFollowed) {
  const RedirectCase& row = GetParam();
  OneRequest server([&row](const std::string&) {
    return std::string(row.answer) + "Content-Length: 0\r\nConnection: close\r\n\r\n";
  });
  ASSERT_NE(server.Port(), 0);
  Result<InfluxSettings> settings =
      ParseInfluxUrl("http://ann@127.0.0.1:" + std::to_string(server.Port()) + "/write?db=home");
  ASSERT_TRUE(settings);
  settings->password = "pw-s3cret";
  InfluxWriterConfig config = FastConfig();
  config.serverText = "InfluxDB at test";
  InfluxWriter writer(config, CurlTransportOf(*settings));
  writer.Take(Sample(1));
  writer.Stop();
  server.Request();
  const InfluxWriter::Counts counts = writer.Snapshot();
  EXPECT_EQ(counts.posts, 1u);
  EXPECT_EQ(counts.refused, 1u);
  const std::vector<SinkReport> reports = writer.TakeReports();
  ASSERT_FALSE(reports.empty());
  EXPECT_TRUE(reports[0].failure);
  EXPECT_NE(reports[0].text.find(row.said), std::string::npos) << reports[0].text;
  EXPECT_NE(reports[0].text.find("which is not followed"), std::string::npos) << reports[0].text;
  EXPECT_NE(reports[0].text.find("give --influx the URL to write to"), std::string::npos)
      << reports[0].text;
  for (const SinkReport& report : reports) {
    EXPECT_EQ(report.text.find("cannot reach"), std::string::npos) << report.text;
    EXPECT_EQ(report.text.find("s3cret"), std::string::npos) << report.text;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, InfluxCurlRedirect,
    testing::Values(
        RedirectCase{"307 to another host",
                     "HTTP/1.1 307 Temporary Redirect\r\n"
                     "Location: https://other.example:8086/write?db=home\r\n",
                     "HTTP 307, a redirect to https://other.example:8086/write?db=home,"},
        RedirectCase{"308 to a path of its own",
                     "HTTP/1.1 308 Permanent Redirect\r\nLocation: /influx/write?db=home\r\n",
                     "a redirect to http://127.0.0.1:"},
        RedirectCase{"301 with credentials in its target",
                     "HTTP/1.1 301 Moved Permanently\r\n"
                     "Location: http://ann:pw-s3cret@other.example/write?db=home\r\n",
                     "a redirect to http://other.example/write?db=home,"},
        RedirectCase{"302 without a target", "HTTP/1.1 302 Found\r\n",
                     "HTTP 302, a redirect without a target,"}));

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

// A stop while a post hangs (a server that took the connection and never answers) ends within
// a second: the writer's own grace, and the post cut short at its end. The bound here leaves a
// loaded machine room; the figure itself is the report's.
TEST(InfluxCurl, AStopWhileAPostHangsEndsWithinItsGrace) {
  DeadPeer peer;
  ASSERT_NE(peer.Port(), 0);
  Result<InfluxSettings> settings =
      ParseInfluxUrl("http://127.0.0.1:" + std::to_string(peer.Port()) + "/write?db=x");
  ASSERT_TRUE(settings);
  InfluxWriterConfig config;  // the program's grace
  config.serverText = "InfluxDB at test";
  config.batchLines = 1;
  ASSERT_LE(config.stopGrace, 1s);
  InfluxWriter writer(config, CurlTransportOf(*settings));
  writer.Take(Sample(1));
  ASSERT_TRUE(WaitFor([&writer] { return writer.Snapshot().posts == 1; }));
  const auto stopped = std::chrono::steady_clock::now();
  writer.Stop();
  const auto took = std::chrono::steady_clock::now() - stopped;
  EXPECT_LT(took, config.stopGrace + 250ms)
      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_EQ(writer.Snapshot().undelivered, 1u);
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

// Debian's InfluxDB 1.6 on 127.0.0.1 (testsupport/InfluxFixture.h) with a database "vintrel".
class InfluxServer {
 public:
  bool Ready() const { return ready_; }
  std::string Base() const { return fixture_.Base(); }
  // The points of the measurement, as InfluxDB's JSON has them, times in nanoseconds.
  std::string Points() {
    return fixture_.Query("vintrel", "SELECT * FROM vintrel ORDER BY time", "ns");
  }

 private:
  InfluxFixture fixture_;
  bool ready_ = fixture_.Ready() && fixture_.CreateDatabase("vintrel");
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
    server_ =
        std::make_unique<ChildProcess>("/usr/bin/victoria-metrics", arguments, QuietOptions());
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
  EXPECT_EQ(writer->Undelivered(), 1u);
  const std::vector<SinkReport> reports = writer->TakeReports();
  ASSERT_EQ(reports.size(), 2u);  // the refusal, and at the stop what was not delivered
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

// A server that cannot be reached: the bound of what waits is of the run (four probes at --every
// 0.5 keep an hour of each), and the readings it did not get end the run with exit status 1, as
// the record's unwritten ones do, which the run says.
TEST(InfluxMeasure, TheBacklogHoldsAnHourOfEveryProbeAndWhatWasNotDeliveredExits1) {
  TemporaryDirectory directory;
  const std::string file = directory.File("probes.conf");
  std::ofstream(file) << "[a]\ndevice = sim:cts=5,dsr=21,steady\ninput = cts\n\n"
                      << "[b]\ndevice = sim:cts=5,dsr=21,steady\ninput = dsr\n\n"
                      << "[c]\ndevice = sim:cts=6,dsr=22,steady\ninput = cts\n\n"
                      << "[d]\ndevice = sim:cts=6,dsr=22,steady\ninput = dsr\n";
  const int port = FreeLoopbackPort();  // nothing listens there
  ChildProcess measure(VINTREL_BINARY,
                       {"measure", "--probes", file, "--count", "1", "--every", "0.5", "--influx",
                        "http://127.0.0.1:" + std::to_string(port) + "/write?db=x"});
  ASSERT_TRUE(measure.AwaitExit(30s)) << measure.Err();
  EXPECT_EQ(ExitCode(measure.WaitStatus()), 1) << measure.Err();
  EXPECT_NE(measure.Err().find("the readings wait (at least an hour of them, 28800 at most)"),
            std::string::npos)
      << measure.Err();
  EXPECT_NE(measure.Err().find("InfluxDB: 4 readings were not delivered to InfluxDB at "
                               "http://127.0.0.1:" +
                               std::to_string(port) +
                               "/write?db=x (4 still waiting at the stop), so the run exits 1"),
            std::string::npos)
      << measure.Err();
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
      ASSERT_EQ(reports.size(), 2u);  // the refusal, and at the stop what was not delivered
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
