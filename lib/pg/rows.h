#pragma once

#include <optional>

#include "lib/base/error.h"
#include "lib/pg/value.h"

namespace veltrane::pg {

// The rows of one query, read one at a time. It holds its pooled connection until it
// is closed or Next() has answered false.
class Rows {
 public:
  virtual ~Rows() = default;
  // Moves to the next row; false after the last row or when the statement failed while
  // its rows were delivered (Err() then holds the failure). Answering false gives the
  // connection back.
  virtual bool Next() = 0;
  // The current row's values in column order; on a decoding error the row set is closed.
  virtual Result<Values> RowValues() = 0;
  // Discards what is left of the result and gives the connection back. Idempotent.
  virtual void Close() = 0;
  // The failure that ended the rows, if any.
  virtual const std::optional<Error>& Err() const = 0;
};

}  // namespace veltrane::pg
