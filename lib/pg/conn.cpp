/*
 * Turns a transport's bytes into protocol messages and runs one query round trip at a time over
 * them. ReadMessage frames messages in a reusable buffer, Receive absorbs notices and parameter
 * reports, Send encodes a statement into writer_ according to the exec mode and writes it, and
 * Step reads the replies until ReadyForQuery while it fills the statement and description caches
 * and keeps the first error. Exec, Query with NextRow and Discard, Ping and QueryFirstText all
 * drive Step after a send. ResetRound clears the per-round fields before each request. busy_ stays
 * set until ReadyForQuery or a failure, and broken_ marks a session that must not be used again.
 */
#include "lib/pg/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "lib/pg/server_error.h"
#include "lib/pg/sql_literal.h"
#include "lib/pg/value_codec.h"

namespace veltrane::pg {
namespace {

// Starting size of the read buffer; ReadMessage grows it only as arriving bytes fill it.
constexpr std::size_t kInitialBuffer = 16 * 1024;
// Lengths are signed 32-bit on the wire.
constexpr std::uint32_t kMaxLongMessage = 0x7fffffff;
// Messages that carry no data of the user's (authentication, parameter status, command
// complete, ...) stay small; a larger length claims a stream out of sync or a hostile peer.
constexpr std::uint32_t kMaxShortMessage = 64 * 1024;
// A login message repeats at most the server's 10000-byte startup packet; 1 MiB is far beyond.
constexpr std::uint32_t kMaxLoginMessage = 1024 * 1024;
// Label given to IoLimit for every round trip started by Send; QueryFirstText passes its own.
constexpr std::string_view kContextTimeout = "context deadline exceeded";

// OIDs are unsigned on the wire, so the signed read is reinterpreted; an OID above 2^31 keeps its
// value instead of turning negative.
std::uint32_t ReadOid(wire::BodyReader& r) { return static_cast<std::uint32_t>(r.Int32()); }

// Rows, row and parameter descriptions, notices and errors can legitimately be large.
std::uint32_t MaxMessageLength(char type) {
  // 'D' data row, 'T' row description, 't' parameter description, 'd' copy data, 'E' error, 'N'
  // notice and 'A' notification get the full wire limit; every other type gets the 64 KiB bound.
  switch (type) {
    case 'D':
    case 'T':
    case 't':
    case 'd':
    case 'E':
    case 'N':
    case 'A':
      return kMaxLongMessage;
    default:
      return kMaxShortMessage;
  }
}

// Keeps only each field's type OID and skips the name, table OID, column number, type size,
// modifier and format code. A negative count gives no OIDs, and a truncated body stops the loop
// early, so the result can be shorter than the count.
std::vector<std::uint32_t> ParseRowDescription(std::string_view body) {
  wire::BodyReader r(body);
  int count = r.Int16();
  std::vector<std::uint32_t> oids;
  oids.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count && r.Ok(); ++i) {
    r.CString();
    r.Int32();
    r.Int16();
    oids.push_back(ReadOid(r));
    r.Int16();
    r.Int32();
    r.Int16();
  }
  return oids;
}

// Same idea for a parameter description: one OID per parameter, stopping at the first short read.
std::vector<std::uint32_t> ParseParameterDescription(std::string_view body) {
  wire::BodyReader r(body);
  int count = r.Int16();
  std::vector<std::uint32_t> oids;
  for (int i = 0; i < count && r.Ok(); ++i) oids.push_back(ReadOid(r));
  return oids;
}

}  // namespace

// A negative cache capacity is clamped to zero here; Send then refuses the mode that needs that
// cache.
Conn::Conn(std::unique_ptr<Transport> transport, const ConnConfig& config)
    : transport_(std::move(transport)),
      buf_(kInitialBuffer),
      created_at_(Clock::now()),
      mode_(config.default_query_exec_mode),
      statement_cache_capacity_(config.statement_cache_capacity),
      description_cache_capacity_(config.description_cache_capacity),
      statements_(static_cast<std::size_t>(std::max(config.statement_cache_capacity, 0))),
      descriptions_(static_cast<std::size_t>(std::max(config.description_cache_capacity, 0))) {}

Conn::~Conn() = default;

// The pointer refers to the map entry, so a later report of the same parameter changes the text it
// shows.
const std::string* Conn::Parameter(std::string_view name) const {
  auto it = params_.find(name);
  return it == params_.end() ? nullptr : &it->second;
}

// Each message is a type byte and a 4-byte length that counts itself but not the type byte. A
// ReadyForQuery with length 5 needs 1 + 5 = 6 buffered bytes. The returned body is a view into
// buf_ that stays valid only until the next read, which may move or resize the buffer.
Result<Conn::Message> Conn::ReadMessage(const IoLimit& limit) {
  std::size_t need = 5;
  for (;;) {
    std::size_t have = rend_ - rpos_;
    if (have >= 5) {
      wire::BodyReader header({buf_.data() + rpos_ + 1, 4});
      auto len = static_cast<std::uint32_t>(header.Int32());
      // A length below 4 cannot count its own field, and one above the per-type limit is refused
      // before any memory is spent on it.
      if (len < 4 || len > MaxMessageLength(buf_[rpos_])) {
        return Fail(fmt::format("invalid message length {}", len));
      }
      if (logging_in_ && len > kMaxLoginMessage) {
        return Fail(fmt::format("message length {} is too long for a login", len));
      }
      need = 1 + static_cast<std::size_t>(len);
      if (have >= need) {
        Message m{buf_[rpos_], {buf_.data() + rpos_ + 5, need - 5}};
        rpos_ += need;
        return m;
      }
    }
    // Too little room after rpos_ for the whole message: the unread bytes move to the front first.
    if (buf_.size() - rpos_ < need) {
      std::memmove(buf_.data(), buf_.data() + rpos_, have);
      rpos_ = 0;
      rend_ = have;
      // Grown with what arrives, not with what the header claims: a length alone must not
      // cost its size in memory.
      if (buf_.size() < need && rend_ == buf_.size()) {
        // With a full 16 KiB buffer and a message that claims 100 KiB, the buffer grows to 32 KiB,
        // then to 64 KiB and then to 100 KiB, each step only after reads have filled it.
        buf_.resize(std::min(need, buf_.size() * 2));
      }
    } else if (rpos_ == rend_) {
      rpos_ = rend_ = 0;
    }
    auto got = transport_->ReadSome(buf_.data() + rend_, buf_.size() - rend_, limit);
    if (!got) return Fail(got.error());
    rend_ += *got;
  }
}

// Any read failure leaves the stream at an unknown position, so the session is marked broken.
// Notices, notifications and backend key data are dropped. A parameter status is stored only when
// both of its strings were read in full.
Result<Conn::Message> Conn::Receive(const IoLimit& limit) {
  for (;;) {
    auto m = ReadMessage(limit);
    if (!m) {
      broken_ = true;
      return m;
    }
    switch (m->type) {
      case 'N':  // notices have no audience in this tool
      case 'A':
      case 'K':
        continue;
      case 'S': {
        wire::BodyReader r(m->body);
        std::string name(r.CString());
        std::string value(r.CString());
        if (r.Ok()) params_[std::move(name)] = std::move(value);
        continue;
      }
      default:
        return m;
    }
  }
}

// A failed write may have sent part of a message, so the session cannot be trusted afterwards and
// is marked broken.
Status Conn::Write(std::string_view messages, const IoLimit& limit) {
  auto written = transport_->WriteAll(messages, limit);
  if (!written) broken_ = true;
  return written;
}

// writer_ is cleared even on failure, so a later round never resends stale messages.
Status Conn::Write(const IoLimit& limit) {
  auto written = Write(writer_.Data(), limit);
  writer_.Clear();
  return written;
}

// cached_sql_ is cleared here so that Invalidate acts only on a statement-cache hit of the current
// round.
void Conn::ResetRound(const Context& ctx, std::string_view timeout) {
  ctx_ = ctx;
  timeout_ = timeout;
  fields_.clear();
  row_pending_ = false;
  error_.reset();
  tag_.clear();
  fill_kind_ = Fill::kNone;
  fill_.reset();
  fill_sql_.clear();
  cached_sql_.clear();
}

Status Conn::Send(const Context& ctx, std::string_view sql, std::span<const Value> args,
                  bool exec) {
  if (broken_) return Fail("conn closed");
  if (busy_) return Fail("conn busy");
  // Statement text travels as a NUL-terminated string in the protocol, so an embedded NUL would
  // cut it short.
  if (sql.find('\0') != std::string_view::npos) {
    return Fail("statement text contains a NUL byte");
  }
  ResetRound(ctx, kContextTimeout);
  std::vector<std::optional<std::string>> params;
  params.reserve(args.size());
  for (const auto& a : args) params.push_back(EncodeText(a));

  writer_.Clear();
  // Statements evicted from the cache are closed at the head of the next extended-protocol
  // batch; a simple query cannot carry them.
  auto prepare_closes = [&] {
    for (const auto& name : pending_closes_) writer_.Close('S', name);
    pending_closes_.clear();
  };
  QueryExecMode mode = mode_;
  // Exec without arguments always uses one simple query, whatever the configured mode; Query keeps
  // the configured mode even with no arguments.
  if (exec && args.empty()) mode = QueryExecMode::kSimpleProtocol;

  std::string simple_sql;
  switch (mode) {
    case QueryExecMode::kSimpleProtocol: {
      // Arguments are inlined as literals. Backslash handling follows standard_conforming_strings
      // only when the server reported it as "on", and the encoding follows client_encoding when
      // the server reported one.
      if (!args.empty()) {
        LiteralSyntax syntax;
        const std::string* scs = Parameter("standard_conforming_strings");
        syntax.standard_conforming_strings = scs != nullptr && *scs == "on";
        if (const std::string* enc = Parameter("client_encoding")) syntax.client_encoding = *enc;
        auto text = InterpolateArguments(sql, args, syntax);
        if (!text) return Fail(text.error());
        simple_sql = std::move(*text);
        sql = simple_sql;
      }
      writer_.Query(sql);
      break;
    }
    case QueryExecMode::kCacheStatement: {
      if (statement_cache_capacity_ <= 0) {
        return Fail(
            "cannot run the statement in mode cache_statement: the statement cache is disabled");
      }
      prepare_closes();
      // Hit: Bind and Execute run the named statement without a Describe, so the column OIDs come
      // from the cache entry. cached_sql_ lets Invalidate evict the entry if the server rejects
      // it.
      if (auto* hit = statements_.Get(sql)) {
        writer_.Bind((*hit)->name, params);
        writer_.Execute();
        fields_ = (*hit)->field_oids;
        cached_sql_ = sql;
      } else {
        // Miss: the statement gets a per-connection name stmtcache_N from a counter that only
        // grows. The Describe reports its shape, and Step puts the entry into the cache only once
        // ParseComplete arrives.
        auto d = std::make_shared<Description>();
        d->name = fmt::format("stmtcache_{}", ++statement_counter_);
        writer_.Parse(d->name, sql, {});
        writer_.Describe('S', d->name);
        writer_.Bind(d->name, params);
        writer_.Execute();
        fill_kind_ = Fill::kStatementCache;
        fill_sql_ = sql;
        fill_ = d;
      }
      // Sync closes the batch, so the server answers with ReadyForQuery even after an error.
      writer_.Sync();
      break;
    }
    case QueryExecMode::kCacheDescribe: {
      if (description_cache_capacity_ <= 0) {
        return Fail(
            "cannot run the statement in mode cache_describe: the description cache is disabled");
      }
      prepare_closes();
      if (auto* hit = descriptions_.Get(sql)) {
        // The unnamed statement is parsed afresh with the cached parameter types and no Describe.
        writer_.Parse("", sql, (*hit)->param_oids);
        writer_.Bind("", params);
        writer_.Execute();
        fields_ = (*hit)->field_oids;
      } else {
        // The description is stored by Step when the row description or NoData arrives without an
        // earlier error.
        writer_.Parse("", sql, {});
        writer_.Describe('S', "");
        writer_.Bind("", params);
        writer_.Execute();
        fill_kind_ = Fill::kDescriptionCache;
        fill_sql_ = sql;
        fill_ = std::make_shared<Description>();
      }
      writer_.Sync();
      break;
    }
    case QueryExecMode::kDescribeExec:
      prepare_closes();
      writer_.Parse("", sql, {});
      writer_.Describe('S', "");
      writer_.Bind("", params);
      writer_.Execute();
      writer_.Sync();
      break;
    case QueryExecMode::kExec:
      prepare_closes();
      writer_.Parse("", sql, {});
      writer_.Bind("", params);
      // Describing the portal after Bind reports only the result columns, not the parameter types.
      writer_.Describe('P', "");
      writer_.Execute();
      writer_.Sync();
      break;
  }
  // busy_ is set before the write and cleared again if the write fails; Write has then already
  // marked the session broken.
  busy_ = true;
  if (auto w = Write(IoLimit{*ctx_, timeout_}); !w) {
    busy_ = false;
    return w;
  }
  return {};
}

// Only a statement-cache hit of this round is evicted. The removed statement's name is queued so
// that the next extended-protocol batch closes it on the server.
void Conn::Invalidate(const Error& error) {
  if (cached_sql_.empty()) return;
  // The server rejects a prepared statement whose result shape changed, or that it lost;
  // the next run prepares it afresh.
  const std::string& code = error.Code();
  if (code == "0A000" || code == "26000") {
    if (auto gone = statements_.Remove(cached_sql_)) pending_closes_.push_back((*gone)->name);
  }
}

// Returns true with row_ holding a data row, or false at ReadyForQuery. An error that is not fatal
// is kept and reading goes on to ReadyForQuery so the stream stays in step. Only the first error
// is kept, and rows that arrive after it are skipped.
Result<bool> Conn::Step() {
  IoLimit limit{*ctx_, timeout_};
  for (;;) {
    auto m = Receive(limit);
    if (!m) {
      busy_ = false;
      return Fail(m.error());
    }
    switch (m->type) {
      case 'D':
        if (error_) continue;
        row_.assign(m->body);
        return true;
      case 'T':
        // The entry in fill_ may already sit in the statement cache, so its field OIDs are updated
        // in place. The description cache takes the entry only when no error came first.
        fields_ = ParseRowDescription(m->body);
        if (fill_) {
          fill_->field_oids = fields_;
          if (fill_kind_ == Fill::kDescriptionCache && !error_) descriptions_.Put(fill_sql_, fill_);
        }
        continue;
      // NoData: the statement returns no rows, so a description-cache entry is stored with no
      // fields.
      case 'n':
        fields_.clear();
        if (fill_ && fill_kind_ == Fill::kDescriptionCache && !error_) {
          descriptions_.Put(fill_sql_, fill_);
        }
        continue;
      case 't':
        if (fill_) fill_->param_oids = ParseParameterDescription(m->body);
        continue;
      // ParseComplete proves that the named statement exists on the server. Only then does it
      // enter the cache, and any statement evicted to make room is queued for Close.
      case '1':
        if (fill_ && fill_kind_ == Fill::kStatementCache) {
          if (auto evicted = statements_.Put(fill_sql_, fill_)) {
            pending_closes_.push_back((*evicted)->name);
          }
        }
        continue;
      // BindComplete, CloseComplete, EmptyQueryResponse, copy-out start, copy data and copy done
      // need no action.
      case '2':
      case '3':
      case 'I':
      case 'H':
      case 'd':
      case 'c':
        continue;
      // For several statements in one query the last CommandComplete wins.
      case 'C': {
        wire::BodyReader r(m->body);
        tag_ = r.CString();
        continue;
      }
      case 'G': {
        // A COPY FROM STDIN has no data source here; refusing it lets the server finish.
        writer_.Clear();
        // The server answers CopyFail with an error and then ReadyForQuery, which the loop goes on
        // to read.
        writer_.CopyFail("COPY FROM STDIN is not supported");
        if (auto w = Write(limit); !w) {
          busy_ = false;
          return Fail(w.error());
        }
        continue;
      }
      // When ServerError marks the error fatal, the session is broken and the error returns at
      // once instead of waiting for ReadyForQuery.
      case 'E': {
        bool fatal = false;
        Error e = ServerError(m->body, fatal);
        Invalidate(e);
        if (!error_) error_ = e;
        if (fatal) {
          broken_ = true;
          busy_ = false;
          return Fail(*error_);
        }
        continue;
      }
      case 'Z':
        // An empty body gives the status '?'. fill_ is dropped so that a later round cannot store
        // into it.
        tx_status_ = m->body.empty() ? '?' : m->body[0];
        busy_ = false;
        fill_.reset();
        if (error_) return Fail(*error_);
        return false;
      default:
        // A message this loop does not know means the stream can no longer be followed.
        broken_ = true;
        busy_ = false;
        return Fail(fmt::format("received unexpected message '{}'", m->type));
    }
  }
}

// Rows are read and dropped; the tag of the last CommandComplete is the result.
Result<CommandTag> Conn::Exec(const Context& ctx, std::string_view sql,
                              std::span<const Value> args) {
  if (auto sent = Send(ctx, sql, args, true); !sent) return Fail(sent.error());
  for (;;) {
    auto more = Step();
    if (!more) return Fail(more.error());
    if (!*more) return CommandTag{tag_};
  }
}

Status Conn::Query(const Context& ctx, std::string_view sql, std::span<const Value> args) {
  if (auto sent = Send(ctx, sql, args, false); !sent) return sent;
  auto first = Step();
  if (!first) return Fail(first.error());
  // The first row is read early so that errors before it surface from Query; row_pending_ says
  // that row_ holds that row unread.
  row_pending_ = *first;
  return {};
}

// Hands out the row read by Query first, then reports false once the round is over.
Result<bool> Conn::NextRow() {
  if (row_pending_) {
    row_pending_ = false;
    return true;
  }
  if (!busy_) return false;
  return Step();
}

Result<Values> Conn::RowValues() const {
  wire::BodyReader r(row_);
  auto count = static_cast<std::size_t>(std::max<int>(r.Int16(), 0));
  // A row with 2 values after a description of 3 columns is refused instead of being decoded
  // against the wrong types.
  if (count != fields_.size()) {
    return Fail(fmt::format("row has {} values but the result describes {} columns", count,
                            fields_.size()));
  }
  Values values;
  values.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    std::int32_t len = r.Int32();
    std::optional<std::string_view> text;
    if (len >= 0) text = r.Bytes(static_cast<std::size_t>(len));
    // -1 is SQL NULL; any other negative length is no value at all.
    if (!r.Ok() || len < -1) return Fail("malformed data row");
    auto v = DecodeText(fields_[i], text);
    if (!v) return Fail(fmt::format("cannot decode column {}: {}", i + 1, v.error().Message()));
    values.push_back(std::move(*v));
  }
  return values;
}

// Terminates because every failure path of Step and ReadyForQuery clear busy_.
void Conn::Discard() {
  row_pending_ = false;
  while (busy_) {
    if (!Step()) continue;
  }
}

Status Conn::Ping(const Context& ctx) {
  // LooksAlive is checked first, so a session already closed by the server fails without a round
  // trip.
  if (broken_ || !transport_->LooksAlive()) {
    broken_ = true;
    return Fail("connection closed by the server");
  }
  // The empty statement has no arguments, so Exec sends it as a simple query; the server answers
  // with EmptyQueryResponse and ReadyForQuery.
  auto tag = Exec(ctx, "", {});
  if (!tag) return Fail(tag.error());
  return {};
}

void Conn::Terminate(std::chrono::nanoseconds limit) {
  // Write errors are ignored; the transport is closed and the session marked broken either way.
  if (!broken_) {
    writer_.Clear();
    writer_.Terminate();
    auto ctx = Context::Background().WithTimeout(limit);
    (void)Write(IoLimit{ctx, "terminate"});
  }
  broken_ = true;
  transport_->Close();
}

// Returns the first column of the first row that has any column, as text; later rows are read and
// dropped. It returns nullopt when no such row comes.
Result<std::optional<std::string>> Conn::QueryFirstText(const Context& ctx, std::string_view sql,
                                                        std::string_view timeout) {
  writer_.Clear();
  writer_.Query(sql);
  ResetRound(ctx, timeout);
  busy_ = true;
  if (auto w = Write(IoLimit{ctx, timeout}); !w) {
    busy_ = false;
    return Fail(w.error());
  }
  std::optional<std::string> first;
  for (;;) {
    auto more = Step();
    if (!more) return Fail(more.error());
    if (!*more) return first;
    if (first) continue;
    wire::BodyReader r(row_);
    if (r.Int16() < 1) continue;
    std::int32_t len = r.Int32();
    // NULL gives an empty string, so NULL and '' read the same here.
    first = len < 0 ? std::string() : std::string(r.Bytes(static_cast<std::size_t>(len)));
  }
}

}  // namespace veltrane::pg
