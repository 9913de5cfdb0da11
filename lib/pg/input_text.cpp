/*
 * Implements InputText's per-byte secret flags. Every operation that builds a text from another
 * carries each byte's flag to the byte it becomes, and Shown collapses each run of flagged bytes
 * into one kMask. The flag vector stays empty until some byte is marked, so Shown, Sub and both
 * Append overloads test for emptiness before indexing it, and padding it to full length when a
 * secret first appears.
 */
#include "lib/pg/input_text.h"

#include <algorithm>

#include "lib/pg/keyword_value.h"
#include "lib/pg/password_mask.h"
#include "lib/pg/url.h"

namespace veltrane::pg {

InputText InputText::Scan(std::string_view text) {
  InputText out{std::string(text)};
  std::vector<Span> spans = FindSecretSpans(text);
  // Spans may overlap many times over ("password=password=..."): each byte is marked once.
  std::sort(spans.begin(), spans.end(), [](Span a, Span b) { return a.begin < b.begin; });
  std::size_t marked = 0;
  for (Span span : spans) {
    // With the spans sorted by begin, each one is clipped to start after what is already marked. A
    // span lying wholly inside earlier ones becomes empty and is skipped, so marked only ever
    // grows.
    span.begin = std::max(span.begin, marked);
    if (span.begin >= span.end) continue;
    out.MarkSecret(span);
    marked = span.end;
  }
  return out;
}

std::string InputText::Shown(std::string_view piece) const {
  if (secret_.empty()) return std::string(piece);
  // The piece must be a view into text_; its offset there lets the loop index the flags of text_.
  const std::size_t offset = static_cast<std::size_t>(piece.data() - text_.data());
  std::string out;
  for (std::size_t i = 0; i < piece.size();) {
    if (!secret_[offset + i]) {
      out += piece[i++];
      continue;
    }
    // A run of any length becomes one mask, including a run cut short by either edge of the piece.
    out += kMask;
    while (i < piece.size() && secret_[offset + i]) ++i;
  }
  return out;
}

InputText InputText::Sub(std::size_t pos, std::size_t count) const {
  pos = std::min(pos, text_.size());
  count = std::min(count, text_.size() - pos);
  InputText out{text_.substr(pos, count)};
  if (!secret_.empty() &&
      std::any_of(secret_.begin() + pos, secret_.begin() + pos + count, [](bool b) { return b; })) {
    out.secret_.assign(secret_.begin() + pos, secret_.begin() + pos + count);
  }
  return out;
}

InputText InputText::Trimmed() const {
  const std::string_view trimmed = TrimBlanks(text_);
  // The empty view TrimBlanks returns for an all-blank text may not point into text_, so the
  // pointer arithmetic below is skipped for it.
  if (trimmed.empty()) return InputText();
  return Sub(static_cast<std::size_t>(trimmed.data() - text_.data()), trimmed.size());
}

void InputText::Append(const InputText& other) {
  if (!secret_.empty() || other.HasSecret()) {
    // An empty vector means all bytes are plain, so it is padded to the current length before
    // flags are appended after it.
    secret_.resize(text_.size(), false);
    if (other.HasSecret()) {
      secret_.insert(secret_.end(), other.secret_.begin(), other.secret_.end());
    } else {
      secret_.resize(text_.size() + other.text_.size(), false);
    }
  }
  text_ += other.text_;
}

void InputText::Append(char c, bool secret) {
  if (secret || !secret_.empty()) {
    // Pads to the current length for the same reason, then records this byte's flag.
    secret_.resize(text_.size(), false);
    secret_.push_back(secret);
  }
  text_ += c;
}

void InputText::MarkSecret(Span span) {
  span.end = std::min(span.end, text_.size());
  if (span.begin >= span.end) return;
  // Grows the vector from empty on the first mark, with every earlier byte left plain.
  secret_.resize(text_.size(), false);
  std::fill(secret_.begin() + span.begin, secret_.begin() + span.end, true);
}

InputText InputText::Unescaped() const {
  // Two passes, as the reader takes a value: "\\'" keeps one backslash and its quote.
  auto replace = [](const InputText& in, char second) {
    InputText out;
    const std::string& s = in.text_;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == second) {
        // An escape pair becomes one byte, which is secret if either of its source bytes was.
        out.Append(second, in.IsSecret(i) || in.IsSecret(i + 1));
        ++i;
      } else {
        out.Append(s[i], in.IsSecret(i));
      }
    }
    return out;
  };
  // Halving backslashes first turns the four bytes backslash, backslash, backslash, quote into
  // backslash, backslash, quote, and the second pass then leaves backslash, quote.
  return replace(replace(*this, '\\'), '\'');
}

InputText InputText::Decoded(bool form) const {
  InputText out;
  const std::string& s = text_;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // The bound needs both hex digits to lie inside the text; a short or non-hex escape falls
    // through and is copied byte by byte.
    if (s[i] == '%' && i + 2 < s.size() && HexValue(s[i + 1]) >= 0 && HexValue(s[i + 2]) >= 0) {
      const bool secret = IsSecret(i) || IsSecret(i + 1) || IsSecret(i + 2);
      out.Append(static_cast<char>(HexValue(s[i + 1]) * 16 + HexValue(s[i + 2])), secret);
      i += 2;
    } else {
      // A '+' becomes a space only in form mode, and it keeps its own flag either way.
      out.Append(form && s[i] == '+' ? ' ' : s[i], IsSecret(i));
    }
  }
  return out;
}

}  // namespace veltrane::pg
