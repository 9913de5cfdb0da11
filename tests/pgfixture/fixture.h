#pragma once

// Access to the throwaway PostgreSQL 15 clusters that tests/pgfixture/pgfixture starts as the
// CTest fixture `pg`. Tests registered with veltrane_add_pg_test() get PGFIX_DIR and read the
// clusters' settings from $PGFIX_DIR/env through GetFixture().
//
// ctest runs tests in parallel against the same clusters: every test works only on tables,
// databases and roles it creates under a name from UniqueName(), and never changes the shared
// roles, the server settings or another test's objects. A run of db-cleanup reaches every table of
// a cloud in its database, so such tests use a database of their own
// (RunSql("CREATE DATABASE " + name + " OWNER trust_user")). RunSql() works as the superuser:
// start the SQL with "SET ROLE trust_user;" to make what it creates trust_user's.
//
// Main cluster (port, alt_host, sockdir): TLS on, with a server certificate for "localhost" and
// 127.0.0.1 but not alt_host (127.0.0.2), signed by `ca`. Roles and how they log in over TCP:
//   trust_user    trust
//   pw_user       password (clear text), pw_password
//   md5_user      md5, password stored as MD5, md5_password
//   scram_user    scram-sha-256, scram_password
//   cert_user     TLS client certificate only (client_cert with client_key, or client_key_enc
//                 with client_key_pass)
//   ro_user       scram-sha-256, ro_password; default_transaction_read_only = on
//   sslonly_user  rejected without TLS; scram-sha-256, sslonly_password, over TLS
//   postgres      superuser, trust over TCP and the Unix socket
// Over the Unix socket: postgres and trust_user trust, pw_user password, md5_user md5, every
// other role scram-sha-256. Every role may create in the databases postgres and `database`
// (veltrane, owned by trust_user) and in their schema public.
// Second cluster (nossl_port, same sockdir): TLS off, the same roles, trust for everyone.
// Server commands (pg_ctl on `data` or `nossl_data`) must run through `runas` when it is set.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace veltrane::testing {

struct Fixture {
  std::string dir;
  std::string host;      // 127.0.0.1, named in the server certificate
  std::string alt_host;  // 127.0.0.2, same server, not named in the server certificate
  std::string port;
  std::string sockdir;
  std::string nossl_port;
  std::string certdir;
  std::string ca;
  std::string other_ca;  // a CA that signed nothing the servers use
  std::string client_cert;
  std::string client_key;      // PEM, not encrypted
  std::string client_key_enc;  // the same key, traditional PEM encrypted with client_key_pass
  std::string client_key_pass;
  std::string pw_password;
  std::string md5_password;
  std::string scram_password;
  std::string ro_password;
  std::string sslonly_password;
  std::string database;
  std::string psql;
  std::string bin;
  std::string runas;  // command prefix that runs a server command as the server's user, or empty
  std::string data;
  std::string nossl_data;
};

namespace fixture_internal {

[[noreturn]] inline void Die(const std::string& message) {
  std::fprintf(stderr, "pgfixture: %s\n", message.c_str());
  std::fflush(stderr);
  std::exit(1);
}

inline Fixture Load() {
  const char* dir = std::getenv("PGFIX_DIR");
  if (dir == nullptr || *dir == '\0') {
    Die("PGFIX_DIR is not set; run this test through ctest, whose fixture pgfixture_start "
        "starts the PostgreSQL server");
  }
  const std::string path = std::string(dir) + "/env";
  std::ifstream in(path);
  if (!in) {
    Die(path + " is missing; the fixture pgfixture_start did not run or failed");
  }
  std::map<std::string, std::string> values;
  for (std::string line; std::getline(in, line);) {
    const auto eq = line.find('=');
    if (eq != std::string::npos) {
      values[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  Fixture f;
  const std::pair<const char*, std::string*> fields[] = {
      {"PGFIX_DIR", &f.dir},
      {"PGFIX_HOST", &f.host},
      {"PGFIX_ALT_HOST", &f.alt_host},
      {"PGFIX_PORT", &f.port},
      {"PGFIX_SOCKDIR", &f.sockdir},
      {"PGFIX_NOSSL_PORT", &f.nossl_port},
      {"PGFIX_CERTDIR", &f.certdir},
      {"PGFIX_CA", &f.ca},
      {"PGFIX_OTHER_CA", &f.other_ca},
      {"PGFIX_CLIENT_CERT", &f.client_cert},
      {"PGFIX_CLIENT_KEY", &f.client_key},
      {"PGFIX_CLIENT_KEY_ENC", &f.client_key_enc},
      {"PGFIX_CLIENT_KEY_PASS", &f.client_key_pass},
      {"PGFIX_PW_PASSWORD", &f.pw_password},
      {"PGFIX_MD5_PASSWORD", &f.md5_password},
      {"PGFIX_SCRAM_PASSWORD", &f.scram_password},
      {"PGFIX_RO_PASSWORD", &f.ro_password},
      {"PGFIX_SSLONLY_PASSWORD", &f.sslonly_password},
      {"PGFIX_DATABASE", &f.database},
      {"PGFIX_PSQL", &f.psql},
      {"PGFIX_BIN", &f.bin},
      {"PGFIX_RUNAS", &f.runas},
      {"PGFIX_DATA", &f.data},
      {"PGFIX_NOSSL_DATA", &f.nossl_data},
  };
  for (const auto& [key, field] : fields) {
    const auto it = values.find(key);
    if (it == values.end()) {
      Die(path + " has no " + key);
    }
    *field = it->second;
  }
  return f;
}

}  // namespace fixture_internal

// Exits the test process with a message naming the cause when the fixture is not there.
inline const Fixture& GetFixture() {
  static const Fixture fixture = fixture_internal::Load();
  return fixture;
}

struct CommandResult {
  int exit_code = -1;  // the exit status, or -1 when the command did not exit normally
  std::string out;
  std::string err;
};

// This process's environment without its libpq variables (PG*, PGFIX_* kept), plus `env`
// ("KEY=VALUE"): what every child of a test starts with.
inline std::vector<std::string> ChildEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> strings;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.starts_with("PG") && !entry.starts_with("PGFIX_")) continue;
    strings.emplace_back(entry);
  }
  strings.insert(strings.end(), env.begin(), env.end());
  return strings;
}

// The null-terminated array of C strings that exec-style calls take; `strings` must outlive it.
inline std::vector<char*> CStringArray(const std::vector<std::string>& strings) {
  std::vector<char*> array;
  for (const auto& s : strings) array.push_back(const_cast<char*>(s.c_str()));
  array.push_back(nullptr);
  return array;
}

// Runs argv[0] (looked up in PATH) with `input` on its standard input. The child inherits this
// process's environment without its libpq variables (PG*, PGFIX_* kept), plus `env` ("KEY=VALUE").
inline CommandResult RunCommand(const std::vector<std::string>& argv,
                                const std::vector<std::string>& env = {},
                                std::string_view input = {}) {
  CommandResult result;
  std::vector<std::string> env_strings = ChildEnvironment(env);
  std::vector<char*> c_argv = CStringArray(argv);
  std::vector<char*> c_env = CStringArray(env_strings);

  // Standard input is a socket so that a child which exits early cannot raise SIGPIPE here.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in_pipe) != 0 ||
      pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0) {
    result.err = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  pid_t pid = -1;
  const int spawn_error =
      posix_spawnp(&pid, c_argv[0], &actions, nullptr, c_argv.data(), c_env.data());
  posix_spawn_file_actions_destroy(&actions);
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (spawn_error != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    result.err = argv[0] + ": " + std::strerror(spawn_error);
    return result;
  }

  // Feed stdin and drain both outputs together, so no pipe fills while the child waits on another.
  int in_fd = in_pipe[1];
  std::size_t written = 0;
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  pollfd fds[3] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}, {in_fd, POLLOUT, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd >= 0 && fds[i].revents != 0) {
        char buffer[4096];
        const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
        if (n > 0) {
          sinks[i]->append(buffer, static_cast<std::size_t>(n));
        } else if (n == 0 || errno != EINTR) {
          close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    if (fds[2].fd >= 0 && fds[2].revents != 0) {
      bool done = (fds[2].revents & POLLOUT) == 0;
      if (!done) {
        const ssize_t n =
            send(fds[2].fd, input.data() + written, input.size() - written, MSG_NOSIGNAL);
        if (n > 0) written += static_cast<std::size_t>(n);
        done = n < 0 ? errno != EINTR && errno != EAGAIN : written == input.size();
      }
      if (done) {
        close(fds[2].fd);
        fds[2].fd = -1;
      }
    }
  }
  if (fds[2].fd >= 0) close(fds[2].fd);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs SQL (one or more statements, psql meta-commands allowed) as the superuser over the main
// cluster's Unix socket, and returns psql's unaligned, tuples-only output without its final
// newline. A failing statement fails the current test with psql's message.
inline std::string RunSql(std::string_view sql, std::string_view database = "postgres") {
  const Fixture& f = GetFixture();
  const CommandResult r =
      RunCommand({f.psql, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", f.sockdir, "-p",
                  f.port, "-U", "postgres", "-d", std::string(database)},
                 {}, sql);
  if (r.exit_code != 0) {
    ADD_FAILURE() << "SQL failed (psql exit " << r.exit_code << "): " << r.err << "\nSQL: " << sql;
  }
  std::string out = r.out;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// A lower-case identifier that no other test, in this process or another, gets at the same time.
inline std::string UniqueName(std::string_view prefix) {
  static const unsigned session = std::random_device{}();
  static std::atomic<unsigned> counter{0};
  char suffix[48];
  std::snprintf(suffix, sizeof suffix, "_%d_%08x_%u", static_cast<int>(getpid()), session,
                counter.fetch_add(1));
  return std::string(prefix) + suffix;
}

}  // namespace veltrane::testing
