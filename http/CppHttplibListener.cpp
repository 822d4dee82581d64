// The HTTP server module, vintrel-http.so: an HttpListener with Debian's cpp-httplib. It links
// nothing of vintrel's but its headers, and exports one symbol.
#include <httplib.h>

#include <thread>
#include <utility>

#include "http/HttpListener.h"

namespace {

class CppHttplibListener final : public HttpListener {
 public:
  explicit CppHttplibListener(HttpRoutes routes) : routes_(std::move(routes)) {
    using Limits = HttpServingLimits;
    server_.new_task_queue = [] { return new httplib::ThreadPool(Limits::kServingThreads); };
    server_.set_read_timeout(Limits::kTimeoutSeconds, 0);
    server_.set_write_timeout(Limits::kTimeoutSeconds, 0);
    server_.set_keep_alive_timeout(Limits::kTimeoutSeconds);
    server_.set_keep_alive_max_count(Limits::kKeepAliveRequests);
    server_.set_payload_max_length(Limits::kLargestBody);
    server_.set_pre_routing_handler(
        [](const httplib::Request& request, httplib::Response& response) {
          if (request.method == "GET" || request.method == "HEAD") {
            return httplib::Server::HandlerResponse::Unhandled;
          }
          response.status = 405;
          response.set_header("Allow", "GET, HEAD");
          response.set_content("only GET and HEAD are served here\n", "text/plain; charset=utf-8");
          return httplib::Server::HandlerResponse::Handled;
        });
    // Every path comes to the routes, which say what is not found.
    server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      HttpReply reply = routes_(request.path);
      response.status = reply.status;
      for (const auto& [name, value] : reply.headers) {
        response.set_header(name, value);
      }
      response.set_content(std::move(reply.body), reply.contentType);
    });
  }

  ~CppHttplibListener() override { Stop(); }
  CppHttplibListener(const CppHttplibListener&) = delete;
  CppHttplibListener& operator=(const CppHttplibListener&) = delete;

  bool Bind(const ListenAddress& address) {
    return server_.bind_to_port(address.host, address.port);
  }
  void Serve() {
    listener_ = std::thread([this] { server_.listen_after_bind(); });
  }

  void Stop() override {
    if (listener_.joinable()) {
      server_.stop();
      listener_.join();
    }
  }

 private:
  HttpRoutes routes_;
  httplib::Server server_;
  std::thread listener_;
};

Result<std::unique_ptr<HttpListener>> Listen(const ListenAddress& address, HttpRoutes routes) {
  auto listener = std::make_unique<CppHttplibListener>(std::move(routes));
  if (!listener->Bind(address)) {
    return Failure{"in use by another program, or not an address of this machine"};
  }
  listener->Serve();
  return std::unique_ptr<HttpListener>(std::move(listener));
}

}  // namespace

extern "C" __attribute__((visibility("default")))
const HttpServerModule vintrel_http_server_module = {kHttpListenerInterface, VINTREL_VERSION,
                                                     Listen};
