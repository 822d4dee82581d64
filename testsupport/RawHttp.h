#pragma once
// A TCP connection to a server on 127.0.0.1 that sends exactly the bytes it is given and reads
// what comes back, for the tests and benchmarks of the HTTP server that play clients a library
// would never be: ones that trickle, stall, or send headers without end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

class RawHttpConnection {
 public:
  // Connects (blocking); Connected() tells whether it did. A send that the server does not take
  // within a couple of seconds fails rather than waits on.
  explicit RawHttpConnection(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const timeval bound{2, 0};
    const int yes = 1;
    if (fd_ >= 0 && (setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0 ||
                     setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes) != 0 ||
                     connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~RawHttpConnection() {
    if (fd_ >= 0) {
      close(fd_);
    }
  }
  RawHttpConnection(const RawHttpConnection&) = delete;
  RawHttpConnection& operator=(const RawHttpConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }

  // False once the server has closed or reset the connection (or would not take the bytes).
  bool Send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) {
        return false;
      }
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  // Reads until the server closes the connection, or until one whole answer has come when
  // `oneAnswer` (its header and Content-Length bytes), or until `within` has passed. Closed()
  // tells afterwards whether the server had closed it.
  std::string Read(std::chrono::milliseconds within, bool oneAnswer = false) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    std::string got;
    for (;;) {
      if (oneAnswer && WholeAnswer(got)) {
        return got;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return got;
      }
      pollfd ready{fd_, POLLIN, 0};
      if (poll(&ready, 1, static_cast<int>(left.count())) <= 0) {
        continue;
      }
      char chunk[16384];
      const ssize_t read = recv(fd_, chunk, sizeof chunk, 0);
      if (read <= 0) {
        closed_ = true;
        return got;
      }
      got.append(chunk, static_cast<std::size_t>(read));
    }
  }
  bool Closed() const { return closed_; }

  // The status of an answer ("HTTP/1.1 200 OK..."), 0 when it is none.
  static int Status(const std::string& answer) {
    if (answer.size() < 12 || answer.compare(0, 5, "HTTP/") != 0) {
      return 0;
    }
    return std::stoi(answer.substr(9, 3));
  }
  // The body of a whole answer.
  static std::string Body(const std::string& answer) {
    const std::size_t end = answer.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : answer.substr(end + 4);
  }

 private:
  static bool WholeAnswer(const std::string& got) {
    const std::size_t end = got.find("\r\n\r\n");
    if (end == std::string::npos) {
      return false;
    }
    const std::size_t length = got.find("Content-Length: ");
    if (length == std::string::npos || length > end) {
      return true;
    }
    return got.size() >= end + 4 + std::stoul(got.substr(length + 16));
  }

  int fd_ = -1;
  bool closed_ = false;
};

// "GET `path` HTTP/1.1" to 127.0.0.1:`port` as a plain client sends it.
inline std::string PlainGet(int port, const std::string& path, bool keepAlive = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         (keepAlive ? "\r\n\r\n" : "\r\nConnection: close\r\n\r\n");
}
