#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace veltrane::pg::wire {

constexpr std::int32_t kProtocolVersion = 3 << 16;
constexpr std::int32_t kSslRequestCode = 80877103;

// One backend message: its type byte and its body, which lives in the reader's buffer until
// the next read.
struct Message {
  char type;
  std::string_view body;
};

// Encodes frontend messages back to back into one buffer, so that a batch of messages
// leaves in a single write.
class Writer {
 public:
  void Clear() { buf_.clear(); }
  const std::string& Data() const { return buf_; }
  bool Empty() const { return buf_.empty(); }

  // The untyped startup message; `params` are name/value pairs, in order.
  void Startup(std::span<const std::pair<std::string, std::string>> params);
  void SslRequest();

  void Query(std::string_view sql);
  void Parse(std::string_view name, std::string_view sql,
             std::span<const std::uint32_t> param_oids);
  // Parameters are sent in text format, nullopt as SQL NULL; results are asked in text format.
  void Bind(std::string_view statement, std::span<const std::optional<std::string>> params);
  void Describe(char kind, std::string_view name);
  void Execute();
  void Close(char kind, std::string_view name);
  void Sync();
  void Terminate();
  void CopyFail(std::string_view reason);
  void Password(std::string_view password);
  void SaslInitialResponse(std::string_view mechanism, std::string_view data);
  void SaslResponse(std::string_view data);

 private:
  void Begin(char type);
  void End();
  void Int32(std::int32_t v);
  void Int16(std::int16_t v);
  void CString(std::string_view s);
  void Bytes(std::string_view s) { buf_.append(s); }

  std::string buf_;
  std::size_t start_ = 0;
};

// Reads the fields of one backend message body in order. Reading past the end yields
// zero values and marks the reader failed, so callers check Ok() once at the end.
class BodyReader {
 public:
  explicit BodyReader(std::string_view body) : body_(body) {}
  std::int32_t Int32();
  std::int16_t Int16();
  std::uint8_t Byte();
  std::string_view CString();
  std::string_view Bytes(std::size_t n);
  std::string_view Rest();
  bool Ok() const { return ok_; }
  std::size_t Remaining() const { return body_.size() - pos_; }

 private:
  std::string_view body_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace veltrane::pg::wire
