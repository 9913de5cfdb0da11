#include "lib/pg/saslprep.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "lib/pg/saslprep_tables.h"

namespace veltrane::pg {
namespace {

namespace tables = saslprep_tables;

// UTF-16 text of a secret, wiped when it goes.
class SecretUtf16 {
 public:
  explicit SecretUtf16(std::size_t size) : units_(size) {}
  SecretUtf16(const SecretUtf16&) = delete;
  SecretUtf16& operator=(const SecretUtf16&) = delete;
  ~SecretUtf16() { Wipe(); }

  UChar* Data() { return units_.data(); }
  const UChar* Data() const { return units_.data(); }
  std::int32_t Capacity() const { return static_cast<std::int32_t>(units_.size()); }
  void Resize(std::size_t size) {
    Wipe();
    units_.assign(size, 0);
  }

 private:
  void Wipe() { OPENSSL_cleanse(units_.data(), units_.size() * sizeof(UChar)); }

  std::vector<UChar> units_;
};

bool InTable(std::span<const tables::Range> table, char32_t cp) {
  const auto after = std::upper_bound(table.begin(), table.end(), cp,
                                      [](char32_t c, const tables::Range& r) { return c < r.lo; });
  return after != table.begin() && cp <= (after - 1)->hi;
}

// Non-ASCII spaces become U+0020 and the characters commonly mapped to nothing go; U+200B, in
// both tables, becomes a space, as on the server. `out` holds at least as many units as `in`,
// since no mapping lengthens the text. Returns the length.
std::int32_t Map(const UChar* in, std::int32_t in_len, UChar* out) {
  std::int32_t out_len = 0;
  for (std::int32_t i = 0; i < in_len;) {
    UChar32 cp = 0;
    U16_NEXT_UNSAFE(in, i, cp);
    if (InTable(tables::kNonAsciiSpace, static_cast<char32_t>(cp))) {
      out[out_len++] = 0x20;
    } else if (!InTable(tables::kMappedToNothing, static_cast<char32_t>(cp))) {
      U16_APPEND_UNSAFE(out, out_len, cp);
    }
  }
  return out_len;
}

// The server checks the mapped text, before normalisation: no prohibited or unassigned code
// point, and in text with right-to-left characters, no left-to-right one and a right-to-left
// one at both ends.
bool PassesChecks(const UChar* text, std::int32_t len) {
  bool any_rand_al = false;
  bool any_l = false;
  bool first_rand_al = false;
  bool last_rand_al = false;
  for (std::int32_t i = 0; i < len;) {
    const bool first = i == 0;
    UChar32 cp = 0;
    U16_NEXT_UNSAFE(text, i, cp);
    const auto c = static_cast<char32_t>(cp);
    if (InTable(tables::kProhibited, c)) return false;
    const bool rand_al = InTable(tables::kRandALCat, c);
    if (first) first_rand_al = rand_al;
    last_rand_al = rand_al;
    any_rand_al = any_rand_al || rand_al;
    any_l = any_l || InTable(tables::kLCat, c);
  }
  return !any_rand_al || (!any_l && first_rand_al && last_rand_al);
}

Error PrepareError(UErrorCode status) {
  return Error(fmt::format("cannot prepare the password: {}", u_errorName(status)));
}

}  // namespace

Result<std::string> SaslPrep(std::string_view password) {
  if (std::all_of(password.begin(), password.end(),
                  [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(password);
  }
  // UTF-16 takes at most one unit per UTF-8 byte, and UTF-8 at most three bytes per unit.
  if (password.size() > INT32_MAX / 3) return std::string(password);
  const auto size = static_cast<std::int32_t>(password.size());

  UErrorCode status = U_ZERO_ERROR;
  SecretUtf16 in(password.size());
  std::int32_t in_len = 0;
  u_strFromUTF8(in.Data(), in.Capacity(), &in_len, password.data(), size, &status);
  // The server hashes a password that is not UTF-8 as it is.
  if (U_FAILURE(status)) return std::string(password);

  SecretUtf16 mapped(password.size());
  const std::int32_t mapped_len = Map(in.Data(), in_len, mapped.Data());
  // A password that maps to nothing, or fails the checks, the server takes as it is.
  if (mapped_len == 0 || !PassesChecks(mapped.Data(), mapped_len)) return std::string(password);

  const UNormalizer2* nfkc = unorm2_getNFKCInstance(&status);
  if (U_FAILURE(status)) return Fail(PrepareError(status));
  // Normalisation can lengthen the text; the first call tells by how much when it does.
  SecretUtf16 out(password.size() + 16);
  std::int32_t out_len =
      unorm2_normalize(nfkc, mapped.Data(), mapped_len, out.Data(), out.Capacity(), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.Resize(static_cast<std::size_t>(out_len));
    out_len =
        unorm2_normalize(nfkc, mapped.Data(), mapped_len, out.Data(), out.Capacity(), &status);
  }
  if (U_FAILURE(status)) return Fail(PrepareError(status));
  if (out_len > INT32_MAX / 3) return std::string(password);

  std::string prepared(static_cast<std::size_t>(out_len) * 3, '\0');
  std::int32_t prepared_len = 0;
  u_strToUTF8(prepared.data(), static_cast<std::int32_t>(prepared.size()), &prepared_len,
              out.Data(), out_len, &status);
  if (U_FAILURE(status)) {
    OPENSSL_cleanse(prepared.data(), prepared.size());
    return Fail(PrepareError(status));
  }
  prepared.resize(static_cast<std::size_t>(prepared_len));
  return prepared;
}

}  // namespace veltrane::pg
