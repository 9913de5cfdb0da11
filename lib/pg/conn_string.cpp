/*
 * Builds a PoolConfig from a connection string, either a URL or keyword/value pairs, layered over
 * built-in defaults and PG* environment variables. Merge applies the layers in order with later
 * ones winning, and a service-file section, when one is named, is inserted between the environment
 * and the string. ParseConfig then reads the client keywords into ConnConfig and PoolConfig: hosts
 * paired with ports, TLS attempts per host, the passfile lookup, session and cache options, and
 * pool sizes and durations. Every other keyword becomes a run-time parameter. Values holding
 * secret parts are recorded in shown_forms so that messages show them masked. Environment routes
 * the process lookups through functions, so they can be replaced.
 */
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

// Each variable sets one keyword; EnvironmentSettings skips unset and empty variables.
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

// The first of these that exists becomes the default host (a socket directory); with none of them
// present the default stays "localhost".
constexpr std::array<std::string_view, 3> kSocketDirs = {"/var/run/postgresql", "/private/tmp",
                                                         "/tmp"};

std::string_view CanonicalKeyword(std::string_view keyword) {
  // dbname and database share one key, so the later source wins whichever spelling each one used.
  return keyword == "dbname" ? std::string_view("database") : keyword;
}

// A slash is added only when dir lacks one: "/tmp" and ".s.PGSQL.5432" give "/tmp/.s.PGSQL.5432".
std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string path(dir);
  if (!path.ends_with('/')) path += '/';
  path += name;
  return path;
}

// Always yields at least one item: "" gives one empty item and "a,,b" gives three. Sub keeps each
// item's place in the input so its shown form stays right.
std::vector<InputText> SplitCommas(const InputText& s) {
  std::vector<InputText> items;
  std::size_t pos = 0;
  while (true) {
    std::size_t comma = s.Text().find(',', pos);
    if (comma == std::string::npos) {
      items.push_back(s.Sub(pos));
      return items;
    }
    items.push_back(s.Sub(pos, comma - pos));
    pos = comma + 1;
  }
}

const Setting* Lookup(const Settings& settings, std::string_view keyword) {
  auto it = settings.find(keyword);
  return it == settings.end() ? nullptr : &it->second;
}

// A missing keyword reads as an empty InputText.
InputText ValueOr(const Settings& settings, std::string_view keyword) {
  const Setting* setting = Lookup(settings, keyword);
  return setting ? setting->value : InputText();
}

// The lowest layer. Without a user entry only host, port and target_session_attrs are set; without
// a home directory no file paths are added.
Settings DefaultSettings(const Environment& env) {
  Settings settings;
  auto set = [&settings](std::string_view keyword, std::string value) {
    settings[std::string(keyword)] = ReadSetting(keyword, InputText(std::move(value)));
  };
  set("host", "localhost");
  for (std::string_view dir : kSocketDirs) {
    if (env.path_exists(std::string(dir))) {
      set("host", std::string(dir));
      break;
    }
  }
  set("port", "5432");
  set("target_session_attrs", "any");
  if (!env.user) return settings;
  set("user", env.user->name);
  // An empty home directory would turn these into paths relative to the working directory.
  const std::string& home = env.user->home;
  if (home.empty()) return settings;
  set("passfile", JoinPath(home, ".pgpass"));
  set("servicefile", JoinPath(home, ".pg_service.conf"));
  const std::string dir = JoinPath(home, ".postgresql");
  const std::string cert = JoinPath(dir, "postgresql.crt");
  const std::string key = JoinPath(dir, "postgresql.key");
  // The client certificate is defaulted only when both it and its key exist, so they are never
  // half set.
  if (env.path_exists(cert) && env.path_exists(key)) {
    set("sslcert", cert);
    set("sslkey", key);
  }
  const std::string root = JoinPath(dir, "root.crt");
  if (env.path_exists(root)) set("sslrootcert", root);
  return settings;
}

Settings EnvironmentSettings(const Environment& env) {
  Settings settings;
  for (const auto& [variable, keyword] : kEnvironment) {
    std::optional<std::string> value = env.get_env(std::string(variable));
    if (!value || value->empty()) continue;
    settings[std::string(keyword)] = ReadSetting(keyword, InputText::Scan(*value));
  }
  return settings;
}

// Rejoins items with commas, keeping each item's own InputText.
InputText Joined(const std::vector<InputText>& items) {
  InputText out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out.Append(',', false);
    out.Append(items[i]);
  }
  return out;
}

// User and password are taken only when the URL has user info, and a password only when one was
// written.
Result<Settings> UrlSettings(const InputText& input) {
  Result<Url> url = ReadUrl(input);
  if (!url) {
    return Fail(fmt::format("parse {}: {}", QuoteText(MaskConnString(input.Text())),
                            url.error().Message()));
  }
  Settings settings;
  if (url->has_user_info) {
    settings["user"] = ReadSetting("user", url->user);
    if (url->password) settings["password"] = ReadSetting("password", *url->password);
  }

  std::vector<InputText> hosts;
  std::vector<InputText> ports;
  // Items are split positionally. "db1:5433,[::1],db2" gives the hosts db1, ::1 and db2 and the
  // single port 5433, which ParseConfig then pairs with all three hosts through ports[0]. Empty
  // items are dropped.
  for (const InputText& item : SplitCommas(url->hosts)) {
    if (item.Empty()) continue;
    const std::string_view text = item.Text();
    InputText bare = item;
    if (text.starts_with('[') && text.ends_with(']')) bare = item.Sub(1, text.size() - 2);
    // A bare IPv6 address such as ::1 holds colons but is taken whole, never split as host:port.
    if (IsIpAddress(bare.Text()) || text.find(':') == std::string::npos) {
      hosts.push_back(std::move(bare));
      continue;
    }
    Result<HostPort> split = SplitHostPort(item);
    if (!split) {
      return Fail(Error(fmt::format("failed to split host:port in '{}', err: {}", item.Shown(),
                                    split.error().Message()),
                        split.error()));
    }
    if (!split->host.Empty()) hosts.push_back(std::move(split->host));
    if (!split->port.Empty()) ports.push_back(std::move(split->port));
  }
  if (!hosts.empty()) settings["host"] = ReadSetting("host", Joined(hosts));
  if (!ports.empty()) settings["port"] = ReadSetting("port", Joined(ports));

  InputText database = url->path;
  // The leading slash of the path is dropped; an empty path sets no database.
  if (database.Text().starts_with('/')) database = database.Sub(1);
  if (!database.Empty()) settings["database"] = ReadSetting("database", database);

  std::set<std::string, std::less<>> from_query;
  // The first occurrence of a keyword in the query wins, and later repeats, dbname after database
  // included, are ignored. Query settings still override the user, host, port and database read
  // above.
  for (const auto& [name, value] : url->query) {
    std::string keyword(CanonicalKeyword(name.Text()));
    if (!from_query.insert(keyword).second) continue;
    settings[keyword] = ReadSetting(keyword, name, value);
  }
  return settings;
}

// Unlike the URL form, a later repeat of a keyword overrides an earlier one here.
Result<Settings> KeywordValueSettings(const InputText& input) {
  KeywordValueScan scan = ScanKeywordValues(input.Text());
  if (scan.error) return Fail(*scan.error);
  Settings settings;
  for (const KeywordValuePair& pair : scan.pairs) {
    InputText written = input.Sub(pair.value_begin, pair.value_end - pair.value_begin);
    // A quoted value loses its surrounding quotes before it is unescaped; the range stays tied to
    // the input so masking can find it.
    if (written.Text().starts_with('\'')) written = written.Sub(1, written.Text().size() - 2);
    const std::string_view keyword = CanonicalKeyword(pair.keyword);
    settings[std::string(keyword)] =
        ReadSetting(keyword, input.Sub(pair.keyword_begin, pair.keyword_end - pair.keyword_begin),
                    written.Unescaped());
  }
  return settings;
}

// Later sources win per keyword: defaults, then environment, then any service section, then the
// string.
Settings Merge(std::initializer_list<const Settings*> sources) {
  Settings merged;
  for (const Settings* source : sources) {
    for (const auto& [keyword, value] : *source) merged[keyword] = value;
  }
  return merged;
}

// Failures of the connection keywords quote the connection string, masked; the cause shows
// the values it quotes through InputText::Shown.
Error ParseError(std::string_view conn_string, std::string_view step, const Error& cause) {
  return Error(
      fmt::format("cannot parse `{}`: {} ({})", MaskConnString(conn_string), step, cause.Message()),
      cause);
}

// Matching is exact and case-sensitive; anything else is reported by ParseConfig.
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
  // A missing keyword leaves out at its default, and a failed parse leaves it unchanged.
  const Setting* setting = Lookup(settings, keyword);
  if (!setting) return {};
  Result<std::int64_t> value = ParseDecimal(setting->value, 32);
  if (!value) {
    return Fail(Error(fmt::format("{}: {}", format, value.error().Message()), value.error()));
  }
  out = static_cast<std::int32_t>(*value);
  return {};
}

Status ReadDuration(const Settings& settings, std::string_view keyword,
                    std::chrono::nanoseconds& out) {
  // A missing keyword leaves the PoolConfig default in place.
  const Setting* setting = Lookup(settings, keyword);
  if (!setting) return {};
  Result<std::chrono::nanoseconds> value = ParseDuration(setting->value);
  if (!value) {
    return Fail(
        Error(fmt::format("invalid {}: {}", keyword, value.error().Message()), value.error()));
  }
  out = *value;
  return {};
}

Status ReadPoolSettings(const Settings& settings, int processors, PoolConfig& config) {
  // The default follows the CPU count with a floor of 4: 8 processors give 8, 2 give 4. A value
  // from the settings replaces it and must be at least 1.
  config.max_conns = std::max(4, processors);
  if (Status s =
          ReadInt32(settings, "pool_max_conns", "cannot parse pool_max_conns", config.max_conns);
      !s) {
    return Fail(s.error());
  }
  if (config.max_conns < 1)
    return Fail(fmt::format("pool_max_conns too small: {}", config.max_conns));
  if (Status s =
          ReadInt32(settings, "pool_min_conns", "cannot parse pool_min_conns", config.min_conns);
      !s) {
    return Fail(s.error());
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
  // sysconf may report no limit (-1), so a 16384-byte buffer is used instead.
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd entry{};
  passwd* found = nullptr;
  // When the lookup fails env.user stays empty, and DefaultSettings then sets no user or file
  // defaults.
  if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 &&
      found != nullptr && found->pw_name != nullptr) {
    env.user = User{found->pw_name, found->pw_dir != nullptr ? found->pw_dir : ""};
  }
  env.path_exists = [](const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  };
  cpu_set_t cpus;
  // The affinity mask counts only the CPUs this process may run on. The fallback can return 0,
  // hence the floor of 1.
  if (sched_getaffinity(0, sizeof cpus, &cpus) == 0) {
    env.processors = CPU_COUNT(&cpus);
  } else {
    env.processors = static_cast<int>(std::thread::hardware_concurrency());
  }
  env.processors = std::max(env.processors, 1);
  return env;
}

// Values that reach a message, a server's included, and hold a secret part are shown masked.
void AddShownForm(ConnConfig& conn, const InputText& value) {
  // Values without a secret part need no entry, since they show as written.
  if (value.HasSecret()) conn.shown_forms.emplace_back(value.Text(), value.Shown());
}

// The server cuts a user or database name to the 63 bytes of its names before it repeats one.
void AddShownName(ConnConfig& conn, const InputText& name) {
  constexpr std::size_t kMaxNameBytes = 63;
  AddShownForm(conn, name);
  // A 70-byte name holding a secret gets two entries: the whole name and its first 63 bytes, which
  // is the form the server repeats.
  if (name.Text().size() > kMaxNameBytes) AddShownForm(conn, name.Sub(0, kMaxNameBytes));
}

Result<PoolConfig> ParseConfig(std::string_view conn_string, const Environment& env) {
  const InputText input = InputText::Scan(conn_string);
  const Settings defaults = DefaultSettings(env);
  const Settings from_env = EnvironmentSettings(env);
  Settings from_string;
  // An empty string adds no settings of its own, so only the defaults and the environment apply.
  if (IsUrl(conn_string)) {
    Result<Settings> parsed = UrlSettings(input);
    if (!parsed) return Fail(ParseError(conn_string, "failed to parse as URL", parsed.error()));
    from_string = std::move(*parsed);
  } else if (!conn_string.empty()) {
    Result<Settings> parsed = KeywordValueSettings(input);
    if (!parsed) return Fail(ParseError(conn_string, "failed to parse as DSN", parsed.error()));
    from_string = std::move(*parsed);
  }

  Settings settings = Merge({&defaults, &from_env, &from_string});
  // The service may be named by the environment or by the string. Its file path comes from the
  // merged settings, so PGSERVICEFILE or servicefile can redirect it.
  if (const Setting* service = Lookup(settings, "service")) {
    Result<Settings> section = ReadServiceSection(ValueOr(settings, "servicefile"), service->value);
    if (!section) return Fail(ParseError(conn_string, "failed to read service", section.error()));
    settings = Merge({&defaults, &from_env, &*section, &from_string});
  }

  PoolConfig pool;
  ConnConfig& conn = pool.conn;
  const InputText user = ValueOr(settings, "user");
  const InputText database = ValueOr(settings, "database");
  conn.user = user.Text();
  // A password that is present but empty is still set, so the passfile is not used in its place.
  if (const Setting* password = Lookup(settings, "password"))
    conn.password = password->value.Text();
  conn.database = database.Text();
  AddShownName(conn, user);
  AddShownName(conn, database);

  if (const Setting* timeout = Lookup(settings, "connect_timeout")) {
    // Zero is accepted and means no bound; negative values are refused.
    Result<std::int64_t> seconds = ParseDecimal(timeout->value, 64);
    if (!seconds) return Fail(ParseError(conn_string, "invalid connect_timeout", seconds.error()));
    if (*seconds < 0) {
      return Fail(ParseError(conn_string, "invalid connect_timeout", Error("negative timeout")));
    }
    conn.connect_timeout = std::chrono::seconds(*seconds);
  }

  const std::vector<InputText> hosts = SplitCommas(ValueOr(settings, "host"));
  const std::vector<InputText> ports = SplitCommas(ValueOr(settings, "port"));
  std::optional<TlsPlan> tls;
  const TlsSettings tls_settings{
      .mode = ValueOr(settings, "sslmode").Text(),
      .root_cert = ValueOr(settings, "sslrootcert"),
      .cert = ValueOr(settings, "sslcert"),
      .key = ValueOr(settings, "sslkey"),
      .key_password = ValueOr(settings, "sslpassword").Text(),
      .sni = ValueOr(settings, "sslsni").Text(),
  };
  // Ports pair with hosts by position, and a host past the end of the port list takes the first
  // port; surplus ports are ignored. Because SplitCommas never returns an empty list, hosts always
  // has at least one entry.
  for (std::size_t i = 0; i < hosts.size(); ++i) {
    HostConfig host;
    host.host = hosts[i].Text();
    AddShownForm(conn, hosts[i]);
    Result<std::uint64_t> port = ParseUnsignedDecimal(i < ports.size() ? ports[i] : ports[0], 16);
    if (!port) return Fail(ParseError(conn_string, "invalid port", port.error()));
    // The port is read as an unsigned 16-bit number, so 0 is the only value in range that must
    // still be refused.
    if (*port == 0) return Fail(ParseError(conn_string, "invalid port", Error("outside range")));
    host.port = static_cast<std::uint16_t>(*port);
    // A host starting with '/' names a socket directory and gets a single plain attempt.
    if (host.host.starts_with('/')) {
      host.unix_socket = true;
      host.socket_path = JoinPath(host.host, fmt::format(".s.PGSQL.{}", host.port));
      host.attempts = {std::nullopt};
    } else {
      // The TLS plan is prepared once and only for the first TCP host, so a configuration with
      // only sockets never loads TLS files.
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
  if (const Setting* passfile = Lookup(settings, "passfile")) {
    // The passfile is searched for the first host only, and a socket host is looked up as
    // "localhost".
    const HostConfig& first = conn.hosts.front();
    const std::string port = std::to_string(first.port);
    std::optional<std::string> found = LookUpPassfile(
        passfile->value.Text(), PassfileQuery{.host = first.unix_socket ? "localhost" : first.host,
                                              .port = port,
                                              .database = conn.database,
                                              .user = conn.user});
    // A password from the settings wins over one found in the file.
    if (!conn.password) conn.password = std::move(found);
  }

  // The defaults always set this keyword, so it is present even when no source names it.
  const InputText attrs = ValueOr(settings, "target_session_attrs");
  std::optional<TargetSessionAttrs> target = ReadTargetSessionAttrs(attrs.Text());
  if (!target) {
    return Fail(fmt::format("cannot parse `{}`: unknown target_session_attrs value: {}",
                            MaskConnString(conn_string), attrs.Shown()));
  }
  conn.target_session_attrs = *target;

  if (Status s = ReadInt32(settings, "statement_cache_capacity",
                           "cannot parse statement_cache_capacity", conn.statement_cache_capacity);
      !s) {
    return Fail(s.error());
  }
  if (Status s =
          ReadInt32(settings, "description_cache_capacity",
                    "cannot parse description_cache_capacity", conn.description_cache_capacity);
      !s) {
    return Fail(s.error());
  }
  if (const Setting* mode = Lookup(settings, "default_query_exec_mode")) {
    std::optional<QueryExecMode> parsed = ReadQueryExecMode(mode->value.Text());
    if (!parsed) {
      return Fail(fmt::format("invalid default_query_exec_mode: {}", mode->value.Shown()));
    }
    conn.default_query_exec_mode = *parsed;
  }

  if (Status s = ReadPoolSettings(settings, env.processors, pool); !s) {
    return Fail(s.error());
  }

  for (const auto& [keyword, setting] : settings) {
    // Every keyword the client does not consume goes to the server, and both its name and its
    // value are registered for masking.
    if (kClientKeywords.contains(keyword)) continue;
    conn.runtime_params.emplace_back(keyword, setting.value.Text());
    AddShownForm(conn, setting.keyword);
    AddShownForm(conn, setting.value);
  }
  // A longer value is shown before a shorter one that it holds.
  std::sort(conn.shown_forms.begin(), conn.shown_forms.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return pool;
}

}  // namespace veltrane::pg
