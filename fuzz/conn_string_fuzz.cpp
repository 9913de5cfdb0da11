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
// environment never shows in a message; and with every letter of the passwords that the
// connection string and its service files write swapped for another letter of the same case, every
// message of the outcome stays the same, so no piece of a password shows and no word of a message
// is masked.
#include <cctype>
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
#include "lib/pg/keyword_value.h"
#include "lib/pg/url.h"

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

struct Region {
  std::size_t begin;
  std::size_t end;
};

using veltrane::pg::IsBlank;

bool IsPasswordName(std::string_view name) { return name == "password" || name == "sslpassword"; }

// Settings whose values' letters the reader reads: words, units, names of services and files.
bool IsInterpreted(std::string_view name) {
  static constexpr std::string_view kNames[] = {"sslmode",
                                                "target_session_attrs",
                                                "default_query_exec_mode",
                                                "service",
                                                "servicefile",
                                                "sslrootcert",
                                                "sslcert",
                                                "sslkey",
                                                "passfile",
                                                "sslsni",
                                                "pool_max_conn_lifetime",
                                                "pool_max_conn_idle_time",
                                                "pool_health_check_period",
                                                "pool_max_conn_lifetime_jitter"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return false;
}

// The values of the settings whose names `wanted` accepts, as the reader takes them: of a
// keyword/value string, or of a URL's query parameters.
std::vector<Region> ValuesOf(std::string_view s, bool (*wanted)(std::string_view)) {
  std::vector<Region> regions;
  if (!veltrane::pg::IsUrl(s)) {
    for (const auto& pair : veltrane::pg::ScanKeywordValues(s).pairs) {
      if (wanted(pair.keyword)) regions.push_back({pair.value_begin, pair.value_end});
    }
    return regions;
  }
  const std::size_t hash = std::min(s.find('#'), s.size());
  for (std::size_t pair = std::min(s.find('?'), hash) + 1; pair < hash;) {
    const std::size_t pair_end = std::min(s.find('&', pair), hash);
    const std::size_t eq = s.find('=', pair);
    if (eq < pair_end && wanted(veltrane::pg::DecodeLoosely(s.substr(pair, eq - pair), true))) {
      regions.push_back({eq + 1, pair_end});
    }
    pair = pair_end + 1;
  }
  return regions;
}

// Where the value after the "password" at `hit` begins: past blanks, "=" and blanks; npos
// without the "=".
std::size_t ValueAfterKeyword(std::string_view s, std::size_t hit) {
  std::size_t i = hit + 8;
  while (i < s.size() && IsBlank(s[i])) ++i;
  if (i == s.size() || s[i] != '=') return std::string_view::npos;
  for (++i; i < s.size() && IsBlank(s[i]);) ++i;
  return i;
}

// Where the connection string writes a password: the value of a password keyword, and of one
// that the reader never took for one; the password of a URL's user information and of its
// query parameters.
std::vector<Region> PasswordRegions(std::string_view s) {
  std::vector<Region> regions;
  const bool url = veltrane::pg::IsUrl(s);
  // What follows "password" and "=" wherever it stands, also where the reader stopped before it
  // or took it for part of another value: up to the first blank, or in quotes when it begins
  // with one; in a URL, which knows no quotes, up to the first blank or delimiter.
  for (std::size_t hit = s.find("password"); hit != std::string_view::npos;
       hit = s.find("password", hit + 1)) {
    const std::size_t i = ValueAfterKeyword(s, hit);
    if (i == std::string_view::npos) continue;
    std::size_t end = i;
    if (url) {
      constexpr std::string_view kEnds = "&/?#=@";
      while (end < s.size() && !IsBlank(s[end]) && kEnds.find(s[end]) == std::string_view::npos) {
        ++end;
      }
    } else if (end < s.size() && s[end] == '\'') {
      for (++end; end < s.size() && s[end] != '\'';) end += s[end] == '\\' ? 2 : 1;
    } else {
      while (end < s.size() && !IsBlank(s[end])) end += s[end] == '\\' ? 2 : 1;
    }
    regions.push_back({i, std::min(end, s.size())});
  }
  for (const Region& value : ValuesOf(s, IsPasswordName)) regions.push_back(value);
  if (!url) return regions;
  const std::size_t start = s.find("://") + 3;
  const std::size_t authority_end = std::min(s.find_first_of("/?#", start), s.size());
  const std::string_view authority = s.substr(start, authority_end - start);
  // With an '@' after the host part the password may run past the authority; the piece in it
  // is still one.
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (const std::size_t colon = authority.find(':'); colon < at) {
      regions.push_back({start + colon + 1, start + at});
    }
  }
  return regions;
}

// Another letter of the same case and kind for a letter, the character itself otherwise: hex
// letters stay hex letters ("%4a" stays an escape), and n, r, t and v stay among themselves (after
// a backslash, the blanks a message writes as escapes); "f", both, stays.
char SwappedLetter(char c) {
  static constexpr std::string_view kClasses[] = {"abcde", "ABCDEF", "GHIJKLMNOPQRSTUVWXYZ",
                                                  "ghijklmopqsuwxyz", "nrtv"};
  for (std::string_view set : kClasses) {
    if (const std::size_t at = set.find(c); at != std::string_view::npos) {
      return set[(at + 1) % set.size()];
    }
  }
  return c;
}

// `text` with the letters of `regions` swapped, except in a name before "=" (blanks between):
// "password=" within the text taken for a password in a URL the reader refused must stay a
// keyword; and except in `keep`, values whose letters the reader reads where a loose password
// runs into them.
std::string SwapLetters(std::string_view text, const std::vector<Region>& regions,
                        const std::vector<Region>& keep) {
  std::vector<bool> kept(text.size(), false);
  for (std::size_t eq = text.find('='); eq != std::string::npos; eq = text.find('=', eq + 1)) {
    std::size_t i = eq;
    while (i > 0 && IsBlank(text[i - 1])) --i;
    while (i > 0 && (std::isalnum(static_cast<unsigned char>(text[i - 1])) || text[i - 1] == '_' ||
                     text[i - 1] == '%')) {
      kept[--i] = true;
    }
  }
  for (const Region& region : keep) {
    for (std::size_t i = region.begin; i < region.end; ++i) kept[i] = true;
  }
  std::string changed(text);
  for (const Region& region : regions) {
    for (std::size_t i = region.begin; i < region.end; ++i) {
      if (!kept[i]) changed[i] = SwappedLetter(text[i]);
    }
  }
  return changed;
}

// Where the lines of a service file write a password: the value of a password keyword, to the
// end of its line, and what follows "password" and "=" in another value, to the first blank
// (the file knows no quotes); none in the values the reader interprets.
std::vector<Region> ServiceFilePasswordRegions(std::string_view contents) {
  std::vector<Region> regions;
  for (std::size_t begin = 0; begin < contents.size();) {
    const std::size_t end = std::min(contents.find('\n', begin), contents.size());
    const std::string_view line = contents.substr(begin, end - begin);
    const std::size_t eq = line.find('=');
    const std::string_view keyword =
        eq == std::string_view::npos ? line : veltrane::pg::TrimBlanks(line.substr(0, eq));
    if (eq != std::string_view::npos && !keyword.starts_with('[') && !IsInterpreted(keyword)) {
      if (IsPasswordName(keyword)) regions.push_back({begin + eq + 1, end});
      for (std::size_t hit = line.find("password"); hit != std::string_view::npos;
           hit = line.find("password", hit + 1)) {
        const std::size_t i = ValueAfterKeyword(line, hit);
        if (i == std::string_view::npos) continue;
        std::size_t value_end = i;
        while (value_end < line.size() && !IsBlank(line[value_end])) ++value_end;
        regions.push_back({begin + i, begin + value_end});
      }
    }
    begin = end + 1;
  }
  return regions;
}

// Every message of the outcome, causes included.
std::string Outcome(const veltrane::Result<veltrane::pg::PoolConfig>& config) {
  if (config) return "<parsed>";
  std::string out;
  for (const veltrane::Error* e = &config.error(); e != nullptr; e = e->Cause()) {
    out += e->Message() + "\n";
  }
  return out;
}

}  // namespace

// Every file the reader opens goes through this one function; the fuzz target replaces the
// library's version with one that serves only the files of the input.
namespace veltrane::pg {
Result<std::string> ReadFile(const InputText& path) {
  if (fake_files != nullptr) {
    if (const auto it = fake_files->find(path.Text()); it != fake_files->end()) return it->second;
  }
  return Fail("open " + path.Shown() + ": No such file or directory");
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
  // A letter means nothing to either reader where a password stands, so swapping it (see
  // SwappedLetter) changes the parse in nothing. A pass phrase may decide whether a key file
  // decrypts, so not with one.
  if (conn_string.find("sslkey") == std::string::npos && !variables.contains("PGSSLKEY")) {
    const std::string changed = SwapLetters(conn_string, PasswordRegions(conn_string),
                                            ValuesOf(conn_string, IsInterpreted));
    std::map<std::string, std::string> changed_files = files;
    for (auto& [path, contents] : changed_files) {
      if (contents.starts_with('[') || contents.find("\n[") != std::string::npos) {
        contents = SwapLetters(contents, ServiceFilePasswordRegions(contents), {});
      }
    }
    if (changed != conn_string || changed_files != files) {
      fake_files = &changed_files;
      const auto other = veltrane::pg::ParseConfig(changed, env);
      fake_files = nullptr;
      if (Outcome(other) != Outcome(config)) {
        const std::string both = Outcome(config) + "---- with the password's letters swapped (" +
                                 changed + "):\n" + Outcome(other);
        std::fwrite(both.data(), 1, both.size(), stderr);
      }
      Check(Outcome(other) == Outcome(config), "no piece of a password shows in a message");
    }
  }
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
