#pragma once
// A real MQTT broker for tests: Debian's mosquitto on 127.0.0.1 at a free port, with its config
// in a temporary folder, stopped (or killed) by the test; and a real subscriber that keeps every
// message it sees. Nothing goes beyond the loopback address.
#include <arpa/inet.h>
#include <mosquitto.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testsupport/LoopbackPort.h"
#include "testsupport/TemporaryDirectory.h"

// This machine's name, as the default topics and ids of a publisher here are made of it.
inline std::string HostNameForTest() {
  char name[256] = {};
  return gethostname(name, sizeof name - 1) == 0 && name[0] != '\0' ? name : "localhost";
}

inline bool AcceptsConnections(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool accepted = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  close(fd);
  return accepted;
}

// Waits up to `timeout` for `done`, looking every 5 ms.
inline bool WaitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A TCP listener on 127.0.0.1 that never accepts and never answers: the kernel completes each
// connection, and nothing is ever read or written, as with a broker that hangs.
class DeadPeer {
 public:
  DeadPeer() : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
        listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
      port_ = ntohs(address.sin_port);
    }
  }
  ~DeadPeer() { close(fd_); }
  DeadPeer(const DeadPeer&) = delete;
  DeadPeer& operator=(const DeadPeer&) = delete;

  int Port() const { return port_; }  // 0: no listener could be made

 private:
  int fd_;
  int port_ = 0;
};

class Broker {
 public:
  // `listener` is the config's listener block after "listener PORT 127.0.0.1"; by default
  // anonymous clients may connect.
  explicit Broker(std::string extra = "allow_anonymous true\n")
      : port_(FreeLoopbackPort()), extra_(std::move(extra)) {}
  ~Broker() { Kill(SIGKILL); }
  Broker(const Broker&) = delete;
  Broker& operator=(const Broker&) = delete;

  // Starts the broker (again, on the same port) and waits until it accepts connections.
  bool Start() {
    const std::string config = directory_.Path() + "/mosquitto.conf";
    std::ofstream(config) << "listener " << port_ << " 127.0.0.1\n"
                          << "persistence false\n"
                          << "log_dest file " << directory_.Path() << "/broker.log\n"
                          << "user " << UserName() << "\n"
                          << extra_;
    pid_ = fork();
    if (pid_ == 0) {
      execl("/usr/sbin/mosquitto", "mosquitto", "-c", config.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    return pid_ > 0 && WaitFor([this] { return AcceptsConnections(port_); });
  }

  void Kill(int signal) {
    if (pid_ > 0) {
      kill(pid_, signal);
      waitpid(pid_, nullptr, 0);
      pid_ = 0;
    }
  }

  int Port() const { return port_; }
  pid_t Pid() const { return pid_; }  // 0 when it is not running
  const std::string& Folder() const { return directory_.Path(); }
  std::string Url() const { return "mqtt://127.0.0.1:" + std::to_string(port_); }

 private:
  static std::string UserName() {
    const passwd* entry = getpwuid(geteuid());
    return entry != nullptr ? entry->pw_name : "root";
  }

  TemporaryDirectory directory_;
  int port_;
  std::string extra_;
  pid_t pid_ = 0;
};

// A subscriber to every topic, on libmosquitto's own thread.
class Subscriber {
 public:
  struct Message {
    std::string topic;
    std::string payload;
    bool retained;
  };

  explicit Subscriber(int port, std::string topic = "#") : port_(port), topic_(std::move(topic)) {
    mosquitto_lib_init();
    client_ = mosquitto_new(nullptr, true, this);
    mosquitto_connect_callback_set(client_, [](mosquitto* m, void* self, int code) {
      if (code == 0) {
        mosquitto_subscribe(m, nullptr, static_cast<Subscriber*>(self)->topic_.c_str(), 1);
      }
    });
    mosquitto_subscribe_callback_set(client_, [](mosquitto*, void* self, int, int, const int*) {
      auto* subscriber = static_cast<Subscriber*>(self);
      std::lock_guard lock(subscriber->mutex_);
      ++subscriber->subscriptions_;
    });
    mosquitto_message_callback_set(client_, [](mosquitto*, void* self,
                                               const mosquitto_message* message) {
      auto* subscriber = static_cast<Subscriber*>(self);
      std::lock_guard lock(subscriber->mutex_);
      subscriber->messages_.push_back({message->topic,
                                       std::string(static_cast<const char*>(message->payload),
                                                   static_cast<std::size_t>(message->payloadlen)),
                                       message->retain});
    });
    mosquitto_reconnect_delay_set(client_, 1, 1, false);
    mosquitto_connect_async(client_, "127.0.0.1", port_, 30);
    mosquitto_loop_start(client_);
  }
  ~Subscriber() {
    mosquitto_disconnect(client_);
    mosquitto_loop_stop(client_, true);
    mosquitto_destroy(client_);
  }
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  // Waits until the broker has confirmed `count` subscriptions (one a connection).
  bool Subscribed(int count = 1) {
    return WaitFor([&] {
      std::lock_guard lock(mutex_);
      return subscriptions_ >= count;
    });
  }

  void Send(const std::string& topic, const std::string& payload, bool retain = false) {
    mosquitto_publish(client_, nullptr, topic.c_str(), static_cast<int>(payload.size()),
                      payload.data(), 1, retain);
  }

  std::vector<Message> On(const std::string& topic) {
    std::lock_guard lock(mutex_);
    std::vector<Message> found;
    for (const Message& message : messages_) {
      if (message.topic == topic) {
        found.push_back(message);
      }
    }
    return found;
  }

  // Waits until `topic` has had `count` messages.
  bool Has(const std::string& topic, std::size_t count,
           std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    return WaitFor([&] { return On(topic).size() >= count; }, timeout);
  }

 private:
  int port_;
  std::string topic_;
  mosquitto* client_ = nullptr;
  std::mutex mutex_;
  std::vector<Message> messages_;
  int subscriptions_ = 0;
};
