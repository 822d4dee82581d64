#pragma once
// What lies between `vintrel` and its HTTP server module (vintrel-http.so, built from
// EventListener.cpp): the program asks the module to listen and answers each request itself
// through HttpRoutes; the module holds the sockets, the parsing of requests and the limits that
// keep other local programs from stalling it (ServerModule.h loads it).
//
// Why a server of the module's own rather than a library's: the listener faces every local
// program (and, on a wider address, the network) and serves a few small read-only paths, GET and
// HEAD alone, no body, no TLS. cpp-httplib (Debian's 0.11.4) gives a connection a thread of a
// pool of four for as long as it lasts and starts its read timeout again with every byte, so
// four clients that trickle their headers hold every thread and a stop; it caps neither the
// connections nor a header's fields. libmicrohttpd (Debian 12's 0.9.75) waits on every
// connection at once and caps connections and their memory, but its MHD_OPTION_CONNECTION_TIMEOUT
// is one of inactivity that each byte restarts, not a deadline for the header, and at
// MHD_OPTION_CONNECTION_LIMIT it refuses the newcomer rather than closing an idle connection, so
// 500 idle clients keep a scraper out. What is left to write is small, and each limit below is
// so its own code and its own test; the module links no library but the C and C++ ones.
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

// Answers a GET or HEAD of `path` (percent-decoded, without its query). Called on the module's
// one serving thread, one request at a time; it must not wait long, for every other client
// waits meanwhile.
using HttpRoutes = std::function<HttpReply(const std::string& path)>;

// A server that listens; Stop ends it (idempotent) and so does its destruction.
class HttpListener {
 public:
  virtual ~HttpListener() = default;
  // Closes every connection and the listening socket and ends the thread, within a fraction of
  // a second whatever the clients do.
  virtual void Stop() = 0;
};

// How the listener serves, whatever its routes. One thread holds every connection and waits on
// them all at once (epoll), so a client that is slow or says nothing costs a bounded slot, never
// a thread that others wait for:
// - a request's header (request line and header fields) must have come whole within
//   headerMilliseconds of the accept, or of the end of the answer before it on a kept-alive
//   connection, however its bytes trickle in; a kept-alive connection ends after
//   keepAliveRequests answers;
// - a header beyond largestHeader bytes or mostHeaderFields fields is answered 431 and the
//   connection closed: a header never costs more than largestHeader of memory;
// - an answer must be taken by the client within writeMilliseconds, or the connection closes;
// - at most mostConnections connections are open (and never more than a quarter of the soft
//   limit of open files, so that the rest of the program always finds descriptors): a new one
//   beyond the cap closes the connection that has waited longest without a request, then one
//   whose header is still coming, then the oldest that is being answered; a new client is so
//   always served, whatever the others do;
// - all answers waiting to be taken hold at most mostPendingBytes; a request whose answer
//   would exceed it is answered 503;
// - only GET and HEAD; any other method is 405 with "Allow: GET, HEAD", and a request with a
//   body is answered and its connection closed;
// - the `Host` (or an absolute-form target's authority) must be the listening address, any
//   address of this machine when it listens on all of them (0.0.0.0, ::), `localhost`, or one of
//   hostNames; any other is 421, which keeps a web page from reading the readings through a
//   name of its own that it points at this machine (DNS rebinding). An HTTP/1.1 request without
//   a Host is 400;
// - Range is not served: a GET is answered whole (200), never in parts.
struct HttpServingLimits {
  int headerMilliseconds = 3000;
  int writeMilliseconds = 10000;
  std::size_t largestHeader = 16 * 1024;
  std::size_t mostHeaderFields = 100;
  std::size_t mostConnections = 256;
  std::size_t mostPendingBytes = 64 * 1024 * 1024;
  int keepAliveRequests = 100;
  // Names besides the address and `localhost` that a request's Host may give (compared without
  // case); the plain `listen` adds this machine's host name.
  std::vector<std::string> hostNames;
};

inline constexpr int kHttpListenerInterface = 2;
inline constexpr const char* kHttpServerModuleSymbol = "vintrel_http_server_module";

// The one symbol the module exports. `interface` stays its first member.
struct HttpServerModule {
  int interface;
  const char* version;  // the vintrel version it was built for
  // Binds `address` and serves `routes` from then on within HttpServingLimits{} and this
  // machine's host name; or why the address cannot be had (a phrase: "in use by another
  // program, or not an address of this machine").
  Result<std::unique_ptr<HttpListener>> (*listen)(const ListenAddress& address, HttpRoutes routes);
  // The same within `limits` as given.
  Result<std::unique_ptr<HttpListener>> (*listenWithin)(const ListenAddress& address,
                                                        HttpRoutes routes,
                                                        const HttpServingLimits& limits);
};
