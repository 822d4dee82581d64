#include "influx/InfluxSettings.h"

#include <charconv>
#include <string_view>
#include <utility>
#include <vector>

#include "rtl/HexDigit.h"

namespace {

bool EndsWith(std::string_view text, std::string_view end) {
  return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// `text` with its percent-escapes decoded (and "+" as a space in a query, `plusIsSpace`), as a
// server reads a part of a URL; false for a "%" without two hex digits after it.
bool Decoded(std::string_view text, bool plusIsSpace, std::string& decoded) {
  decoded.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      if (i + 2 >= text.size() || HexDigitValue(text[i + 1]) < 0 ||
          HexDigitValue(text[i + 2]) < 0) {
        return false;
      }
      decoded += static_cast<char>(HexDigitValue(text[i + 1]) * 16 + HexDigitValue(text[i + 2]));
      i += 2;
    } else {
      decoded += plusIsSpace && text[i] == '+' ? ' ' : text[i];
    }
  }
  return true;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) {
      return false;
    }
  }
  return true;
}

// The parameters of a URL's query, each name and value decoded as the server decodes them.
struct QueryParameter {
  std::string name;
  std::string value;
};

Result<std::vector<QueryParameter>> Parameters(std::string_view query) {
  std::vector<QueryParameter> parameters;
  if (query.find(';') != std::string_view::npos) {
    return Failure{
        "the URL's parameters must be separated by \"&\", not \";\" (which some servers take "
        "as a separator and others not); write a \";\" in a value as %3B"};
  }
  while (!query.empty()) {
    const std::size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::size_t equals = pair.find('=');
    QueryParameter parameter;
    if (!Decoded(pair.substr(0, equals), true, parameter.name) ||
        (equals != std::string_view::npos &&
         !Decoded(pair.substr(equals + 1), true, parameter.value))) {
      // Not quoted: the parameter may be a password.
      return Failure{
          "a parameter of the URL has a \"%\" without two hex digits after it; write a \"%\" "
          "as %25"};
    }
    if (!pair.empty()) {
      parameters.push_back(std::move(parameter));
    }
    if (amp == std::string_view::npos) {
      break;
    }
    query.remove_prefix(amp + 1);
  }
  return parameters;
}

// The value of the first parameter `name`, or nullptr when there is none.
const std::string* Parameter(const std::vector<QueryParameter>& parameters, std::string_view name) {
  for (const QueryParameter& parameter : parameters) {
    if (parameter.name == name) {
      return &parameter.value;
    }
  }
  return nullptr;
}

// The names of parameters that servers read as a user, a password or a token: InfluxDB's u= and
// p=, and what other servers and proxies take. Compared without case, so that none slips past.
constexpr std::string_view kCredentialParameters[] = {
    "u", "p", "user", "username", "password", "token", "authKey", "auth", "access_token"};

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
    // The user as the server reads it: "ann%3Apw@" is "ann:pw", a password too.
    std::string user;
    if (!Decoded(authority.substr(0, at), false, user)) {
      return Failure{"the user before \"@\" has a \"%\" without two hex digits after it"};
    }
    if (user.find(':') != std::string::npos) {
      return Failure{
          "a password does not belong in the URL, where the process list shows it: "
          "give it with --influx-password-file FILE or " +
          std::string(kInfluxPasswordVariable)};
    }
    if (user.empty()) {
      return Failure{"the user before \"@\" is empty"};
    }
    settings.user = std::move(user);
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
  Result<std::vector<QueryParameter>> parameters = Parameters(settings.query);
  if (!parameters) {
    return std::move(parameters).TakeFailure();
  }
  for (const QueryParameter& parameter : *parameters) {
    for (const std::string_view credential : kCredentialParameters) {
      if (EqualsIgnoringCase(parameter.name, credential)) {
        return Failure{
            "a user, password or token does not belong in the URL's parameters (" +
            std::string(credential) +
            "=), where the process list shows it: give the user as http://USER@HOST and the "
            "password with --influx-password-file FILE or " +
            std::string(kInfluxPasswordVariable) + ", a token with --influx-token-file FILE or " +
            std::string(kInfluxTokenVariable)};
      }
    }
    if (EqualsIgnoringCase(parameter.name, "precision")) {
      return Failure{
          "the URL must not set precision=: the readings' times are nanoseconds, "
          "which vintrel says itself"};
    }
  }
  const auto given = [&parameters](std::string_view name) {
    const std::string* value = Parameter(*parameters, name);
    return value != nullptr && !value->empty();
  };
  if (EndsWith(path, "/api/v2/write")) {
    settings.api = InfluxApi::kV2;
    if (!settings.user.empty()) {
      return Failure{
          "InfluxDB 2 (/api/v2/write) takes a token, not a user: give it with "
          "--influx-token-file FILE or " +
          std::string(kInfluxTokenVariable)};
    }
    if (!given("org") && !given("orgID")) {
      return Failure{"an /api/v2/write URL needs its organization: ?org=ORG&bucket=BUCKET"};
    }
    if (!given("bucket")) {
      return Failure{"an /api/v2/write URL needs its bucket: ?org=ORG&bucket=BUCKET"};
    }
  } else if (EndsWith(path, "/write")) {
    settings.api = InfluxApi::kV1;
    if (!given("db")) {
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
