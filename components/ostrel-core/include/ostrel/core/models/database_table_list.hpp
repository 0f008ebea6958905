// A bounded listing of the tables and views of a database connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::core::models {

struct DatabaseTableSummary {
  std::string name;
  std::string kind;  // "table" or "view"
  std::optional<std::string> catalog;
  std::optional<std::string> schema;
  std::uint64_t column_count = 0;

  friend bool operator==(const DatabaseTableSummary&, const DatabaseTableSummary&) = default;
};

struct DatabaseTableList {
  std::vector<DatabaseTableSummary> tables;
  // The tables that matched before the limit was applied.
  std::uint64_t total = 0;

  friend bool operator==(const DatabaseTableList&, const DatabaseTableList&) = default;
};

}  // namespace ostrel::core::models
