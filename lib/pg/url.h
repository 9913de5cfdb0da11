#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"

namespace veltrane::pg {

// A connection URL, scheme://[user[:password]@]hosts[/path][?query][#fragment], where
// hosts is a comma-separated list of host[:port] items (an IPv6 address in brackets, or
// bare when it carries no port).
struct Url {
  std::string scheme;
  bool has_user_info = false;
  std::string user;                     // percent-decoded
  std::optional<std::string> password;  // percent-decoded
  std::string raw_user;
  std::string hosts;  // as written
  std::string path;   // percent-decoded, with its leading "/"
  std::string raw_path;
  bool has_query = false;
  std::string raw_query;
  std::vector<std::pair<std::string, std::string>> query;  // form-decoded, in order
  std::optional<std::string> fragment;                     // as written
};

// Whether a connection string takes the URL form: "postgres://" or "postgresql://" in lower case.
bool IsUrl(std::string_view s);

// Reads a URL. A failure message never holds any part of the user information.
Result<Url> ReadUrl(std::string_view text);

// The URL written out again with its passwords, in the user information and in the query
// parameters "password" and "sslpassword", replaced by "xxxxx".
std::string RedactedUrl(const Url& url);

// Decodes %XX escapes (and '+' as a space when `form`), keeping a malformed escape as written.
std::string DecodeLoosely(std::string_view s, bool form);

// True for an IPv4 or IPv6 address literal (no brackets, no zone).
bool IsIpAddress(std::string_view host);

struct HostPort {
  std::string host;
  std::string port;
};

// Splits "host:port" or "[ipv6]:port" (the port may be empty).
Result<HostPort> SplitHostPort(std::string_view item);

}  // namespace veltrane::pg
