#pragma once

// A PostgreSQL server that fails in the middle of a result: it logs any client in, describes
// the one extended-protocol query and sends one row of its result. Then, by default, it never
// writes to that connection again while it keeps the socket open (a real server never does
// this; a hung network path or a stopped server process looks like it to the client); or, as
// a terminated backend does, it sends a FATAL error and closes the connection. Simple queries
// (the deletes) it answers at once, recording their texts.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace veltrane::testing {

class SilentServer {
 public:
  enum class AfterFirstRow { kSilence, kTerminate };

  explicit SilentServer(std::string row, AfterFirstRow after = AfterFirstRow::kSilence)
      : row_(std::move(row)), after_(after) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listen_fd_, 8) != 0 ||
        getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  ~SilentServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (const Client& c : clients_) close(c.fd);
    if (listen_fd_ >= 0) close(listen_fd_);
  }

  // 0 when the server could not listen.
  int Port() const { return port_; }
  std::vector<std::string> SimpleQueries() const {
    std::lock_guard lock(mutex_);
    return queries_;
  }
  int Connections() const { return connections_; }
  // Whether the one row has been sent and the server has gone silent.
  bool Silent() const { return silent_; }

 private:
  struct Client {
    int fd = -1;
    std::string in;
    bool started = false;
    bool silent = false;
  };

  static std::string Int32(std::int32_t v) {
    const std::uint32_t n = htonl(static_cast<std::uint32_t>(v));
    return std::string(reinterpret_cast<const char*>(&n), 4);
  }
  static std::string Int16(std::int16_t v) {
    const std::uint16_t n = htons(static_cast<std::uint16_t>(v));
    return std::string(reinterpret_cast<const char*>(&n), 2);
  }
  static std::string Message(char type, const std::string& body) {
    return type + Int32(static_cast<std::int32_t>(body.size() + 4)) + body;
  }
  static void Send(int fd, const std::string& data) {
    std::string_view rest = data;
    while (!rest.empty()) {
      const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  static std::int32_t ReadInt32(std::string_view s) {
    std::uint32_t n;
    std::memcpy(&n, s.data(), 4);
    return static_cast<std::int32_t>(ntohl(n));
  }

  std::string Ready() const { return Message('Z', "I"); }

  std::string Login() const {
    std::string out = Message('R', Int32(0));
    for (const auto& [name, value] : {std::pair<std::string, std::string>{"server_version", "15.0"},
                                      {"client_encoding", "UTF8"},
                                      {"standard_conforming_strings", "on"},
                                      {"integer_datetimes", "on"}}) {
      out += Message('S', name + '\0' + value + '\0');
    }
    out += Message('K', Int32(4242) + Int32(1));
    return out + Ready();
  }

  // Handles the complete messages in c.in; false when the client is to be dropped.
  bool Handle(Client& c) {
    while (!c.silent) {
      if (!c.started) {
        if (c.in.size() < 8) return true;
        const std::int32_t len = ReadInt32(c.in);
        if (len < 8 || static_cast<std::size_t>(len) > c.in.size()) return len >= 8;
        const std::int32_t code = ReadInt32(std::string_view(c.in).substr(4));
        c.in.erase(0, static_cast<std::size_t>(len));
        if (code == 80877103) {
          Send(c.fd, "N");
          continue;
        }
        c.started = true;
        Send(c.fd, Login());
        continue;
      }
      if (c.in.size() < 5) return true;
      const std::int32_t len = ReadInt32(std::string_view(c.in).substr(1));
      if (len < 4) return false;
      if (c.in.size() < static_cast<std::size_t>(len) + 1) return true;
      const char type = c.in[0];
      const std::string body = c.in.substr(5, static_cast<std::size_t>(len) - 4);
      c.in.erase(0, static_cast<std::size_t>(len) + 1);
      switch (type) {
        case 'P':
          Send(c.fd, Message('1', ""));
          break;
        case 'B':
          Send(c.fd, Message('2', ""));
          break;
        case 'C':
          Send(c.fd, Message('3', ""));
          break;
        case 'D': {
          std::string description;
          if (!body.empty() && body[0] == 'S') description += Message('t', Int16(1) + Int32(25));
          description += Message('T', Int16(1) + "tablename" + '\0' + Int32(0) + Int16(0) +
                                          Int32(19) + Int16(64) + Int32(-1) + Int16(0));
          Send(c.fd, description);
          break;
        }
        case 'E':
          Send(c.fd, Message('D', Int16(1) + Int32(static_cast<std::int32_t>(row_.size())) + row_));
          if (after_ == AfterFirstRow::kTerminate) {
            Send(c.fd,
                 Message('E', std::string("SFATAL") + '\0' + "VFATAL" + '\0' + "C57P01" + '\0' +
                                  "Mterminating connection due to administrator command" + '\0' +
                                  '\0'));
            return false;
          }
          c.silent = true;
          silent_ = true;
          break;
        case 'S':
          Send(c.fd, Ready());
          break;
        case 'Q': {
          {
            std::lock_guard lock(mutex_);
            queries_.emplace_back(body.c_str());
          }
          Send(c.fd, Message('C', std::string("DELETE 0") + '\0') + Ready());
          break;
        }
        case 'X':
          return false;
        default:
          break;
      }
    }
    return true;
  }

  void Serve() {
    while (!stop_) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents != 0) {
        const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          clients_.emplace_back().fd = fd;
          ++connections_;
        }
      }
      for (std::size_t i = 1; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Client& c = clients_[i - 1];
        char buffer[4096];
        const ssize_t n = recv(c.fd, buffer, sizeof buffer, 0);
        if (n > 0) c.in.append(buffer, static_cast<std::size_t>(n));
        if (n <= 0 || !Handle(c)) {
          close(c.fd);
          c.fd = -1;
        } else if (c.silent) {
          c.in.clear();  // read and dropped, so the client's writes never block
        }
      }
      std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
    }
  }

  std::string row_;
  AfterFirstRow after_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> silent_{false};
  std::thread thread_;
  std::vector<Client> clients_;  // touched by the serving thread only
  mutable std::mutex mutex_;
  std::vector<std::string> queries_;
};

}  // namespace veltrane::testing
