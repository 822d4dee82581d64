#pragma once
// The HTTP/1.1 request header as the server module reads it (EventListener.cpp): where a header
// ends in bytes that come in pieces, what its request line and fields say, and whether its host
// is this server's. Only what a server of GET and HEAD needs; a body is never read.
//
// Lenient where RFC 9112 allows (a bare LF ends a line, blank lines before a request are let
// go), strict where leniency lets a request mean two things: a folded field, a field name with
// space before its colon, two Hosts, a broken %-escape or an escaped NUL are refused (400).
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/HttpListener.h"

// The reason phrase of a status ("Not Found"); "Status" for one this server never sends.
const char* HttpReason(int status);

// A plain-text answer.
HttpReply PlainReply(int status, std::string text);

// Finds the end of a request's header (the blank line) in bytes that grow. Each Scan looks only
// at what came since the last one.
class HeaderScan {
 public:
  // `in`: every byte of the header so far (the same start each call). The header's length, its
  // blank line included, once it is whole; 0 before.
  std::size_t Scan(std::string_view in);
  // The line ends seen (the request line's and each field's).
  std::size_t Lines() const { return lines_; }

 private:
  std::size_t scanned_ = 0;
  std::size_t lines_ = 0;
  std::size_t end_ = 0;
};

// Which hosts a request may name for this server: the listening address (any address literal
// when it listens on every address, 0.0.0.0 or ::), `localhost`, and the names given.
class HostCheck {
 public:
  HostCheck(const ListenAddress& address, const std::vector<std::string>& names);
  // `host`: lower case, without port or brackets; a trailing dot is let go.
  bool Allows(const std::string& host) const;

 private:
  bool everyAddress_ = false;
  bool hasAddress_ = false;
  std::array<unsigned char, 16> address_{};
  std::vector<std::string> names_;
};

// What a request's header says, as far as its answer needs.
struct RequestHead {
  std::string method;
  std::string path;  // percent-decoded, without query or fragment; "/" at least
  bool keepAlive = true;
  bool hasBody = false;
};

// Reads the header `head` (its lines, the blank one included) into `request`; or the answer that
// refuses it (400, 405, 421, 505), with request.keepAlive false where the connection cannot go
// on. A request that is read has a method of GET or HEAD and a path that begins with '/'.
std::optional<HttpReply> ReadRequest(std::string_view head, const HostCheck& hosts,
                                     RequestHead& request);
