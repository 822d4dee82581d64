#pragma once
// How the InfluxDB writer hands a batch of lines to a server: one POST of the lines, answered.
// The writer keeps the discipline (what waits, what is retried, what is said); a transport only
// posts, so tests put a scripted server in its place.
#include <functional>
#include <memory>
#include <string>

#include "influx/InfluxSecrets.h"
#include "influx/InfluxSettings.h"
#include "rtl/Result.h"

struct InfluxAnswer {
  enum class Kind {
    kAccepted,     // 2xx: the server has the lines
    kRefused,      // 4xx but 429: the lines (or the URL, the credentials) are bad
    kRedirected,   // 3xx: the URL is not the server's write endpoint; never followed
    kUnavailable,  // 5xx or 429: the server is there and may take them later
    kUnreachable,  // no answer: no connection, TLS failed, cut off, given up
  };
  Kind kind = Kind::kUnreachable;
  int status = 0;  // the HTTP status; 0 without an answer
  // The server's message or why there was none; for kRedirected, the redirect's target ("" for
  // none). Printable, no secret.
  std::string message;
};

class InfluxTransport {
 public:
  virtual ~InfluxTransport() = default;
  // Posts `lines` (line protocol, each ending in "\n") and returns the answer. `giveUp` is asked
  // often while it waits; when it says true the post ends as kUnreachable.
  virtual InfluxAnswer Post(const std::string& lines, const std::function<bool()>& giveUp) = 0;
};

// The transport of libcurl: a POST to InfluxWriteUrl(settings) with the user and password
// (1.x, basic authentication) or "Authorization: Token ..." (2.x), TLS with the system's CA store
// or settings.caFile. A redirect is not followed: it would send the readings and the credentials
// to where the server says. A connection takes at most 10 s to be made and an answer at most 30 s;
// `giveUp` is asked every 20 ms meanwhile, so that a stop cuts a post short at once.
// What it does not bound: the resolution of a host name, which libcurl may do blocking.
//
// libcurl (libcurl.so.4) is not linked: the first call loads it with dlopen and initialises it,
// once for the process whichever thread calls, so that a program that makes no transport does
// not map it and the libraries it pulls in. When it cannot be loaded (not installed, or without
// a function the transport calls), every call gives what the user is told.
Result<std::unique_ptr<InfluxTransport>> MakeCurlTransport(const InfluxSettings& settings);

// The load that MakeCurlTransport does, of the library `soname` instead, for a test to name one
// that is not there. Each call loads anew; a library that loaded stays loaded. Nothing else
// chooses the library: the program loads libcurl.so.4 alone.
Result<> LoadCurl(const char* soname);

// The printable message of an answer's body: the "error" or "message" of InfluxDB's JSON, or the
// body itself, cut to a line's length, with every form of `secrets` taken out (a server may quote
// the request's Authorization header). `cutShort`: `body` is the beginning of a longer one.
std::string InfluxAnswerMessage(const std::string& body, const InfluxSecrets& secrets = {},
                                bool cutShort = false);
