#include <curl/curl.h>
#include <dlfcn.h>

#include <string>
#include <utility>

#include "influx/InfluxTransport.h"
#include "rtl/PrintableText.h"

namespace {

constexpr long kConnectSeconds = 10;
constexpr long kAnswerSeconds = 30;
// How often a post asks whether to give up: a stop cuts a post short within this.
constexpr int kGiveUpPollMs = 20;
constexpr std::size_t kMostAnswerBytes = 64 << 10;
constexpr std::size_t kShownMessageBytes = 300;
constexpr char kCurlSoname[] = "libcurl.so.4";

// The functions of libcurl that the transport calls, found in the library loaded at run time;
// their types are the header's.
struct CurlFunctions {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_cleanup) easyCleanup = nullptr;
  decltype(&curl_easy_reset) easyReset = nullptr;
  decltype(&curl_easy_setopt) easySetopt = nullptr;
  decltype(&curl_easy_getinfo) easyGetinfo = nullptr;
  decltype(&curl_easy_strerror) easyStrerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_multi_init) multiInit = nullptr;
  decltype(&curl_multi_cleanup) multiCleanup = nullptr;
  decltype(&curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&curl_multi_perform) multiPerform = nullptr;
  decltype(&curl_multi_poll) multiPoll = nullptr;
  decltype(&curl_multi_info_read) multiInfoRead = nullptr;
};

Failure CannotLoad(const char* why) {
  return Failure{"cannot load libcurl (" + std::string(why != nullptr ? why : "no reason given") +
                 "); install libcurl4"};
}

// `soname` loaded with dlopen and each function found in it. A library that loaded stays
// loaded for the process, whether or not its functions were all there.
Result<CurlFunctions> LoadCurlFunctions(const char* soname) {
  void* library = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    return CannotLoad(dlerror());
  }
  CurlFunctions functions;
  const char* missing = nullptr;
  const auto find = [&]<class Function>(Function& function, const char* name) {
    if (missing != nullptr) {
      return;
    }
    dlerror();
    void* found = dlsym(library, name);
    if (found == nullptr) {
      missing = dlerror();
      if (missing == nullptr) {
        missing = name;
      }
      return;
    }
    function = reinterpret_cast<Function>(found);
  };
  find(functions.globalInit, "curl_global_init");
  find(functions.easyInit, "curl_easy_init");
  find(functions.easyCleanup, "curl_easy_cleanup");
  find(functions.easyReset, "curl_easy_reset");
  find(functions.easySetopt, "curl_easy_setopt");
  find(functions.easyGetinfo, "curl_easy_getinfo");
  find(functions.easyStrerror, "curl_easy_strerror");
  find(functions.slistAppend, "curl_slist_append");
  find(functions.slistFreeAll, "curl_slist_free_all");
  find(functions.multiInit, "curl_multi_init");
  find(functions.multiCleanup, "curl_multi_cleanup");
  find(functions.multiAddHandle, "curl_multi_add_handle");
  find(functions.multiRemoveHandle, "curl_multi_remove_handle");
  find(functions.multiPerform, "curl_multi_perform");
  find(functions.multiPoll, "curl_multi_poll");
  find(functions.multiInfoRead, "curl_multi_info_read");
  if (missing != nullptr) {
    return CannotLoad(missing);
  }
  return functions;
}

// libcurl.so.4's functions, loaded and globally initialised by the first caller, whichever
// thread it is on; every later call gives the same, a failure too.
const Result<CurlFunctions>& SystemCurl() {
  static const Result<CurlFunctions> loaded = [] {
    Result<CurlFunctions> functions = LoadCurlFunctions(kCurlSoname);
    if (functions) {
      functions->globalInit(CURL_GLOBAL_DEFAULT);
    }
    return functions;
  }();
  return loaded;
}

// The beginning of an answer's body, and whether there was more.
struct KeptBody {
  std::string text;
  bool cutShort = false;
};

extern "C" std::size_t KeepAnswer(char* data, std::size_t size, std::size_t count, void* kept) {
  KeptBody& body = *static_cast<KeptBody*>(kept);
  const std::size_t bytes = size * count;
  const std::size_t room = kMostAnswerBytes - std::min(body.text.size(), kMostAnswerBytes);
  body.text.append(data, std::min(bytes, room));
  body.cutShort = body.cutShort || bytes > room;
  return bytes;
}

struct CurlDeleter {
  const CurlFunctions* curl;
  void operator()(CURL* handle) const { curl->easyCleanup(handle); }
};
struct MultiDeleter {
  const CurlFunctions* curl;
  void operator()(CURLM* handle) const { curl->multiCleanup(handle); }
};
struct HeadersDeleter {
  const CurlFunctions* curl;
  void operator()(curl_slist* list) const { curl->slistFreeAll(list); }
};

class CurlTransport final : public InfluxTransport {
 public:
  CurlTransport(const CurlFunctions& curl, InfluxSettings settings)
      : api_(curl),
        settings_(std::move(settings)),
        secrets_(settings_),
        url_(InfluxWriteUrl(settings_)),
        curl_(nullptr, CurlDeleter{&api_}),
        multi_(nullptr, MultiDeleter{&api_}) {}

  InfluxAnswer Post(const std::string& lines, const std::function<bool()>& giveUp) override {
    if (!curl_) {
      curl_.reset(api_.easyInit());
      multi_.reset(api_.multiInit());
      if (!curl_ || !multi_) {
        curl_.reset();
        multi_.reset();
        return {InfluxAnswer::Kind::kUnreachable, 0, "no libcurl handle could be made"};
      }
    }
    CURL* curl = curl_.get();
    api_.easyReset(curl);
    std::unique_ptr<curl_slist, HeadersDeleter> headers(
        api_.slistAppend(nullptr, "Content-Type: text/plain; charset=utf-8"),
        HeadersDeleter{&api_});
    if (settings_.api == InfluxApi::kV2 && !settings_.token.empty()) {
      headers.reset(
          api_.slistAppend(headers.release(), ("Authorization: Token " + settings_.token).c_str()));
    }
    KeptBody body;
    char error[CURL_ERROR_SIZE] = {};
    api_.easySetopt(curl, CURLOPT_URL, url_.c_str());
    api_.easySetopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    api_.easySetopt(curl, CURLOPT_POST, 1L);
    api_.easySetopt(curl, CURLOPT_POSTFIELDS, lines.data());
    api_.easySetopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(lines.size()));
    api_.easySetopt(curl, CURLOPT_HTTPHEADER, headers.get());
    api_.easySetopt(curl, CURLOPT_WRITEFUNCTION, KeepAnswer);
    api_.easySetopt(curl, CURLOPT_WRITEDATA, &body);
    api_.easySetopt(curl, CURLOPT_ERRORBUFFER, error);
    api_.easySetopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectSeconds);
    api_.easySetopt(curl, CURLOPT_TIMEOUT, kAnswerSeconds);
    api_.easySetopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (!settings_.user.empty()) {
      api_.easySetopt(curl, CURLOPT_HTTPAUTH, CURLAUTH_BASIC);
      api_.easySetopt(curl, CURLOPT_USERNAME, settings_.user.c_str());
      api_.easySetopt(curl, CURLOPT_PASSWORD, settings_.password.c_str());
    }
    if (!settings_.caFile.empty()) {
      api_.easySetopt(curl, CURLOPT_CAINFO, settings_.caFile.c_str());
    }
    const CURLcode code = Perform(curl, giveUp);
    if (code != CURLE_OK) {
      std::string reason = error[0] != '\0' ? error : api_.easyStrerror(code);
      if (code == CURLE_ABORTED_BY_CALLBACK) {
        reason = "given up at the stop";
      } else if (code == CURLE_FAILED_INIT && error[0] == '\0') {
        reason = "libcurl could not run the post";
      }
      while (!reason.empty() && (reason.back() == '\n' || reason.back() == '.')) {
        reason.pop_back();
      }
      return {InfluxAnswer::Kind::kUnreachable, 0,
              PrintableText(WithoutUrlCredentials(secrets_.Hidden(reason)), kShownMessageBytes)};
    }
    long status = 0;
    api_.easyGetinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    InfluxAnswer answer;
    answer.status = static_cast<int>(status);
    answer.message = InfluxAnswerMessage(body.text, secrets_, body.cutShort);
    if (status >= 200 && status < 300) {
      answer.kind = InfluxAnswer::Kind::kAccepted;
    } else if (status >= 300 && status < 400) {
      answer.kind = InfluxAnswer::Kind::kRedirected;
      char* target = nullptr;
      answer.message.clear();
      if (api_.easyGetinfo(curl, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target != nullptr) {
        answer.message =
            PrintableText(WithoutUrlCredentials(secrets_.Hidden(target)), kShownMessageBytes);
      }
    } else if (status >= 400 && status < 500 && status != 429) {
      answer.kind = InfluxAnswer::Kind::kRefused;
    } else {
      answer.kind = InfluxAnswer::Kind::kUnavailable;
    }
    return answer;
  }

 private:
  // The post of `curl`, on the transport's multi handle so that `giveUp` is asked every
  // kGiveUpPollMs whatever the connection does; CURLE_ABORTED_BY_CALLBACK once it said true.
  CURLcode Perform(CURL* curl, const std::function<bool()>& giveUp) {
    CURLM* multi = multi_.get();
    if (api_.multiAddHandle(multi, curl) != CURLM_OK) {
      return CURLE_FAILED_INIT;
    }
    CURLcode code = CURLE_FAILED_INIT;
    for (;;) {
      int running = 0;
      if (api_.multiPerform(multi, &running) != CURLM_OK) {
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* message = api_.multiInfoRead(multi, &left)) {
          if (message->msg == CURLMSG_DONE && message->easy_handle == curl) {
            code = message->data.result;
          }
        }
        break;
      }
      if (giveUp()) {
        code = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      if (api_.multiPoll(multi, nullptr, 0, kGiveUpPollMs, nullptr) != CURLM_OK) {
        break;
      }
    }
    api_.multiRemoveHandle(multi, curl);
    return code;
  }

  const CurlFunctions& api_;
  InfluxSettings settings_;
  InfluxSecrets secrets_;
  std::string url_;
  std::unique_ptr<CURL, CurlDeleter> curl_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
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

std::string InfluxAnswerMessage(const std::string& body, const InfluxSecrets& secrets,
                                bool cutShort) {
  // The secrets go before the body is read as JSON, which could join the pieces of one, and
  // again after.
  const std::string hidden = secrets.Hidden(body, cutShort);
  std::string message = JsonString(hidden, "error");
  if (message.empty()) {
    message = JsonString(hidden, "message");
  }
  if (message.empty()) {
    message = hidden;
  }
  message = secrets.Hidden(message);
  while (!message.empty() &&
         (message.back() == '\n' || message.back() == '\r' || message.back() == ' ')) {
    message.pop_back();
  }
  return PrintableText(WithoutUrlCredentials(message), kShownMessageBytes);
}

Result<std::unique_ptr<InfluxTransport>> MakeCurlTransport(const InfluxSettings& settings) {
  const Result<CurlFunctions>& curl = SystemCurl();
  if (!curl) {
    return Failure{curl.Message()};
  }
  return std::unique_ptr<InfluxTransport>(std::make_unique<CurlTransport>(*curl, settings));
}

Result<> LoadCurl(const char* soname) {
  Result<CurlFunctions> functions = LoadCurlFunctions(soname);
  if (!functions) {
    return std::move(functions).TakeFailure();
  }
  return {};
}
