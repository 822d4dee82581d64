// The live page's trend memory and document, without a server.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "page/LivePage.h"
#include "page/TrendMemory.h"
#include "record/RecordSample.h"
#include "testsupport/ChildProcess.h"
#include "testsupport/TemporaryDirectory.h"

namespace {

constexpr std::int64_t kStart = 1'797'400'800'000;  // on a whole minute
constexpr std::int64_t kSecond = 1'000;

RecordSample At(std::int64_t milliseconds, double celsius, std::string probe = "cellar") {
  return {milliseconds, "/dev/ttyUSB0", 95'000.0, celsius, 1.0, std::move(probe)};
}

// The latest ten minutes stay as measured; before them one mean a minute, stamped at the
// minute's last sample; beyond a day nothing.
TEST(TrendMemory, KeepsTheLatestSamplesAndAMeanAMinuteBeforeThemForADay) {
  TrendMemory memory;
  for (std::int64_t s = 0; s < 30 * 60; ++s) {  // half an hour at a sample a second
    memory.Take(At(kStart + s * kSecond, s < 60 ? (s % 2 == 0 ? 20.0 : 21.0) : 25.0));
  }
  const std::vector<TrendMemory::Trend> trends = memory.Trends();
  ASSERT_EQ(trends.size(), 1u);
  const std::vector<TrendMemory::Point>& points = trends[0].points;
  // 20 minutes as means (minute 0 to 19), then the latest 601 samples (ten minutes and the edge).
  ASSERT_EQ(points.size(), 20u + 601u);
  EXPECT_EQ(points[0].unixMilliseconds, kStart + 59 * kSecond);
  EXPECT_DOUBLE_EQ(points[0].celsius, 20.5);  // 20 and 21 alternating
  EXPECT_DOUBLE_EQ(points[1].celsius, 25.0);
  for (std::size_t i = 1; i < points.size(); ++i) {
    EXPECT_LT(points[i - 1].unixMilliseconds, points[i].unixMilliseconds) << i;
  }
  EXPECT_EQ(points.back().unixMilliseconds, kStart + (30 * 60 - 1) * kSecond);

  // A day and more later only the latest day is kept.
  for (std::int64_t m = 0; m < 25 * 60; ++m) {
    memory.Take(At(kStart + 3'600'000 + m * 60'000, 22.0));
  }
  const std::vector<TrendMemory::Point> later = memory.Trends()[0].points;
  ASSERT_FALSE(later.empty());
  EXPECT_LE(later.back().unixMilliseconds - later.front().unixMilliseconds, kTrendKeptMilliseconds);
  EXPECT_GT(later.front().unixMilliseconds, kStart + 3'600'000);
}

// However often samples come, a probe's trend stays bounded: the raw part is at most twice a
// second for ten minutes.
TEST(TrendMemory, ABurstOfSamplesKeepsTheTrendBounded) {
  TrendMemory memory;
  for (std::int64_t i = 0; i < 20'000; ++i) {
    memory.Take(At(kStart + i * 10, 21.0));  // a hundred a second
  }
  EXPECT_LE(memory.Trends()[0].points.size(), kTrendRawLimit + 1'440);
}

TEST(TrendMemory, KeepsEachProbeApartInTheOrderOfTheirFirstSamples) {
  TrendMemory memory;
  memory.Take(At(kStart, 5.0, "cellar"));
  memory.Take(At(kStart, 21.0, "living"));
  memory.Take(At(kStart + kSecond, 5.1, "cellar"));
  memory.Take(At(kStart - kSecond, 4.0, "cellar"));  // the clock went back: left out
  RecordSample unnamed = At(kStart, 30.0, "");
  unnamed.device = "sim:30";
  memory.Take(unnamed);
  const std::vector<TrendMemory::Trend> trends = memory.Trends();
  ASSERT_EQ(trends.size(), 3u);
  EXPECT_EQ(trends[0].probe, "cellar");
  EXPECT_EQ(trends[0].points.size(), 2u);
  EXPECT_EQ(trends[1].probe, "living");
  EXPECT_EQ(trends[2].probe, "");
  EXPECT_EQ(TrendJson(trends),
            "[{\"probe\":\"cellar\",\"device\":\"/dev/ttyUSB0\",\"points\":[[1797400800000,5.0000],"
            "[1797400801000,5.1000]]},{\"probe\":\"living\",\"device\":\"/dev/ttyUSB0\",\"points\":"
            "[[1797400800000,21.0000]]},{\"device\":\"sim:30\",\"points\":[[1797400800000,"
            "30.0000]]}]");
  EXPECT_EQ(TrendJson({}), "[]");
}

// The page loads nothing from anywhere: no src, href, url() or import; the one URL in it is the
// SVG namespace, which names and fetches nothing.
TEST(LivePage, LoadsNothingFromElsewhere) {
  const std::string& page = LivePageHtml();
  EXPECT_TRUE(page.starts_with("<!doctype html>"));
  for (const char* loads : {"src=", "href=", "url(", "@import", "<link", "<iframe", "<img"}) {
    EXPECT_EQ(page.find(loads), std::string::npos) << loads;
  }
  const std::string svg = "http://www.w3.org/2000/svg";
  for (std::size_t at = page.find("http"); at != std::string::npos;
       at = page.find("http", at + 1)) {
    EXPECT_EQ(page.compare(at, svg.size(), svg), 0) << page.substr(at, 40);
  }
  // It reads the server's two paths, and puts names in as text only.
  EXPECT_NE(page.find("\"/api/v1/trend\""), std::string::npos);
  EXPECT_NE(page.find("\"/api/v1/latest\""), std::string::npos);
  EXPECT_EQ(page.find("innerHTML"), std::string::npos);
}

// The page as a real headless Chromium (Debian's) lays it out 420 px wide, a phone's, given the
// readings of probes whose names people use: `fetch` answers with the samples, and a script after
// the page's own writes onto <body> how many cards there are, how many are wider inside than
// their box (scrollWidth > clientWidth), and whether a name's markup ran. A name is text on the
// page, never markup, and the longest one wraps within its card.
TEST(LivePage, NamesStayTextAndWithinTheirCardsAt420Pixels) {
  const std::string browser = "/usr/bin/chromium";
  ASSERT_EQ(access(browser.c_str(), X_OK), 0) << browser << " is not installed; run ./setup";
  const std::vector<std::string> names = {
      std::string(kLongestProbeName, 'W'),
      "Gew\xC3\xA4"
      "chshaus S\xC3\xBC"
      "d, Nordseite am Fenster bei der T\xC3\xBC"
      "r links",
      "<img src=x onerror=\"document.body.dataset.injected=1\"> & \"quoted\" </h2>"};
  std::string latest = "[";
  for (const std::string& name : names) {
    RecordSample sample{kStart,   "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A1B2C3D4-if00-port0",
                        95'000.0, 21.5,
                        1.0,      name};
    std::string json = SampleJson(sample, true);
    json.pop_back();
    latest += (latest.size() > 1 ? "," : "") + json + ",\"stale\":false}";
  }
  latest += "]";
  const std::string answers =
      "<style>html { width: 420px; }</style><script>window.fetch = async (path) => ({ ok: true, "
      "status: 200, json: async () => "
      "(path === \"/api/v1/latest\" ? " +
      latest + " : []) });</script>\n";
  const std::string measure =
      "<script>setTimeout(() => { const cards = document.querySelectorAll(\"section.probe\"); "
      "let wide = 0; for (const c of cards) { if (c.scrollWidth > c.clientWidth) { wide += 1; } } "
      "document.body.dataset.cards = String(cards.length); "
      "document.body.dataset.wide = String(wide); "
      "document.body.dataset.width = "
      "String(document.documentElement.getBoundingClientRect().width); }, 300);"
      "</script>\n";
  std::string page = LivePageHtml();
  page.insert(page.find("<head>") + 6, "\n" + answers);
  page.insert(page.rfind("</body>"), measure);
  TemporaryDirectory directory;
  const std::string file = directory.File("page.html");
  std::ofstream(file) << page;
  ChildOptions quiet;
  quiet.err = ChildOptions::Stream::kDiscard;
  const ChildOutcome run =
      RunChild(browser,
               {"--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                "--user-data-dir=" + directory.File("profile"), "--window-size=420,900",
                "--virtual-time-budget=1000", "--dump-dom", "file://" + file},
               quiet, std::chrono::seconds(60));
  ASSERT_EQ(run.ExitCode(), 0);
  const std::string& dom = run.out;
  std::smatch body;
  ASSERT_TRUE(std::regex_search(dom, body, std::regex("<body [^>]*>"))) << dom.substr(0, 3000);
  const std::string tag = body.str();
  EXPECT_NE(tag.find("data-cards=\"3\""), std::string::npos) << tag;
  EXPECT_NE(tag.find("data-width=\"420\""), std::string::npos) << tag;
  EXPECT_NE(tag.find("data-wide=\"0\""), std::string::npos) << tag << "\n" << dom;
  EXPECT_EQ(tag.find("data-injected"), std::string::npos) << tag;
  const std::size_t cards = dom.find("<main");
  ASSERT_NE(cards, std::string::npos) << dom;
  EXPECT_EQ(dom.find("<img", cards), std::string::npos) << dom;
  EXPECT_NE(dom.find("<h2>&lt;img src=x onerror=", cards), std::string::npos) << dom;
}

}  // namespace
