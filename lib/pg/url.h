#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/error.h"
#include "lib/pg/input_text.h"

namespace veltrane::pg {

// A connection URL, scheme://[user[:password]@]hosts[/path][?query][#fragment], where
// hosts is a comma-separated list of host[:port] items (an IPv6 address in brackets, or
// bare when it carries no port).
// The parts keep the secret bytes of the text they were read from.
struct Url {
  std::string scheme;
  bool has_user_info = false;
  InputText user;                                      // percent-decoded
  std::optional<InputText> password;                   // percent-decoded
  InputText hosts;                                     // as written
  InputText path;                                      // percent-decoded, with its leading "/"
  std::vector<std::pair<InputText, InputText>> query;  // form-decoded, in order
  std::optional<std::string> fragment;                 // as written
};

// Whether a connection string takes the URL form: "postgres://" or "postgresql://" in lower case.
bool IsUrl(std::string_view s);

// Reads a URL. A failure message shows what it quotes of the text through InputText::Shown.
Result<Url> ReadUrl(const InputText& text);
inline Result<Url> ReadUrl(std::string_view text) { return ReadUrl(InputText(std::string(text))); }

// The value of a hexadecimal digit, or -1.
int HexValue(char c);

// Decodes %XX escapes (and '+' as a space when `form`), keeping a malformed escape as written.
std::string DecodeLoosely(std::string_view s, bool form);

// True for an IPv4 or IPv6 address literal (no brackets, no zone).
bool IsIpAddress(std::string_view host);

struct HostPort {
  InputText host;
  InputText port;
};

// Splits "host:port" or "[ipv6]:port" (the port may be empty).
Result<HostPort> SplitHostPort(const InputText& item);
inline Result<HostPort> SplitHostPort(std::string_view item) {
  return SplitHostPort(InputText(std::string(item)));
}

}  // namespace veltrane::pg
