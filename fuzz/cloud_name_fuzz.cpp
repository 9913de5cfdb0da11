// The cloud-name check on arbitrary bytes: it accepts exactly the three lower-case names (in
// any letter case as typed) and otherwise refuses with the lower-cased word, its passwords
// masked; the lower-casing it relies on always yields valid UTF-8, keeps the number of
// characters and is idempotent.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "cmd/internal/db_cleanup/sanitize.h"
#include "fuzz/check.h"
#include "lib/pg/password_mask.h"
#include "lib/text/text.h"

namespace {

using veltrane::text::DecodeRune;
using veltrane::text::ToLower;

using veltrane::fuzz::Check;

// Number of characters, and whether every one of them was well formed.
std::pair<std::size_t, bool> CountRunes(std::string_view s) {
  std::size_t count = 0;
  bool valid = true;
  while (!s.empty()) {
    const auto d = DecodeRune(s);
    Check(d.size >= 1 && d.size <= 4 && d.size <= s.size(), "DecodeRune consumes 1 to 4 bytes");
    valid = valid && d.valid;
    s.remove_prefix(d.size);
    ++count;
  }
  return {count, valid};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::string lowered = ToLower(input);

  const auto [input_runes, input_valid] = CountRunes(input);
  const auto [lowered_runes, lowered_valid] = CountRunes(lowered);
  Check(lowered_valid, "ToLower yields valid UTF-8");
  Check(lowered_runes == input_runes, "ToLower keeps the number of characters");
  Check(ToLower(lowered) == lowered, "ToLower is idempotent");
  if (input_valid) {
    bool ascii = true;
    for (unsigned char c : input) ascii = ascii && c < 0x80;
    if (ascii) {
      std::string expected(input);
      for (char& c : expected) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
      Check(lowered == expected, "ASCII lower-cases letter by letter");
    }
  }

  const auto cloud = veltrane::db_cleanup::SanitizeCloudString(input);
  const bool known = lowered == "aws" || lowered == "gcp" || lowered == "azure";
  if (cloud) {
    Check(known, "only the three clouds are accepted");
    Check(*cloud == lowered, "the accepted name is the lower-cased input");
  } else {
    Check(!known, "a cloud name in any letter case is accepted");
    Check(cloud.error().Message() == veltrane::pg::ShowInput(lowered) + " is not a valid cloud",
          "the refusal names the lower-cased input, its passwords masked");
  }
  return 0;
}
