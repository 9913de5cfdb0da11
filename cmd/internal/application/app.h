#pragma once

#include <memory>
#include <span>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/pg/rows.h"
#include "lib/pg/value.h"

namespace veltrane::application {

// What the tool needs of a database pool. Code that works on the database sees only this.
class DatabasePool {
 public:
  virtual ~DatabasePool() = default;
  virtual void Close() = 0;
  virtual Result<pg::CommandTag> Exec(const Context& ctx, std::string_view sql,
                                      std::span<const pg::Value> args) = 0;
  virtual Result<std::unique_ptr<pg::Rows>> Query(const Context& ctx, std::string_view sql,
                                                  std::span<const pg::Value> args) = 0;
};

struct App {
  // Empty until Start succeeds; Shutdown closes the pool and leaves it here.
  std::unique_ptr<DatabasePool> DB;

  Status Start(const Context& ctx, std::string_view conn_string);
  void Shutdown();
};

App NewApp();

}  // namespace veltrane::application
