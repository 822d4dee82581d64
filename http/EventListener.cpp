// The HTTP server module, vintrel-http.so: an HttpListener of its own, one thread over epoll
// (HttpListener.h says what it guarantees and why it is not a library's). It links nothing of
// vintrel's but its headers, and exports one symbol.
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/HttpListener.h"
#include "http/HttpRequest.h"

namespace {

std::int64_t NowMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

enum class Phase {
  kDraining,  // answered for the last time; its input is read and dropped until it closes
  kReading,   // waiting for a request's header
  kWriting,   // an answer is going out
};

struct Connection {
  int fd = -1;
  Phase phase = Phase::kReading;
  std::string in;
  HeaderScan scan;            // of the header that `in` begins with
  bool scanning = false;      // blank lines before it are let go until it begins
  std::size_t headerEnd = 0;  // the header's length once it is whole, else 0
  std::string out;
  std::size_t written = 0;
  bool closeAfter = false;
  int answered = 0;
  std::int64_t since = 0;     // the accept, or the end of the answer before
  std::int64_t deadline = 0;  // of the header, the answer or the drain
};

constexpr std::uint64_t kListening = 0;
constexpr std::uint64_t kWake = 1;
constexpr int kSweepMilliseconds = 100;
constexpr int kDrainMilliseconds = 1000;
constexpr std::size_t kReadChunk = 4096;

class EventListener final : public HttpListener {
 public:
  EventListener(const ListenAddress& address, HttpRoutes routes, HttpServingLimits limits)
      : routes_(std::move(routes)), limits_(std::move(limits)), hosts_(address, limits_.hostNames) {
    rlimit files{};
    std::size_t cap = limits_.mostConnections;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
      cap = std::min<std::size_t>(cap, static_cast<std::size_t>(files.rlim_cur / 4));
    }
    capacity_ = std::max<std::size_t>(cap, 1);
  }

  ~EventListener() override {
    Stop();
    for (const int fd : {listening_, wake_, epoll_}) {
      if (fd >= 0) {
        close(fd);
      }
    }
  }
  EventListener(const EventListener&) = delete;
  EventListener& operator=(const EventListener&) = delete;

  // 0, or the errno of the step that failed.
  int Bind(const ListenAddress& address) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV | AI_PASSIVE;
    addrinfo* found = nullptr;
    if (getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &found) !=
            0 ||
        found == nullptr) {
      return EADDRNOTAVAIL;
    }
    const std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> held(found, freeaddrinfo);
    listening_ = socket(found->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (listening_ < 0) {
      return errno;
    }
    const int yes = 1;
    setsockopt(listening_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    if (bind(listening_, found->ai_addr, found->ai_addrlen) != 0 ||
        listen(listening_, SOMAXCONN) != 0) {
      return errno;
    }
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    wake_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (epoll_ < 0 || wake_ < 0) {
      return errno;
    }
    if (const int error = Watch(listening_, kListening, EPOLLIN, EPOLL_CTL_ADD); error != 0) {
      return error;
    }
    return Watch(wake_, kWake, EPOLLIN, EPOLL_CTL_ADD);
  }

  void Serve() {
    thread_ = std::thread([this] { Loop(); });
  }

  void Stop() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      const ssize_t done = write(wake_, &one, sizeof one);
      static_cast<void>(done);  // fails only with the counter full, which wakes it as well
      thread_.join();
    }
  }

 private:
  int Watch(int fd, std::uint64_t id, std::uint32_t events, int operation) {
    epoll_event event{};
    event.events = events;
    event.data.u64 = id;
    return epoll_ctl(epoll_, operation, fd, &event) == 0 ? 0 : errno;
  }

  void Loop() {
    std::array<epoll_event, 64> events{};
    std::int64_t nextSweep = NowMilliseconds() + kSweepMilliseconds;
    for (;;) {
      const int ready =
          epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), kSweepMilliseconds);
      if (ready < 0 && errno != EINTR) {
        break;
      }
      bool stopping = false;
      for (int i = 0; i < ready; ++i) {
        const std::uint64_t id = events[static_cast<std::size_t>(i)].data.u64;
        if (id == kWake) {
          stopping = true;
        } else if (id == kListening) {
          Accept();
        } else {
          const auto found = connections_.find(id);
          if (found != connections_.end()) {
            Serve(id, found->second);
          }
        }
      }
      if (stopping) {
        break;
      }
      const std::int64_t now = NowMilliseconds();
      if (now >= nextSweep) {
        Sweep(now);
        nextSweep = now + kSweepMilliseconds;
      }
    }
    std::vector<std::uint64_t> ids;
    for (const auto& [id, connection] : connections_) {
      ids.push_back(id);
    }
    for (const std::uint64_t id : ids) {
      Close(id);
    }
    // A client that connects from now on is refused rather than left waiting.
    close(listening_);
    listening_ = -1;
  }

  void Accept() {
    for (int accepted = 0; accepted < 64; ++accepted) {
      const int fd = accept4(listening_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
          // Out of descriptors: one held connection makes room, or the listening waits a
          // sweep; never a loop that spins on the socket.
          if (!EvictOne()) {
            Watch(listening_, kListening, 0, EPOLL_CTL_MOD);
            listeningPaused_ = true;
            return;
          }
          continue;
        }
        if (errno == EINTR || errno == ECONNABORTED) {
          continue;
        }
        return;  // EAGAIN: none left
      }
      if (connections_.size() >= capacity_) {
        EvictOne();
      }
      const int yes = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
      const std::uint64_t id = nextId_++;
      Connection& connection = connections_[id];
      connection.fd = fd;
      connection.since = NowMilliseconds();
      connection.deadline = connection.since + limits_.headerMilliseconds;
      if (Watch(fd, id, EPOLLIN, EPOLL_CTL_ADD) != 0) {
        Close(id);
      }
    }
  }

  // Closes the connection that matters least: one that is closing, then the one that has
  // waited longest without a request, then one whose header is still coming, then the oldest
  // answer. False when there is none.
  bool EvictOne() {
    const auto rank = [](const Connection& c) {
      if (c.phase == Phase::kDraining) {
        return 0;
      }
      if (c.phase == Phase::kReading) {
        return c.in.empty() ? 1 : 2;
      }
      return 3;
    };
    auto chosen = connections_.end();
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
      if (chosen == connections_.end() || rank(it->second) < rank(chosen->second) ||
          (rank(it->second) == rank(chosen->second) && it->second.since < chosen->second.since)) {
        chosen = it;
      }
    }
    if (chosen == connections_.end()) {
      return false;
    }
    Close(chosen->first);
    return true;
  }

  void Sweep(std::int64_t now) {
    std::vector<std::uint64_t> late;
    for (const auto& [id, connection] : connections_) {
      if (now >= connection.deadline) {
        late.push_back(id);
      }
    }
    for (const std::uint64_t id : late) {
      Close(id);
    }
    if (listeningPaused_) {
      listeningPaused_ = false;
      Watch(listening_, kListening, EPOLLIN, EPOLL_CTL_MOD);
    }
  }

  void Close(std::uint64_t id) {
    const auto found = connections_.find(id);
    if (found == connections_.end()) {
      return;
    }
    pendingBytes_ -= found->second.out.size();
    close(found->second.fd);  // leaves the epoll set with it
    connections_.erase(found);
  }

  void Serve(std::uint64_t id, Connection& connection) {
    switch (connection.phase) {
      case Phase::kDraining:
        Drain(id, connection);
        return;
      case Phase::kReading:
        Read(id, connection);
        return;
      case Phase::kWriting:
        Write(id, connection);
        return;
    }
  }

  void Drain(std::uint64_t id, Connection& connection) {
    std::array<char, kReadChunk> chunk{};
    const ssize_t got = recv(connection.fd, chunk.data(), chunk.size(), 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      Close(id);
    }
  }

  void Read(std::uint64_t id, Connection& connection) {
    std::array<char, kReadChunk> chunk{};
    const std::size_t room =
        limits_.largestHeader + 1 - std::min(connection.in.size(), limits_.largestHeader);
    const ssize_t got = recv(connection.fd, chunk.data(), std::min(room, chunk.size()), 0);
    if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
      Close(id);
      return;
    }
    if (got > 0) {
      connection.in.append(chunk.data(), static_cast<std::size_t>(got));
    }
    Process(id, connection);
  }

  // Looks for the end of the header in what came; answers it when it is whole, refuses it
  // when it is too long.
  void Process(std::uint64_t id, Connection& connection) {
    if (connection.headerEnd == 0) {
      // Blank lines before a request line are let go (RFC 9112, 2.2).
      if (!connection.scanning) {
        const std::size_t start = connection.in.find_first_not_of("\r\n");
        connection.in.erase(0, start == std::string::npos ? connection.in.size() : start);
        connection.scanning = !connection.in.empty();
      }
      connection.headerEnd = connection.scan.Scan(connection.in);
      const bool tooLong = connection.headerEnd == 0 ? connection.in.size() >= limits_.largestHeader
                                                     : connection.headerEnd > limits_.largestHeader;
      if (tooLong || connection.scan.Lines() > limits_.mostHeaderFields + 1) {
        Answer(id, connection,
               PlainReply(431, "the request's header is too large (at most " +
                                   std::to_string(limits_.largestHeader) + " bytes and " +
                                   std::to_string(limits_.mostHeaderFields) + " fields)\n"),
               false, false);
        return;
      }
      if (connection.headerEnd == 0) {
        return;
      }
    }
    RequestHead request;
    std::optional<HttpReply> refused = ReadRequest(
        std::string_view(connection.in).substr(0, connection.headerEnd), hosts_, request);
    const bool head = request.method == "HEAD";
    connection.in.erase(0, connection.headerEnd);
    connection.scan = HeaderScan();
    connection.scanning = false;
    connection.headerEnd = 0;
    const bool keepAlive = request.keepAlive && connection.answered + 1 < limits_.keepAliveRequests;
    if (refused) {
      Answer(id, connection, std::move(*refused), false, keepAlive);
      return;
    }
    Answer(id, connection, routes_(request.path), head, keepAlive);
  }

  void Answer(std::uint64_t id, Connection& connection, HttpReply reply, bool head,
              bool keepAlive) {
    if (pendingBytes_ + reply.body.size() > limits_.mostPendingBytes) {
      reply = PlainReply(503, "too many answers are waiting to be taken; try again\n");
      reply.headers.emplace_back("Retry-After", "1");
      head = false;
    }
    std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + HttpReason(reply.status) +
                      "\r\nContent-Type: " + reply.contentType +
                      "\r\nContent-Length: " + std::to_string(reply.body.size()) + "\r\n";
    for (const auto& [name, value] : reply.headers) {
      out += name + ": " + value + "\r\n";
    }
    out += keepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
    if (!head) {
      out += reply.body;
    }
    ++connection.answered;
    connection.out = std::move(out);
    connection.written = 0;
    connection.closeAfter = !keepAlive;
    connection.phase = Phase::kWriting;
    connection.deadline = NowMilliseconds() + limits_.writeMilliseconds;
    pendingBytes_ += connection.out.size();
    Write(id, connection);
  }

  void Write(std::uint64_t id, Connection& connection) {
    while (connection.written < connection.out.size()) {
      const ssize_t sent = send(connection.fd, connection.out.data() + connection.written,
                                connection.out.size() - connection.written, MSG_NOSIGNAL);
      if (sent < 0) {
        if (errno == EINTR) {
          continue;
        }
        if (errno == EAGAIN) {
          Watch(connection.fd, id, EPOLLOUT, EPOLL_CTL_MOD);
          return;
        }
        Close(id);
        return;
      }
      connection.written += static_cast<std::size_t>(sent);
    }
    pendingBytes_ -= connection.out.size();
    std::string().swap(connection.out);
    connection.written = 0;
    const std::int64_t now = NowMilliseconds();
    if (connection.closeAfter) {
      // What the client still sends is read and dropped for a moment, so that a close with
      // its bytes unread does not reset the connection before the client has the answer.
      shutdown(connection.fd, SHUT_WR);
      connection.phase = Phase::kDraining;
      connection.in.clear();
      connection.deadline = now + kDrainMilliseconds;
      Watch(connection.fd, id, EPOLLIN, EPOLL_CTL_MOD);
      return;
    }
    connection.phase = Phase::kReading;
    connection.since = now;
    connection.deadline = now + limits_.headerMilliseconds;
    Watch(connection.fd, id, EPOLLIN, EPOLL_CTL_MOD);
    if (!connection.in.empty()) {
      Process(id, connection);  // a request that came behind the one answered
    }
  }

  HttpRoutes routes_;
  const HttpServingLimits limits_;
  const HostCheck hosts_;
  std::size_t capacity_ = 1;
  int listening_ = -1;
  int wake_ = -1;
  int epoll_ = -1;
  bool listeningPaused_ = false;
  std::unordered_map<std::uint64_t, Connection> connections_;  // the thread's alone
  std::uint64_t nextId_ = 2;
  std::size_t pendingBytes_ = 0;
  std::thread thread_;
};

std::string ThisHostName() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0) {
    return {};
  }
  return name.data();
}

Result<std::unique_ptr<HttpListener>> ListenWithin(const ListenAddress& address, HttpRoutes routes,
                                                   const HttpServingLimits& limits) {
  auto listener = std::make_unique<EventListener>(address, std::move(routes), limits);
  const int error = listener->Bind(address);
  if (error == EACCES) {
    return Failure{"not allowed: a port below 1024 needs privileges"};
  }
  if (error != 0) {
    return Failure{"in use by another program, or not an address of this machine"};
  }
  listener->Serve();
  return std::unique_ptr<HttpListener>(std::move(listener));
}

Result<std::unique_ptr<HttpListener>> Listen(const ListenAddress& address, HttpRoutes routes) {
  HttpServingLimits limits;
  limits.hostNames.push_back(ThisHostName());
  return ListenWithin(address, std::move(routes), limits);
}

}  // namespace

extern "C" __attribute__((visibility("default")))
const HttpServerModule vintrel_http_server_module = {kHttpListenerInterface, VINTREL_VERSION,
                                                     Listen, ListenWithin};
