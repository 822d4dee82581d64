#include "http/HttpRequest.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "rtl/HexDigit.h"

namespace {

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
  }
  return lower;
}

bool IsTokenCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) {
    text.remove_prefix(1);
  }
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) {
    text.remove_suffix(1);
  }
  return text;
}

// An address's 16 bytes (an IPv4 one mapped), or false when `text` is no address literal.
bool AddressBytes(const std::string& text, std::array<unsigned char, 16>& bytes) {
  bytes.fill(0);
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    bytes[10] = 0xff;
    bytes[11] = 0xff;
    std::memcpy(bytes.data() + 12, &v4, 4);
    return true;
  }
  const std::string plain = text.substr(0, text.find('%'));
  in6_addr v6{};
  if (inet_pton(AF_INET6, plain.c_str(), &v6) == 1) {
    std::memcpy(bytes.data(), &v6, 16);
    return true;
  }
  return false;
}

// Splits an authority ("host", "host:port", "[v6]:port") into its lower-case host; false when
// it is none.
bool AuthorityHost(std::string_view authority, std::string& host) {
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      return false;
    }
    host = Lower(authority.substr(1, close - 1));
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') {
        return false;
      }
      port = rest.substr(1);
    }
  } else {
    const std::size_t colon = authority.find(':');
    host = Lower(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
    }
  }
  if (host.empty() || port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return false;
  }
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return IsTokenCharacter(c) || c == ':' || c == '%'; });
}

// The path of a target, percent-decoded; false when an escape is broken or gives a NUL.
bool DecodedPath(std::string_view target, std::string& path) {
  target = target.substr(0, target.find_first_of("?#"));
  path.clear();
  for (std::size_t i = 0; i < target.size(); ++i) {
    if (target[i] != '%') {
      path.push_back(target[i]);
      continue;
    }
    if (i + 2 >= target.size()) {
      return false;
    }
    const int high = HexDigitValue(target[i + 1]);
    const int low = HexDigitValue(target[i + 2]);
    if (high < 0 || low < 0 || (high == 0 && low == 0)) {
      return false;
    }
    path.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

}  // namespace

const char* HttpReason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 400:
      return "Bad Request";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 421:
      return "Misdirected Request";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    case 505:
      return "HTTP Version Not Supported";
    default:
      return "Status";
  }
}

HttpReply PlainReply(int status, std::string text) {
  return {status, "text/plain; charset=utf-8", std::move(text), {}};
}

std::size_t HeaderScan::Scan(std::string_view in) {
  if (end_ != 0) {
    return end_;
  }
  std::size_t i = scanned_;
  for (; i < in.size(); ++i) {
    if (in[i] != '\n') {
      continue;
    }
    if (i + 1 < in.size() && in[i + 1] == '\n') {
      end_ = i + 2;
    } else if (i + 2 < in.size() && in[i + 1] == '\r' && in[i + 2] == '\n') {
      end_ = i + 3;
    } else if (i + 2 >= in.size()) {
      break;  // its next bytes decide
    }
    ++lines_;
    if (end_ != 0) {
      break;
    }
  }
  scanned_ = i;
  return end_;
}

HostCheck::HostCheck(const ListenAddress& address, const std::vector<std::string>& names) {
  everyAddress_ = address.host == "0.0.0.0" || address.host == "::";
  hasAddress_ = AddressBytes(address.host, address_);
  names_.push_back("localhost");
  for (const std::string& name : names) {
    if (!name.empty()) {
      names_.push_back(Lower(name));
    }
  }
}

bool HostCheck::Allows(const std::string& host) const {
  std::string name = host;
  if (!name.empty() && name.back() == '.') {
    name.pop_back();
  }
  if (std::find(names_.begin(), names_.end(), name) != names_.end()) {
    return true;
  }
  std::array<unsigned char, 16> bytes{};
  if (!AddressBytes(host, bytes)) {
    return false;
  }
  return everyAddress_ || (hasAddress_ && bytes == address_);
}

std::optional<HttpReply> ReadRequest(std::string_view head, const HostCheck& hosts,
                                     RequestHead& request) {
  std::vector<std::string_view> lines;
  while (!head.empty()) {
    const std::size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.empty()) {
      break;
    }
    lines.push_back(line);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
  }
  request.keepAlive = false;
  const auto bad = [](const char* why) {
    return PlainReply(400, std::string("bad request: ") + why + "\n");
  };
  if (lines.empty()) {
    return bad("no request line");
  }
  const std::string_view requestLine = lines.front();
  const std::size_t firstSpace = requestLine.find(' ');
  const std::size_t lastSpace = requestLine.rfind(' ');
  if (firstSpace == std::string_view::npos || firstSpace == lastSpace) {
    return bad("the request line is not METHOD TARGET HTTP/1.1");
  }
  const std::string_view method = requestLine.substr(0, firstSpace);
  const std::string_view target = requestLine.substr(firstSpace + 1, lastSpace - firstSpace - 1);
  const std::string_view version = requestLine.substr(lastSpace + 1);
  if (method.empty() || !std::all_of(method.begin(), method.end(), IsTokenCharacter) ||
      target.empty() || std::any_of(target.begin(), target.end(), [](char c) {
        return static_cast<unsigned char>(c) <= ' ' || c == 0x7f;
      })) {
    return bad("the request line is not METHOD TARGET HTTP/1.1");
  }
  if (version.size() != 8 || version.substr(0, 5) != "HTTP/" || version[6] != '.' ||
      version[5] < '0' || version[5] > '9' || version[7] < '0' || version[7] > '9') {
    return bad("the request line is not METHOD TARGET HTTP/1.1");
  }
  if (version[5] != '1') {
    return PlainReply(505, "only HTTP/1.0 and HTTP/1.1 are served here\n");
  }
  const bool http10 = version == "HTTP/1.0";

  int hostFields = 0;
  std::string host;
  bool close = false;
  bool keepAliveAsked = false;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    const std::string_view line = lines[i];
    const std::size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos ||
        !std::all_of(line.begin(), line.begin() + static_cast<std::ptrdiff_t>(colon),
                     IsTokenCharacter)) {
      return bad("a header field is not NAME: VALUE");
    }
    const std::string name = Lower(line.substr(0, colon));
    const std::string_view value = Trimmed(line.substr(colon + 1));
    if (name == "host") {
      ++hostFields;
      if (!AuthorityHost(value, host)) {
        return bad("the Host is not a host and a port");
      }
    } else if (name == "connection") {
      const std::string tokens = Lower(value);
      close = close || tokens.find("close") != std::string::npos;
      keepAliveAsked = keepAliveAsked || tokens.find("keep-alive") != std::string::npos;
    } else if (name == "content-length") {
      request.hasBody = request.hasBody || Trimmed(value) != "0";
    } else if (name == "transfer-encoding") {
      request.hasBody = true;
    }
  }
  if (hostFields > 1 || (hostFields == 0 && !http10)) {
    return bad("an HTTP/1.1 request names its host once, in Host");
  }

  std::string_view path = target;
  const std::string lowerTarget = Lower(target.substr(0, 8));
  if (lowerTarget.rfind("http://", 0) == 0 || lowerTarget.rfind("https://", 0) == 0) {
    std::string_view rest = target.substr(target.find("//") + 2);
    const std::size_t pathStart = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, pathStart);
    if (authority.find('@') != std::string_view::npos || !AuthorityHost(authority, host)) {
      return bad("the target's authority is not a host and a port");
    }
    rest.remove_prefix(pathStart);
    path = rest;
    hostFields = 1;
  } else if (target.front() != '/') {
    if (method != "GET" && method != "HEAD") {
      request.keepAlive = !close && (!http10 || keepAliveAsked) && !request.hasBody;
      HttpReply reply = PlainReply(405, "only GET and HEAD are served here\n");
      reply.headers.emplace_back("Allow", "GET, HEAD");
      return reply;
    }
    return bad("the target is neither a path nor an http URI");
  }
  std::string decoded;
  if (!DecodedPath(path, decoded)) {
    return bad("the path has a broken %-escape");
  }
  if (decoded.empty()) {
    decoded.push_back('/');
  }
  request.method = std::string(method);
  request.path = std::move(decoded);
  request.keepAlive = !close && (!http10 || keepAliveAsked) && !request.hasBody;
  if (hostFields == 1 && !hosts.Allows(host)) {
    return PlainReply(421,
                      "this server answers for its own address and localhost only; ask for it by "
                      "address\n");
  }
  if (request.method != "GET" && request.method != "HEAD") {
    HttpReply reply = PlainReply(405, "only GET and HEAD are served here\n");
    reply.headers.emplace_back("Allow", "GET, HEAD");
    return reply;
  }
  return std::nullopt;
}
