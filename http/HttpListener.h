#pragma once
// What lies between `vintrel` and its HTTP server module (vintrel-http.so, built from
// CppHttplibListener.cpp): the program asks the module to listen and answers each request itself
// through HttpRoutes; the module holds cpp-httplib, and with it OpenSSL, zlib and brotli, which
// the program so maps only for --http (ServerModule.h loads it).
//
// Both sides are built together from this header, with the same compiler and C++ library, so
// C++ types pass between them; kHttpListenerInterface and the version refuse a module of
// another build.
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "http/ListenAddress.h"
#include "rtl/Result.h"

// What a GET (or HEAD: its headers alone) of a path is answered with.
struct HttpReply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beyond Content-Type
};

// Answers a GET or HEAD of `path` (without its query). Called on the module's serving threads,
// several at once; it must not wait long.
using HttpRoutes = std::function<HttpReply(const std::string& path)>;

// A server that listens; Stop ends it (idempotent) and so does its destruction.
class HttpListener {
 public:
  virtual ~HttpListener() = default;
  virtual void Stop() = 0;
};

// How the listener serves, whatever its routes:
// - only GET and HEAD; any other method is 405 with "Allow: GET, HEAD";
// - on kServingThreads threads of its own, one more accepting; a request's read and the
//   answer's write time out after a second, a kept-alive connection after a second of quiet or
//   a hundred requests; a request body beyond kLargestBody bytes is refused.
struct HttpServingLimits {
  static constexpr int kServingThreads = 4;
  static constexpr std::size_t kLargestBody = 4096;
  static constexpr int kTimeoutSeconds = 1;
  static constexpr int kKeepAliveRequests = 100;
};

inline constexpr int kHttpListenerInterface = 1;
inline constexpr const char* kHttpServerModuleSymbol = "vintrel_http_server_module";

// The one symbol the module exports. `interface` stays its first member.
struct HttpServerModule {
  int interface;
  const char* version;  // the vintrel version it was built for
  // Binds `address` and serves `routes` from then on; or why the address cannot be had (a
  // phrase: "in use by another program, or not an address of this machine").
  Result<std::unique_ptr<HttpListener>> (*listen)(const ListenAddress& address, HttpRoutes routes);
};
