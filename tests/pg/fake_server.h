#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltrane::pg::testing {

// One client connection as the fake server sees it. Reads give up after a few seconds, so
// a script never hangs a test.
class FakePeer {
 public:
  explicit FakePeer(int fd) : fd_(fd) {}

  // Reads the startup message, answering an SSL request with 'N' first; returns the
  // startup parameters.
  std::vector<std::pair<std::string, std::string>> ReadStartup() {
    for (;;) {
      std::string len_bytes = ReadExactly(4);
      std::uint32_t len = Decode(len_bytes);
      if (len < 8) return {};
      std::string body = ReadExactly(len - 4);
      if (body.size() < 4) return {};
      if (Decode(body.substr(0, 4)) == 80877103) {
        Write("N");
        continue;
      }
      std::vector<std::pair<std::string, std::string>> params;
      std::size_t pos = 4;
      while (pos < body.size() && body[pos] != '\0') {
        std::string name(body.c_str() + pos);
        pos += name.size() + 1;
        std::string value(body.c_str() + pos);
        pos += value.size() + 1;
        params.emplace_back(name, value);
      }
      return params;
    }
  }

  // Reads one typed message: its type and body; type 0 when the client went away.
  std::pair<char, std::string> Read() {
    std::string header = ReadExactly(5);
    if (header.size() < 5) return {0, ""};
    return {header[0], ReadExactly(Decode(header.substr(1)) - 4)};
  }

  void Send(char type, const std::string& body) {
    std::string m(1, type);
    m += Encode(static_cast<std::uint32_t>(body.size() + 4));
    m += body;
    Write(m);
  }

  void SendAuth(std::int32_t code, const std::string& extra = "") {
    Send('R', Encode(static_cast<std::uint32_t>(code)) + extra);
  }
  void SendReady() { Send('Z', "I"); }
  void SendError(const std::string& severity, const std::string& code, const std::string& msg) {
    using namespace std::string_literals;
    Send('E', "S"s + severity + '\0' + "V" + severity + '\0' + "C" + code + '\0' + "M" + msg +
                  '\0' + '\0');
  }

  // Reads an SSL request and agrees to TLS; the client's handshake follows.
  bool AcceptSslRequest() {
    std::string request = ReadExactly(8);
    if (request.size() != 8 || Decode(request.substr(4)) != 80877103) return false;
    Write("S");
    return true;
  }

  std::string ReadExactly(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof(buf), n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, static_cast<std::size_t>(got));
    }
    return out;
  }

  void Write(const std::string& data) { ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL); }
  int fd() const { return fd_; }

  static std::string Encode(std::uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((v >> (24 - 8 * i)) & 0xff);
    return s;
  }
  static std::uint32_t Decode(const std::string& s) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && i < s.size(); ++i)
      v = (v << 8) | static_cast<unsigned char>(s[i]);
    return v;
  }

 private:
  int fd_;
};

// A scripted stand-in for a PostgreSQL server on 127.0.0.1, for protocol faults that a real
// server never produces. Each accepted connection runs the script and is then closed. With
// `accept` false the port listens but never accepts: connects succeed and nothing answers.
class FakeServer {
 public:
  using Script = std::function<void(FakePeer&)>;

  explicit FakeServer(Script script, bool accept = true) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    if (accept) thread_ = std::thread([this] { Serve(); });
  }

  // Listens on the Unix-domain socket at `path` instead.
  FakeServer(Script script, const std::string& path) : script_(std::move(script)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, sizeof(addr.sun_path) - 1);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(fd_, 16);
    path_ = path;
    thread_ = std::thread([this] { Serve(); });
  }

  ~FakeServer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      ++accepted_;
      FakePeer peer(client);
      script_(peer);
      ::close(client);
    }
  }

  Script script_;
  std::string path_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace veltrane::pg::testing
