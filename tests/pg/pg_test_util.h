#pragma once

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/pg/conn_string.h"
#include "lib/pg/pool.h"
#include "tests/pgfixture/fixture.h"

namespace veltrane::pg::testing {

using veltrane::testing::GetFixture;

// An environment with only the given variables and a user without usable home files, so
// that the machine's own PG* settings and ~/.pgpass stay out of the tests.
inline Environment TestEnv(std::map<std::string, std::string> vars = {}) {
  Environment env;
  env.get_env = [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
  env.user = Environment::User{"veltrane_nobody", "/nonexistent-veltrane-home"};
  env.path_exists = [](const std::string& path) { return std::filesystem::exists(path); };
  env.processors = 4;
  return env;
}

// The main cluster over TCP as `user`, followed by `extra` settings.
inline std::string Dsn(std::string_view user, std::string_view extra = "") {
  const auto& f = GetFixture();
  return fmt::format("host={} port={} dbname={} user={} {}", f.host, f.port, f.database, user,
                     extra);
}

inline PoolConfig MustParse(std::string_view dsn, std::map<std::string, std::string> vars = {}) {
  auto config = ParseConfig(dsn, TestEnv(std::move(vars)));
  if (!config) ADD_FAILURE() << "parse failed: " << config.error().Message();
  return config ? *config : PoolConfig{};
}

inline std::unique_ptr<Pool> MakePool(std::string_view dsn,
                                      std::map<std::string, std::string> vars = {}) {
  auto pool = Pool::New(Context::Background(), MustParse(dsn, std::move(vars)));
  return pool ? std::move(*pool) : nullptr;
}

// Every row of a query, or the error of the query or of its rows.
inline Result<std::vector<Values>> QueryAll(Pool& pool, std::string_view sql,
                                            std::vector<Value> args = {},
                                            const Context& ctx = Context::Background()) {
  auto rows = pool.Query(ctx, sql, args);
  if (!rows) return Fail(rows.error());
  std::vector<Values> out;
  while ((*rows)->Next()) {
    auto values = (*rows)->RowValues();
    if (!values) return Fail(values.error());
    out.push_back(std::move(*values));
  }
  if ((*rows)->Err()) return Fail(*(*rows)->Err());
  return out;
}

// The single value of a one-row, one-column query as text (empty on failure, which fails
// the test).
inline std::string QueryText(Pool& pool, std::string_view sql, std::vector<Value> args = {}) {
  auto rows = QueryAll(pool, sql, std::move(args));
  if (!rows) {
    ADD_FAILURE() << sql << ": " << rows.error().Message();
    return "";
  }
  if (rows->size() != 1 || rows->front().size() != 1) {
    ADD_FAILURE() << sql << ": expected one value";
    return "";
  }
  const Value& v = rows->front().front();
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  if (auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
  return "";
}

// The error message of the first statement on a new pool over `dsn`, or "ok".
inline std::string FirstStatementError(std::string_view dsn,
                                       std::map<std::string, std::string> vars = {}) {
  auto pool = MakePool(dsn, std::move(vars));
  if (!pool) return "no pool";
  auto tag = pool->Exec(Context::Background(), "select 1", {});
  pool->Close();
  return tag ? "ok" : tag.error().Message();
}

// A TCP port on 127.0.0.1 on which nothing listens.
inline int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace veltrane::pg::testing
