// The connection-string reader on arbitrary input, with the process replaced by a fake: the
// environment variables and the files it may read come from the input, never from the machine.
//
// Input: sections separated by a line "%%". The first is the connection string (without the
// line feed before the separator); the second holds NAME=VALUE lines, the environment; every
// further section is a file, its first line the path and the rest the contents. The user is
// "fuzz" with the home /home/fuzz.
//
// Invariants: no crash; the same input gives the same result; a parsed configuration is
// usable (hosts, ports, attempts and pool size in range); a password that came from the
// environment never shows in a message.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/check.h"
#include "lib/pg/conn_string.h"
#include "lib/pg/file.h"

namespace {

using veltrane::fuzz::Check;

std::map<std::string, std::string>* fake_files = nullptr;

std::vector<std::string_view> SplitSections(std::string_view input) {
  constexpr std::string_view kSeparator = "\n%%\n";
  std::vector<std::string_view> sections;
  while (true) {
    const auto at = input.find(kSeparator);
    sections.push_back(input.substr(0, at));
    if (at == std::string_view::npos) break;
    input.remove_prefix(at + kSeparator.size());
  }
  return sections;
}

}  // namespace

// Every file the reader opens goes through this one function; the fuzz target replaces the
// library's version with one that serves only the files of the input.
namespace veltrane::pg {
Result<std::string> ReadFile(const std::string& path) {
  if (fake_files != nullptr) {
    if (const auto it = fake_files->find(path); it != fake_files->end()) return it->second;
  }
  return Fail("open " + path + ": No such file or directory");
}
}  // namespace veltrane::pg

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using veltrane::pg::Environment;
  const auto sections = SplitSections(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string conn_string(sections[0]);

  std::map<std::string, std::string> variables;
  if (sections.size() > 1) {
    std::string_view lines = sections[1];
    while (!lines.empty()) {
      const auto end = lines.find('\n');
      const std::string_view line = lines.substr(0, end);
      if (const auto eq = line.find('='); eq != std::string_view::npos) {
        variables[std::string(line.substr(0, eq))] = std::string(line.substr(eq + 1));
      }
      if (end == std::string_view::npos) break;
      lines.remove_prefix(end + 1);
    }
  }
  std::map<std::string, std::string> files;
  for (std::size_t i = 2; i < sections.size(); ++i) {
    const auto end = sections[i].find('\n');
    const std::string_view path = sections[i].substr(0, end);
    files[std::string(path)] =
        end == std::string_view::npos ? std::string() : std::string(sections[i].substr(end + 1));
  }
  fake_files = &files;

  Environment env;
  env.get_env = [&variables](const std::string& name) -> std::optional<std::string> {
    if (const auto it = variables.find(name); it != variables.end()) return it->second;
    return std::nullopt;
  };
  env.user = Environment::User{"fuzz", "/home/fuzz"};
  env.path_exists = [&files](const std::string& path) { return files.contains(path); };
  env.processors = 2;

  const auto config = veltrane::pg::ParseConfig(conn_string, env);
  const auto again = veltrane::pg::ParseConfig(conn_string, env);
  fake_files = nullptr;

  Check(config.has_value() == again.has_value(), "the same input gives the same outcome");
  if (!config) {
    const std::string& message = config.error().Message();
    Check(message == again.error().Message(), "the same input gives the same message");
    Check(!message.empty(), "a failure says why");
    // A password from the environment never reaches a message: with another password of
    // the same length the message stays the same.
    if (const auto pw = variables.find("PGPASSWORD");
        pw != variables.end() && !pw->second.empty()) {
      const std::string original = pw->second;
      pw->second.assign(original.size(), original[0] == 'x' ? 'y' : 'x');
      fake_files = &files;
      const auto other = veltrane::pg::ParseConfig(conn_string, env);
      fake_files = nullptr;
      pw->second = original;
      Check(!other && other.error().Message() == message,
            "a password from the environment never shows in a message");
    }
    return 0;
  }

  Check(config->max_conns >= 1, "the pool allows at least one connection");
  Check(!config->conn.hosts.empty(), "a configuration names at least one host");
  for (const auto& host : config->conn.hosts) {
    Check(host.port != 0, "ports are in range");
    Check(!host.attempts.empty(), "every host has an attempt");
    if (host.unix_socket) {
      Check(host.attempts.size() == 1 && !host.attempts[0].has_value(),
            "a Unix-domain socket is tried once, without TLS");
      // The directory may come out cleaned ("//" or a trailing "/" folded), as a path join does.
      Check(host.socket_path.starts_with("/") &&
                host.socket_path.ends_with("/.s.PGSQL." + std::to_string(host.port)),
            "the socket path is the directory joined with the port");
    }
    for (const auto& attempt : host.attempts) {
      Check(!attempt || attempt->ctx != nullptr, "a TLS attempt has its TLS context");
    }
  }
  return 0;
}
