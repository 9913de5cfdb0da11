// The wire client's decoding of backend messages. The input is what a server sends: a fake
// server on a Unix-domain socket reads the startup message, writes the input and ends its
// side of the stream. The client logs in (trust, cleartext, MD5 or SCRAM, whatever the input
// asks for), runs a query with a parameter, reads its rows and runs a statement, each step
// only when the one before succeeded.
//
// Invariants: no crash, no sanitizer report, no hang (the stream always ends), and a failed
// step leaves a message.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>

#include "fuzz/check.h"
#include "lib/base/context.h"
#include "lib/pg/config.h"
#include "lib/pg/conn.h"

namespace {

using namespace veltrane;

using veltrane::fuzz::Check;

std::uint32_t ReadLength(const char* p) {
  return (std::uint32_t(std::uint8_t(p[0])) << 24) | (std::uint32_t(std::uint8_t(p[1])) << 16) |
         (std::uint32_t(std::uint8_t(p[2])) << 8) | std::uint32_t(std::uint8_t(p[3]));
}

int listen_fd = -1;
pg::ConnConfig config;

bool ReadExactly(int fd, char* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, buf, n);
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

void Serve(std::string_view reply) {
  const int fd = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  char header[4];
  if (ReadExactly(fd, header, 4)) {
    const std::uint32_t len = ReadLength(header);
    std::string startup(len > 4 && len < 10000 ? len - 4 : 0, '\0');
    if (ReadExactly(fd, startup.data(), startup.size())) {
      std::string_view rest = reply;
      while (!rest.empty()) {
        const ssize_t n = send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
      }
    }
  }
  shutdown(fd, SHUT_WR);
  char drain[4096];
  while (read(fd, drain, sizeof drain) > 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char dir[] = "/tmp/veltrane-fuzz.XXXXXX";
  Check(mkdtemp(dir) != nullptr, "a socket directory");
  pg::HostConfig host;
  host.host = dir;
  host.port = 5432;
  host.unix_socket = true;
  host.socket_path = std::string(dir) + "/.s.PGSQL.5432";
  host.attempts.emplace_back(std::nullopt);
  config.hosts.push_back(host);
  config.user = "fuzz";
  config.password = "secret";
  config.database = "fuzz";
  config.connect_timeout = std::chrono::seconds(10);

  listen_fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, host.socket_path.c_str(), sizeof addr.sun_path - 1);
  Check(listen_fd >= 0 && bind(listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            listen(listen_fd, 4) == 0,
        "a listening socket");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view reply(reinterpret_cast<const char*>(data), size);
  std::thread server(Serve, reply);

  const Context ctx = Context::Background();
  auto conn = pg::Conn::Open(ctx, config);
  if (!conn) {
    Check(!conn.error().Message().empty(), "a failed login says why");
  } else {
    const pg::Value args[] = {std::string("aws")};
    auto queried =
        (*conn)->Query(ctx, "select tablename from pg_tables where tablename like $1", args);
    if (!queried) {
      Check(!queried.error().Message().empty(), "a failed query says why");
    } else {
      for (int rows = 0; rows < 64; ++rows) {
        auto next = (*conn)->NextRow();
        if (!next) {
          Check(!next.error().Message().empty(), "a failed row says why");
          break;
        }
        if (!*next) break;
        auto values = (*conn)->RowValues();
        if (!values) Check(!values.error().Message().empty(), "an undecodable row says why");
      }
      if (!(*conn)->Broken()) {
        if ((*conn)->Busy()) (*conn)->Discard();
        auto tag = (*conn)->Exec(ctx, "delete from \"aws_a\" where _vl_sync_time < now()", {});
        if (!tag) Check(!tag.error().Message().empty(), "a failed statement says why");
      }
    }
    (*conn)->Terminate(std::chrono::milliseconds(100));
  }
  server.join();
  return 0;
}
