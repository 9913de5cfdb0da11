#include "lib/pg/conn_string.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <pwd.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "lib/pg/duration.h"
#include "lib/pg/keyword_value.h"
#include "lib/pg/number.h"
#include "lib/pg/passfile.h"
#include "lib/pg/password_mask.h"
#include "lib/pg/service_file.h"
#include "lib/pg/tls_config.h"
#include "lib/pg/url.h"

namespace veltrane::pg {

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kEnvironment = {{
    {"PGHOST", "host"},
    {"PGPORT", "port"},
    {"PGDATABASE", "database"},
    {"PGUSER", "user"},
    {"PGPASSWORD", "password"},
    {"PGPASSFILE", "passfile"},
    {"PGAPPNAME", "application_name"},
    {"PGCONNECT_TIMEOUT", "connect_timeout"},
    {"PGSSLMODE", "sslmode"},
    {"PGSSLKEY", "sslkey"},
    {"PGSSLCERT", "sslcert"},
    {"PGSSLSNI", "sslsni"},
    {"PGSSLROOTCERT", "sslrootcert"},
    {"PGSSLPASSWORD", "sslpassword"},
    {"PGTARGETSESSIONATTRS", "target_session_attrs"},
    {"PGSERVICE", "service"},
    {"PGSERVICEFILE", "servicefile"},
}};

// Keywords the client itself consumes; every other keyword goes to the server.
const std::set<std::string, std::less<>> kClientKeywords = {
    "host",
    "port",
    "database",
    "user",
    "password",
    "passfile",
    "connect_timeout",
    "sslmode",
    "sslrootcert",
    "sslcert",
    "sslkey",
    "sslpassword",
    "sslsni",
    "target_session_attrs",
    "service",
    "servicefile",
    "krbsrvname",
    "krbspn",
    "statement_cache_capacity",
    "description_cache_capacity",
    "default_query_exec_mode",
    "pool_max_conns",
    "pool_min_conns",
    "pool_max_conn_lifetime",
    "pool_max_conn_idle_time",
    "pool_health_check_period",
    "pool_max_conn_lifetime_jitter",
};

constexpr std::array<std::string_view, 3> kSocketDirs = {"/var/run/postgresql", "/private/tmp",
                                                         "/tmp"};

std::string_view CanonicalKeyword(std::string_view keyword) {
  return keyword == "dbname" ? std::string_view("database") : keyword;
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

std::vector<std::string> SplitCommas(std::string_view s) {
  std::vector<std::string> items;
  while (true) {
    std::size_t comma = s.find(',');
    items.emplace_back(s.substr(0, comma));
    if (comma == std::string_view::npos) return items;
    s.remove_prefix(comma + 1);
  }
}

std::optional<std::string> Lookup(const Settings& settings, std::string_view keyword) {
  auto it = settings.find(keyword);
  if (it == settings.end()) return std::nullopt;
  return it->second;
}

std::string ValueOr(const Settings& settings, std::string_view keyword) {
  return Lookup(settings, keyword).value_or("");
}

Settings DefaultSettings(const Environment& env) {
  Settings settings;
  settings["host"] = "localhost";
  for (std::string_view dir : kSocketDirs) {
    if (env.path_exists(std::string(dir))) {
      settings["host"] = std::string(dir);
      break;
    }
  }
  settings["port"] = "5432";
  settings["target_session_attrs"] = "any";
  if (!env.user) return settings;
  settings["user"] = env.user->name;
  // An empty home directory would turn these into paths relative to the working directory.
  const std::string& home = env.user->home;
  if (home.empty()) return settings;
  settings["passfile"] = JoinPath(home, ".pgpass");
  settings["servicefile"] = JoinPath(home, ".pg_service.conf");
  const std::string dir = JoinPath(home, ".postgresql");
  const std::string cert = JoinPath(dir, "postgresql.crt");
  const std::string key = JoinPath(dir, "postgresql.key");
  if (env.path_exists(cert) && env.path_exists(key)) {
    settings["sslcert"] = cert;
    settings["sslkey"] = key;
  }
  const std::string root = JoinPath(dir, "root.crt");
  if (env.path_exists(root)) settings["sslrootcert"] = root;
  return settings;
}

Settings EnvironmentSettings(const Environment& env) {
  Settings settings;
  for (const auto& [variable, keyword] : kEnvironment) {
    std::optional<std::string> value = env.get_env(std::string(variable));
    if (value && !value->empty()) settings[std::string(keyword)] = std::move(*value);
  }
  return settings;
}

Result<Settings> UrlSettings(std::string_view conn_string) {
  Result<Url> url = ReadUrl(conn_string);
  if (!url) {
    return Fail(
        fmt::format("parse {}: {}", QuoteText(MaskConnString(conn_string)), url.error().Message()));
  }
  Settings settings;
  if (url->has_user_info) {
    settings["user"] = url->user;
    if (url->password) settings["password"] = *url->password;
  }

  std::vector<std::string> hosts;
  std::vector<std::string> ports;
  for (const std::string& item : SplitCommas(url->hosts)) {
    if (item.empty()) continue;
    std::string_view bare = item;
    if (bare.starts_with('[') && bare.ends_with(']')) bare = bare.substr(1, bare.size() - 2);
    if (IsIpAddress(bare) || item.find(':') == std::string::npos) {
      hosts.emplace_back(bare);
      continue;
    }
    Result<HostPort> split = SplitHostPort(item);
    if (!split) {
      return Fail(Error(
          fmt::format("failed to split host:port in '{}', err: {}", item, split.error().Message()),
          split.error()));
    }
    if (!split->host.empty()) hosts.push_back(std::move(split->host));
    if (!split->port.empty()) ports.push_back(std::move(split->port));
  }
  if (!hosts.empty()) settings["host"] = fmt::format("{}", fmt::join(hosts, ","));
  if (!ports.empty()) settings["port"] = fmt::format("{}", fmt::join(ports, ","));

  std::string_view database = url->path;
  if (database.starts_with('/')) database.remove_prefix(1);
  if (!database.empty()) settings["database"] = std::string(database);

  std::set<std::string, std::less<>> from_query;
  for (const auto& [name, value] : url->query) {
    std::string keyword(CanonicalKeyword(name));
    if (!from_query.insert(keyword).second) continue;
    settings[keyword] = value;
  }
  return settings;
}

Result<Settings> KeywordValueSettings(std::string_view conn_string) {
  KeywordValueScan scan = ScanKeywordValues(conn_string);
  if (scan.error) return Fail(*scan.error);
  Settings settings;
  for (KeywordValuePair& pair : scan.pairs) {
    settings[std::string(CanonicalKeyword(pair.keyword))] = std::move(pair.value);
  }
  return settings;
}

Settings Merge(std::initializer_list<const Settings*> sources) {
  Settings merged;
  for (const Settings* source : sources) {
    for (const auto& [keyword, value] : *source) merged[keyword] = value;
  }
  return merged;
}

// Failures of the connection keywords quote the connection string, masked; the cause may
// quote pieces of it too.
Error ParseError(std::string_view conn_string, std::string_view step, const Error& cause) {
  Error masked = MaskDerivedError(conn_string, cause);
  return Error(fmt::format("cannot parse `{}`: {} ({})", MaskConnString(conn_string), step,
                           masked.Message()),
               masked);
}

std::optional<TargetSessionAttrs> ReadTargetSessionAttrs(std::string_view value) {
  if (value == "any") return TargetSessionAttrs::kAny;
  if (value == "read-write") return TargetSessionAttrs::kReadWrite;
  if (value == "read-only") return TargetSessionAttrs::kReadOnly;
  if (value == "primary") return TargetSessionAttrs::kPrimary;
  if (value == "standby") return TargetSessionAttrs::kStandby;
  if (value == "prefer-standby") return TargetSessionAttrs::kPreferStandby;
  return std::nullopt;
}

std::optional<QueryExecMode> ReadQueryExecMode(std::string_view value) {
  if (value == "cache_statement") return QueryExecMode::kCacheStatement;
  if (value == "cache_describe") return QueryExecMode::kCacheDescribe;
  if (value == "describe_exec") return QueryExecMode::kDescribeExec;
  if (value == "exec") return QueryExecMode::kExec;
  if (value == "simple_protocol") return QueryExecMode::kSimpleProtocol;
  return std::nullopt;
}

// Reads an optional 32-bit setting into `out`; the message is "<format>: <cause>".
Status ReadInt32(const Settings& settings, std::string_view keyword, std::string_view format,
                 std::int32_t& out) {
  std::optional<std::string> text = Lookup(settings, keyword);
  if (!text) return {};
  Result<std::int64_t> value = ParseDecimal(*text, 32);
  if (!value) {
    return Fail(Error(fmt::format("{}: {}", format, value.error().Message()), value.error()));
  }
  out = static_cast<std::int32_t>(*value);
  return {};
}

Status ReadDuration(const Settings& settings, std::string_view keyword,
                    std::chrono::nanoseconds& out) {
  std::optional<std::string> text = Lookup(settings, keyword);
  if (!text) return {};
  Result<std::chrono::nanoseconds> value = ParseDuration(*text);
  if (!value) {
    return Fail(
        Error(fmt::format("invalid {}: {}", keyword, value.error().Message()), value.error()));
  }
  out = *value;
  return {};
}

Status ReadPoolSettings(const Settings& settings, int processors, PoolConfig& config) {
  config.max_conns = std::max(4, processors);
  if (Status s =
          ReadInt32(settings, "pool_max_conns", "cannot parse pool_max_conns", config.max_conns);
      !s) {
    return s;
  }
  if (config.max_conns < 1)
    return Fail(fmt::format("pool_max_conns too small: {}", config.max_conns));
  if (Status s =
          ReadInt32(settings, "pool_min_conns", "cannot parse pool_min_conns", config.min_conns);
      !s) {
    return s;
  }
  const std::pair<std::string_view, std::chrono::nanoseconds*> durations[] = {
      {"pool_max_conn_lifetime", &config.max_conn_lifetime},
      {"pool_max_conn_idle_time", &config.max_conn_idle_time},
      {"pool_health_check_period", &config.health_check_period},
      {"pool_max_conn_lifetime_jitter", &config.max_conn_lifetime_jitter},
  };
  for (const auto& [keyword, field] : durations) {
    if (Status s = ReadDuration(settings, keyword, *field); !s) return s;
  }
  return {};
}

}  // namespace

Environment Environment::FromProcess() {
  Environment env;
  env.get_env = [](const std::string& name) -> std::optional<std::string> {
    const char* value = std::getenv(name.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    env.user = User{found->pw_name, found->pw_dir != nullptr ? found->pw_dir : ""};
  }
  env.path_exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  cpu_set_t cpus;
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    env.processors = CPU_COUNT(&cpus);
  } else {
    env.processors = static_cast<int>(std::thread::hardware_concurrency());
  }
  env.processors = std::max(env.processors, 1);
  return env;
}

Result<PoolConfig> ParseConfig(std::string_view conn_string, const Environment& env) {
  const Settings defaults = DefaultSettings(env);
  const Settings from_env = EnvironmentSettings(env);
  Settings from_string;
  if (IsUrl(conn_string)) {
    Result<Settings> parsed = UrlSettings(conn_string);
    if (!parsed) return Fail(ParseError(conn_string, "failed to parse as URL", parsed.error()));
    from_string = std::move(*parsed);
  } else if (!conn_string.empty()) {
    Result<Settings> parsed = KeywordValueSettings(conn_string);
    if (!parsed) return Fail(ParseError(conn_string, "failed to parse as DSN", parsed.error()));
    from_string = std::move(*parsed);
  }

  Settings settings = Merge({&defaults, &from_env, &from_string});
  if (std::optional<std::string> service = Lookup(settings, "service")) {
    Result<Settings> section = ReadServiceSection(ValueOr(settings, "servicefile"), *service);
    if (!section) return Fail(ParseError(conn_string, "failed to read service", section.error()));
    settings = Merge({&defaults, &from_env, &*section, &from_string});
  }

  PoolConfig pool;
  ConnConfig& conn = pool.conn;
  conn.user = ValueOr(settings, "user");
  conn.password = Lookup(settings, "password");
  conn.database = ValueOr(settings, "database");

  if (std::optional<std::string> text = Lookup(settings, "connect_timeout")) {
    Result<std::int64_t> seconds = ParseDecimal(*text, 64);
    if (!seconds) return Fail(ParseError(conn_string, "invalid connect_timeout", seconds.error()));
    if (*seconds < 0) {
      return Fail(ParseError(conn_string, "invalid connect_timeout", Error("negative timeout")));
    }
    conn.connect_timeout = std::chrono::seconds(*seconds);
  }

  const std::vector<std::string> hosts = SplitCommas(ValueOr(settings, "host"));
  const std::vector<std::string> ports = SplitCommas(ValueOr(settings, "port"));
  std::optional<TlsPlan> tls;
  const TlsSettings tls_settings{
      .mode = ValueOr(settings, "sslmode"),
      .root_cert = ValueOr(settings, "sslrootcert"),
      .cert = ValueOr(settings, "sslcert"),
      .key = ValueOr(settings, "sslkey"),
      .key_password = ValueOr(settings, "sslpassword"),
      .sni = ValueOr(settings, "sslsni"),
  };
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    HostConfig host;
    host.host = hosts[i];
    Result<std::uint64_t> port = ParseUnsignedDecimal(i < ports.size() ? ports[i] : ports[0], 16);
    if (!port) return Fail(ParseError(conn_string, "invalid port", port.error()));
    if (*port == 0) return Fail(ParseError(conn_string, "invalid port", Error("outside range")));
    host.port = static_cast<std::uint16_t>(*port);
    if (host.host.starts_with('/')) {
      host.unix_socket = true;
      host.socket_path = JoinPath(host.host, fmt::format(".s.PGSQL.{}", host.port));
      host.attempts = {std::nullopt};
    } else {
      if (!tls) {
        Result<TlsPlan> plan = TlsPlan::Prepare(tls_settings);
        if (!plan) return Fail(ParseError(conn_string, "failed to configure TLS", plan.error()));
        tls = std::move(*plan);
      }
      host.attempts = tls->AttemptsFor(host.host);
    }
    conn.hosts.push_back(std::move(host));
  }

  // Read even when a password is already set, so that the file is consulted the same way
  // on every parse.
  if (std::optional<std::string> passfile = Lookup(settings, "passfile")) {
    const HostConfig& first = conn.hosts.front();
    const std::string port = std::to_string(first.port);
    std::optional<std::string> found = LookUpPassfile(
        *passfile, PassfileQuery{.host = first.unix_socket ? "localhost" : first.host,
                                 .port = port,
                                 .database = conn.database,
                                 .user = conn.user});
    if (!conn.password) conn.password = std::move(found);
  }

  const std::string attrs = ValueOr(settings, "target_session_attrs");
  std::optional<TargetSessionAttrs> target = ReadTargetSessionAttrs(attrs);
  if (!target) {
    return Fail(fmt::format("cannot parse `{}`: unknown target_session_attrs value: {}",
                            MaskConnString(conn_string), MaskDerivedText(conn_string, attrs)));
  }
  conn.target_session_attrs = *target;

  if (Status s = ReadInt32(settings, "statement_cache_capacity",
                           "cannot parse statement_cache_capacity", conn.statement_cache_capacity);
      !s) {
    return Fail(MaskDerivedError(conn_string, s.error()));
  }
  if (Status s =
          ReadInt32(settings, "description_cache_capacity",
                    "cannot parse description_cache_capacity", conn.description_cache_capacity);
      !s) {
    return Fail(MaskDerivedError(conn_string, s.error()));
  }
  if (std::optional<std::string> mode = Lookup(settings, "default_query_exec_mode")) {
    std::optional<QueryExecMode> parsed = ReadQueryExecMode(*mode);
    if (!parsed) {
      return Fail(
          fmt::format("invalid default_query_exec_mode: {}", MaskDerivedText(conn_string, *mode)));
    }
    conn.default_query_exec_mode = *parsed;
  }

  if (Status s = ReadPoolSettings(settings, env.processors, pool); !s) {
    return Fail(MaskDerivedError(conn_string, s.error()));
  }

  for (const auto& [keyword, value] : settings) {
    if (!kClientKeywords.contains(keyword)) conn.runtime_params.emplace_back(keyword, value);
  }
  return pool;
}

}  // namespace veltrane::pg
