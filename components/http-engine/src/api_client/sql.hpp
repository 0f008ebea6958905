// Statement runner of the collection store's internals. With caching on, each distinct SQL
// text is prepared once and reused (reset and re-bound) for the runner's lifetime, which is
// what makes a page of thousands of records cheap; the runner must not outlive the
// connection.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/sqlite.hpp"

namespace ostrel::http::detail {

class Sql {
 public:
  explicit Sql(core::sqlite::Connection& conn, bool cache_statements = false) : conn_(conn), cache_(cache_statements) {}
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  core::sqlite::Connection& connection() const noexcept { return conn_; }

  // The first row, if any; statements with RETURNING make their change on this step.
  core::Result<std::optional<core::sqlite::Row>> query_one(std::string_view sql,
                                                           const std::vector<core::sqlite::Param>& params);
  core::Result<std::vector<core::sqlite::Row>> query(std::string_view sql,
                                                     const std::vector<core::sqlite::Param>& params);
  core::Status execute(std::string_view sql, const std::vector<core::sqlite::Param>& params);

 private:
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
  };
  core::Result<core::sqlite::Statement*> prepared(std::string_view sql, const std::vector<core::sqlite::Param>& params);

  core::sqlite::Connection& conn_;
  bool cache_;
  std::unordered_map<std::string, core::sqlite::Statement, Hash, std::equal_to<>> statements_;
};

}  // namespace ostrel::http::detail
