#pragma once
// A socket like a service manager's notify socket (systemd's notify protocol): AF_UNIX,
// SOCK_DGRAM, bound to a path or to a name in the abstract namespace, that a test or a benchmark
// gives a program as NOTIFY_SOCKET. Its datagrams are read as they come, each with the time the
// kernel took it (SO_TIMESTAMPNS, the system clock); or its queue is filled and left unread, as a
// manager that has stopped reading leaves it.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

struct Datagram {
  std::vector<std::string> fields;  // its lines, "READY=1", "STATUS=..."
  std::int64_t unixMilliseconds = 0;
  std::string errBefore;  // what the program had said on its standard error by then, if noted
};

// A socket like the manager's: AF_UNIX, SOCK_DGRAM, bound to a path, or with `abstract` to the
// path as a name in the abstract namespace (NOTIFY_SOCKET "@name").
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path, bool abstract = false)
      : path_(abstract ? "@" + path : path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const int on = 1;
    ready_ = fd_ >= 0 && path.size() < sizeof address_.sun_path &&
             ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on) == 0;
    if (ready_) {
      address_.sun_family = AF_UNIX;
      std::memcpy(address_.sun_path + (abstract ? 1 : 0), path.c_str(), path.size());
      length_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
      ready_ = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address_), length_) == 0;
    }
  }
  ~NotifySocket() {
    for (const int fd : {fd_, fillerFd_}) {
      if (fd >= 0) {
        ::close(fd);
      }
    }
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool Ready() const { return ready_; }
  int Fd() const { return fd_; }
  const std::string& Path() const { return path_; }  // NOTIFY_SOCKET's value

  // Fills the socket's queue with datagrams "x" until it takes no more, as a manager's socket is
  // when the manager has stopped reading; how many it took.
  int Fill() {
    if (fillerFd_ < 0) {
      fillerFd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    }
    int sent = 0;
    while (fillerFd_ >= 0 && sent < 100'000 &&
           ::sendto(fillerFd_, "x", 1, MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&address_),
                    length_) == 1) {
      ++sent;
    }
    return errno == EAGAIN ? sent : -1;
  }

  // Every datagram that waits, read.
  std::vector<Datagram> Drain() {
    std::vector<Datagram> datagrams;
    for (Datagram datagram; Receive(datagram);) {
      datagrams.push_back(std::move(datagram));
    }
    return datagrams;
  }

  // The next datagram, when one waits.
  bool Receive(Datagram& datagram) {
    char text[4096];
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
    iovec io{text, sizeof text};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    const ssize_t got = ::recvmsg(fd_, &message, 0);
    if (got < 0) {
      return false;
    }
    datagram = {};
    std::istringstream lines(std::string(text, static_cast<std::size_t>(got)));
    for (std::string line; std::getline(lines, line);) {
      datagram.fields.push_back(line);
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
        timespec at{};
        std::memcpy(&at, CMSG_DATA(c), sizeof at);
        datagram.unixMilliseconds = std::int64_t{at.tv_sec} * 1000 + at.tv_nsec / 1'000'000;
      }
    }
    return true;
  }

 private:
  std::string path_;
  sockaddr_un address_{};
  socklen_t length_ = 0;
  int fd_ = -1;
  int fillerFd_ = -1;  // the sender of Fill
  bool ready_ = false;
};
