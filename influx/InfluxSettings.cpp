#include "influx/InfluxSettings.h"

#include <charconv>
#include <string_view>

namespace {

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// The value of the parameter `name` in `query`; false when it is not there.
bool Parameter(std::string_view query, std::string_view name, std::string& value) {
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    if (pair.substr(0, equals) == name) {
      value =
          equals == std::string_view::npos ? std::string() : std::string(pair.substr(equals + 1));
      return true;
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return false;
}

}  // namespace

Result<InfluxSettings> ParseInfluxUrl(const std::string& url) {
  for (const char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) {
      return Failure{"the URL must not hold a space or control character"};
    }
  }
  InfluxSettings settings;
  std::string_view rest = url;
  if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else if (rest.starts_with("https://")) {
    settings.https = true;
    rest.remove_prefix(8);
  } else {
    return Failure{"the URL must begin with http:// or https://"};
  }
  if (rest.find('#') != std::string_view::npos) {
    return Failure{"the URL must not have a fragment (#...)"};
  }
  const std::size_t pathStart = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, pathStart);
  rest = pathStart == std::string_view::npos ? std::string_view() : rest.substr(pathStart);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    if (userInfo.find(':') != std::string_view::npos) {
      return Failure{
          "a password does not belong in the URL, where the process list shows it: "
          "give it with --influx-password-file FILE or " +
          std::string(kInfluxPasswordVariable)};
    }
    if (userInfo.empty()) {
      return Failure{"the user before \"@\" is empty"};
    }
    settings.user = userInfo;
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos) {
      return Failure{"the IPv6 address in the URL has no closing \"]\""};
    }
    host = authority.substr(0, close + 1);
  } else {
    host = authority.substr(0, authority.find(':'));
  }
  if (host.empty() || host == "[]") {
    return Failure{"the URL names no host"};
  }
  if (host.size() < authority.size()) {
    const std::string_view port = authority.substr(host.size());
    int number = 0;
    const char* end = port.data() + port.size();
    if (port.size() < 2 || port.front() != ':' ||
        std::from_chars(port.data() + 1, end, number).ptr != end || number < 1 || number > 65535) {
      return Failure{"the port in the URL must be a number from 1 to 65535"};
    }
  }
  const std::size_t queryStart = rest.find('?');
  const std::string_view path = rest.substr(0, queryStart);
  settings.query = queryStart == std::string_view::npos ? std::string()
                                                        : std::string(rest.substr(queryStart + 1));
  settings.server = url.substr(0, url.find("://") + 3) + std::string(authority);
  std::string value;
  if (Parameter(settings.query, "p", value) || Parameter(settings.query, "u", value)) {
    return Failure{
        "a user or password does not belong in the URL's parameters (u=, p=): give the "
        "user as http://USER@HOST and the password with --influx-password-file FILE "
        "or " +
        std::string(kInfluxPasswordVariable)};
  }
  if (Parameter(settings.query, "precision", value)) {
    return Failure{
        "the URL must not set precision=: the readings' times are nanoseconds, "
        "which vintrel says itself"};
  }
  if (EndsWith(path, "/api/v2/write")) {
    settings.api = InfluxApi::kV2;
    if (!settings.user.empty()) {
      return Failure{
          "InfluxDB 2 (/api/v2/write) takes a token, not a user: give it with "
          "--influx-token-file FILE or " +
          std::string(kInfluxTokenVariable)};
    }
    if (!Parameter(settings.query, "org", value) || value.empty()) {
      if (!Parameter(settings.query, "orgID", value) || value.empty()) {
        return Failure{"an /api/v2/write URL needs its organization: ?org=ORG&bucket=BUCKET"};
      }
    }
    if (!Parameter(settings.query, "bucket", value) || value.empty()) {
      return Failure{"an /api/v2/write URL needs its bucket: ?org=ORG&bucket=BUCKET"};
    }
  } else if (EndsWith(path, "/write")) {
    settings.api = InfluxApi::kV1;
    if (!Parameter(settings.query, "db", value) || value.empty()) {
      return Failure{"a /write URL needs its database: ?db=NAME"};
    }
  } else {
    return Failure{
        "the URL's path must end in /write?db=NAME (InfluxDB 1) or in "
        "/api/v2/write?org=ORG&bucket=BUCKET (InfluxDB 2)"};
  }
  settings.path = std::string(path);
  return settings;
}

std::string InfluxWriteUrl(const InfluxSettings& settings) {
  return settings.server + settings.path + "?" + settings.query +
         (settings.query.empty() ? "" : "&") + "precision=ns";
}

std::string InfluxServerText(const InfluxSettings& settings) {
  return "InfluxDB at " + settings.server + settings.path +
         (settings.query.empty() ? "" : "?" + settings.query);
}

std::string WithoutUrlCredentials(std::string text) {
  std::size_t from = 0;
  while ((from = text.find("://", from)) != std::string::npos) {
    const std::size_t start = from + 3;
    const std::size_t end = text.find_first_of("/?# \t\n\"'", start);
    const std::size_t at = text.rfind('@', end == std::string::npos ? text.size() : end);
    if (at != std::string::npos && at >= start) {
      text.erase(start, at + 1 - start);
    }
    from = start;
  }
  return text;
}
