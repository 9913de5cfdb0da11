#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace veltrane::pg {

// A range [begin, end) of bytes of a text.
struct Span {
  std::size_t begin;
  std::size_t end;
};

// A text read from the user's input (connection string, service file, environment) that
// knows which of its bytes are secret. Readers carry the knowledge into every value they cut
// or decode from it, so a message can show any value, or any piece of one, through Shown:
// what is secret is decided once, where the input is read, never guessed from a message.
class InputText {
 public:
  static constexpr std::string_view kMask = "xxxxx";

  InputText() = default;
  // A text with nothing secret in it.
  InputText(std::string text) : text_(std::move(text)) {}  // NOLINT: a plain text is one
  // A text whose secret parts are what FindSecretSpans sees in it.
  static InputText Scan(std::string_view text);

  const std::string& Text() const { return text_; }
  bool Empty() const { return text_.empty(); }
  bool HasSecret() const { return !secret_.empty(); }

  // The text as a message may show it: every run of secret bytes replaced by kMask.
  std::string Shown() const { return Shown(text_); }
  // A piece of Text() (a view into it) as a message may show it.
  std::string Shown(std::string_view piece) const;

  InputText Sub(std::size_t pos, std::size_t count = std::string::npos) const;
  InputText Trimmed() const;  // without blanks at either end
  void Append(const InputText& other);
  void Append(char c, bool secret);
  // Marks the bytes of `span` secret.
  void MarkSecret(Span span);
  void MarkAllSecret() { MarkSecret({0, text_.size()}); }
  bool IsSecret(std::size_t i) const { return !secret_.empty() && secret_[i]; }

  friend bool operator==(const InputText& a, std::string_view b) { return a.text_ == b; }

  // The value as the keyword/value reader takes it: doubled backslashes halved, then
  // backslashes before "'" dropped.
  InputText Unescaped() const;
  // %XX escapes decoded (and '+' as a space when `form`); a malformed escape stays as written.
  InputText Decoded(bool form) const;

 private:
  std::string text_;
  std::vector<bool> secret_;  // empty when nothing is secret, else one flag per byte
};

}  // namespace veltrane::pg
