#pragma once
// Where `vintrel measure --influx URL` writes: an InfluxDB 1.x write endpoint
// (http[s]://[USER@]HOST[:PORT][/PREFIX]/write?db=NAME[&rp=...]) or a 2.x one
// (http[s]://HOST[:PORT][/PREFIX]/api/v2/write?org=ORG&bucket=BUCKET), told apart by the path's
// end. Servers that speak either (VictoriaMetrics takes both) are written to the same way.
//
// A password or token never comes in the URL, where the process list would show it: a URL with
// "USER:PASSWORD@" or a parameter that a server reads as a credential (u=, p=, token= and the
// like, in any case) is refused, and the secret is set by the caller from a file or the
// environment. The URL is checked as the server reads it: the user and the parameters' names and
// values with their percent-escapes decoded ("%70=" is "p="), and a ";" between parameters, which
// some servers take as "&", is refused. The readings' times are nanoseconds (the record's line
// protocol), so the URL must not name a precision: the write URL adds "precision=ns".
// What is not checked: that the host exists, that the database or bucket does.
#include <string>

#include "rtl/Result.h"

enum class InfluxApi { kV1, kV2 };

struct InfluxSettings {
  InfluxApi api = InfluxApi::kV1;
  bool https = false;
  std::string server;    // scheme://HOST[:PORT] as given, without a user
  std::string path;      // as given: any prefix, then /write or /api/v2/write
  std::string query;     // the URL's parameters as given, without "?"
  std::string user;      // 1.x: from USER@, decoded ("" for none)
  std::string password;  // 1.x: set by the caller (a file or VINTREL_INFLUX_PASSWORD)
  std::string token;     // 2.x: set by the caller (a file or VINTREL_INFLUX_TOKEN)
  std::string caFile;    // https: the CA certificates; "" for the system's store
};

inline constexpr const char* kInfluxPasswordVariable = "VINTREL_INFLUX_PASSWORD";
inline constexpr const char* kInfluxTokenVariable = "VINTREL_INFLUX_TOKEN";

// The settings of `url`, or what the user is told: a scheme other than http or https, no host, a
// port that is not 1-65535, a path that ends neither in /write nor in /api/v2/write, a 1.x URL
// without db=, a 2.x URL without org= or bucket= or with a user, a password or a credential
// parameter in the URL, a precision= parameter, a ";" or a bad percent-escape in the parameters,
// a fragment, a space or control character.
Result<InfluxSettings> ParseInfluxUrl(const std::string& url);

// The URL the lines are posted to: the given one with "&precision=ns" (no user in it).
std::string InfluxWriteUrl(const InfluxSettings& settings);

// How messages name the server: "InfluxDB at http://HOST:8086/write?db=NAME" (no user, no
// secret).
std::string InfluxServerText(const InfluxSettings& settings);

// `text` with the user and password of any URL in it ("scheme://USER:PASSWORD@") taken out, for a
// library's error text that may quote a URL.
std::string WithoutUrlCredentials(std::string text);
