#include <curl/curl.h>

#include <mutex>
#include <string>
#include <utility>

#include "influx/InfluxTransport.h"
#include "rtl/PrintableText.h"

namespace {

constexpr long kConnectSeconds = 10;
constexpr long kAnswerSeconds = 30;
constexpr std::size_t kMostAnswerBytes = 64 << 10;
constexpr std::size_t kShownMessageBytes = 300;

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

extern "C" std::size_t KeepAnswer(char* data, std::size_t size, std::size_t count, void* kept) {
  std::string& body = *static_cast<std::string*>(kept);
  const std::size_t bytes = size * count;
  if (body.size() < kMostAnswerBytes) {
    body.append(data, std::min(bytes, kMostAnswerBytes - body.size()));
  }
  return bytes;
}

extern "C" int AskGiveUp(void* giveUp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return (*static_cast<const std::function<bool()>*>(giveUp))() ? 1 : 0;
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeadersDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

class CurlTransport final : public InfluxTransport {
 public:
  explicit CurlTransport(InfluxSettings settings)
      : settings_(std::move(settings)), url_(InfluxWriteUrl(settings_)) {
    InitLibrary();
  }

  InfluxAnswer Post(const std::string& lines, const std::function<bool()>& giveUp) override {
    if (!curl_) {
      curl_.reset(curl_easy_init());
      if (!curl_) {
        return {InfluxAnswer::Kind::kUnreachable, 0, "no libcurl handle could be made"};
      }
    }
    CURL* curl = curl_.get();
    curl_easy_reset(curl);
    std::unique_ptr<curl_slist, HeadersDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: text/plain; charset=utf-8"));
    if (settings_.api == InfluxApi::kV2 && !settings_.token.empty()) {
      headers.reset(curl_slist_append(headers.release(),
                                      ("Authorization: Token " + settings_.token).c_str()));
    }
    std::string body;
    char error[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, lines.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(lines.size()));
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, KeepAnswer);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AskGiveUp);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &giveUp);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, kAnswerSeconds);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!settings_.user.empty()) {
      curl_easy_setopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      curl_easy_setopt(curl, CURLOPT_USERNAME, settings_.user.c_str());
      curl_easy_setopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    if (!settings_.caFile.empty()) {
      curl_easy_setopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());
    }
    const CURLcode code = curl_easy_perform(curl);
    if (code != CURLE_OK) {
      std::string reason = error[0] != '\0' ? error : curl_easy_strerror(code);
      if (code == CURLE_ABORTED_BY_CALLBACK) {
        reason = "given up at the stop";
      }
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.')) {
        reason.pop_back();
      }
      return {InfluxAnswer::Kind::kUnreachable, 0,
              PrintableText(WithoutUrlCredentials(reason), kShownMessageBytes)};
    }
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    InfluxAnswer answer;
    answer.status = static_cast<int>(status);
    answer.message = InfluxAnswerMessage(body);
    if (status >= 200 && status < 300) {
      answer.kind = InfluxAnswer::Kind::kAccepted;
    } else if (status >= 400 && status < 500 && status != 429) {
      answer.kind = InfluxAnswer::Kind::kRefused;
    } else {
      answer.kind = InfluxAnswer::Kind::kUnavailable;
    }
    return answer;
  }

 private:
  InfluxSettings settings_;
  std::string url_;
  std::unique_ptr<CURL, CurlDeleter> curl_;
};

// The string value after `"key":` in `json`, its simple escapes read; empty when there is none.
std::string JsonString(const std::string& json, const std::string& key) {
  std::size_t at = json.find("\"" + key + "\"");
  if (at == std::string::npos) {
    return {};
  }
  at = json.find_first_not_of(" \t\r\n", at + key.size() + 2);
  if (at == std::string::npos || json[at] != ':') {
    return {};
  }
  at = json.find_first_not_of(" \t\r\n", at + 1);
  if (at == std::string::npos || json[at] != '"') {
    return {};
  }
  std::string value;
  for (std::size_t i = at + 1; i < json.size(); ++i) {
    if (json[i] == '"') {
      return value;
    }
    if (json[i] == '\\' && i + 1 < json.size()) {
      ++i;
      value += json[i] == 'n' ? ' ' : json[i] == 't' ? ' ' : json[i];
      continue;
    }
    value += json[i];
  }
  return value;
}

}  // namespace

std::string InfluxAnswerMessage(const std::string& body) {
  std::string message = JsonString(body, "error");
  if (message.empty()) {
    message = JsonString(body, "message");
  }
  if (message.empty()) {
    message = body;
  }
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return PrintableText(WithoutUrlCredentials(message), kShownMessageBytes);
}

std::unique_ptr<InfluxTransport> MakeCurlTransport(const InfluxSettings& settings) {
  return std::make_unique<CurlTransport>(settings);
}
