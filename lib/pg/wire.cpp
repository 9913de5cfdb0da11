/*
 * Builds frontend messages into one growing buffer and reads fields out of backend message bodies.
 * Each Writer message brackets its fields with Begin and End. Begin writes the type byte and a
 * placeholder length, and End patches that length in big-endian order once the body is known.
 * BodyReader walks a body with a single cursor, and the first short read marks it failed and
 * exhausts it.
 */
#include "lib/pg/wire.h"

#include <cstring>

namespace veltrane::pg::wire {

// A zero type writes no type byte, which the untyped startup and SSL request messages need. start_
// marks the length field, so Begin and End must pair without nesting.
void Writer::Begin(char type) {
  if (type != 0) buf_.push_back(type);
  start_ = buf_.size();
  Int32(0);
}

void Writer::End() {
  // The length counts its own four bytes plus the body but not the type byte. Sync, for example,
  // comes out as 'S' 00 00 00 04.
  auto len = static_cast<std::uint32_t>(buf_.size() - start_);
  for (int i = 0; i < 4; ++i) buf_[start_ + i] = static_cast<char>((len >> (24 - 8 * i)) & 0xff);
}

void Writer::Int32(std::int32_t v) {
  auto u = static_cast<std::uint32_t>(v);
  for (int shift = 24; shift >= 0; shift -= 8)
    buf_.push_back(static_cast<char>((u >> shift) & 0xff));
}

void Writer::Int16(std::int16_t v) {
  auto u = static_cast<std::uint16_t>(v);
  buf_.push_back(static_cast<char>(u >> 8));
  buf_.push_back(static_cast<char>(u & 0xff));
}

void Writer::CString(std::string_view s) {
  buf_.append(s);
  buf_.push_back('\0');
}

// The name/value pairs are followed by one extra zero byte that ends the list.
void Writer::Startup(std::span<const std::pair<std::string, std::string>> params) {
  Begin(0);
  Int32(kProtocolVersion);
  for (const auto& [name, value] : params) {
    CString(name);
    CString(value);
  }
  buf_.push_back('\0');
  End();
}

void Writer::SslRequest() {
  Begin(0);
  Int32(kSslRequestCode);
  End();
}

void Writer::Query(std::string_view sql) {
  Begin('Q');
  CString(sql);
  End();
}

void Writer::Parse(std::string_view name, std::string_view sql,
                   std::span<const std::uint32_t> param_oids) {
  Begin('P');
  CString(name);
  CString(sql);
  Int16(static_cast<std::int16_t>(param_oids.size()));
  for (auto oid : param_oids) Int32(static_cast<std::int32_t>(oid));
  End();
}

// The empty name selects the unnamed portal. The first zero count sends every parameter in text
// format. Each NULL is a length of -1 with no bytes, and the trailing zero asks for all result
// columns in text.
void Writer::Bind(std::string_view statement, std::span<const std::optional<std::string>> params) {
  Begin('B');
  CString("");
  CString(statement);
  Int16(0);
  Int16(static_cast<std::int16_t>(params.size()));
  for (const auto& p : params) {
    if (!p) {
      Int32(-1);
    } else {
      Int32(static_cast<std::int32_t>(p->size()));
      Bytes(*p);
    }
  }
  Int16(0);
  End();
}

void Writer::Describe(char kind, std::string_view name) {
  Begin('D');
  buf_.push_back(kind);
  CString(name);
  End();
}

// This runs the unnamed portal, and a row limit of zero means no limit.
void Writer::Execute() {
  Begin('E');
  CString("");
  Int32(0);
  End();
}

void Writer::Close(char kind, std::string_view name) {
  Begin('C');
  buf_.push_back(kind);
  CString(name);
  End();
}

void Writer::Sync() {
  Begin('S');
  End();
}

void Writer::Terminate() {
  Begin('X');
  End();
}

void Writer::CopyFail(std::string_view reason) {
  Begin('f');
  CString(reason);
  End();
}

void Writer::Password(std::string_view password) {
  Begin('p');
  CString(password);
  End();
}

// Both SASL messages share the password message type 'p'. The initial response carries an explicit
// byte count before its data.
void Writer::SaslInitialResponse(std::string_view mechanism, std::string_view data) {
  Begin('p');
  CString(mechanism);
  Int32(static_cast<std::int32_t>(data.size()));
  Bytes(data);
  End();
}

// This response carries no length of its own beyond the message length.
void Writer::SaslResponse(std::string_view data) {
  Begin('p');
  Bytes(data);
  End();
}

// A short read returns 0, and Bytes has already marked the reader failed.
std::int32_t BodyReader::Int32() {
  auto b = Bytes(4);
  if (b.size() != 4) return 0;
  std::uint32_t u = 0;
  for (char c : b) u = (u << 8) | static_cast<std::uint8_t>(c);
  return static_cast<std::int32_t>(u);
}

std::int16_t BodyReader::Int16() {
  auto b = Bytes(2);
  if (b.size() != 2) return 0;
  return static_cast<std::int16_t>((static_cast<std::uint8_t>(b[0]) << 8) |
                                   static_cast<std::uint8_t>(b[1]));
}

std::uint8_t BodyReader::Byte() {
  auto b = Bytes(1);
  return b.empty() ? 0 : static_cast<std::uint8_t>(b[0]);
}

// With no terminating zero byte, the reader fails and jumps to the end so that every later read
// also fails.
std::string_view BodyReader::CString() {
  auto end = body_.find('\0', pos_);
  if (end == std::string_view::npos) {
    ok_ = false;
    pos_ = body_.size();
    return {};
  }
  auto s = body_.substr(pos_, end - pos_);
  pos_ = end + 1;
  return s;
}

// Moving pos_ to the end makes Remaining zero, so a failed read is never followed by a partial
// one.
std::string_view BodyReader::Bytes(std::size_t n) {
  if (n > Remaining()) {
    ok_ = false;
    pos_ = body_.size();
    return {};
  }
  auto s = body_.substr(pos_, n);
  pos_ += n;
  return s;
}

std::string_view BodyReader::Rest() { return Bytes(Remaining()); }

}  // namespace veltrane::pg::wire
