#include "lib/pg/saslprep.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <unicode/usprep.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace veltrane::pg {
namespace {

// UTF-16 text of a secret, wiped when it goes.
class SecretUtf16 {
 public:
  explicit SecretUtf16(std::size_t size) : units_(size) {}
  SecretUtf16(const SecretUtf16&) = delete;
  SecretUtf16& operator=(const SecretUtf16&) = delete;
  ~SecretUtf16() { Wipe(); }

  UChar* Data() { return units_.data(); }
  std::int32_t Capacity() const { return static_cast<std::int32_t>(units_.size()); }
  void Resize(std::size_t size) {
    Wipe();
    units_.assign(size, 0);
  }

 private:
  void Wipe() { OPENSSL_cleanse(units_.data(), units_.size() * sizeof(UChar)); }

  std::vector<UChar> units_;
};

using ProfilePtr = std::unique_ptr<UStringPrepProfile, decltype(&usprep_close)>;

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

  ProfilePtr profile(usprep_openByType(USPREP_RFC4013_SASLPREP, &status), &usprep_close);
  if (U_FAILURE(status)) return Fail(PrepareError(status));
  // Normalisation can lengthen the text; the first call tells by how much when it does.
  SecretUtf16 out(password.size() + 16);
  std::int32_t out_len = usprep_prepare(profile.get(), in.Data(), in_len, out.Data(),
                                        out.Capacity(), USPREP_DEFAULT, nullptr, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    out.Resize(static_cast<std::size_t>(out_len));
    out_len = usprep_prepare(profile.get(), in.Data(), in_len, out.Data(), out.Capacity(),
                             USPREP_DEFAULT, nullptr, &status);
  }
  if (status == U_MEMORY_ALLOCATION_ERROR) return Fail(PrepareError(status));
  // A prohibited, unassigned or bidirectionally mixed password, or one that maps to nothing,
  // the server takes as it is.
  if (U_FAILURE(status) || out_len <= 0 || out_len > INT32_MAX / 3) return std::string(password);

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
