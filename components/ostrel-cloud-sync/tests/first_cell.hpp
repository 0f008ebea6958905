// One value read back from a local file, for assertions.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "test_support.hpp"

namespace ostrel::sync {

// The first column of the first row as text ("NULL" for a null, "<none>" without a row).
inline std::string first_cell(const storage::LocalDb& db, std::string_view sql) {
  auto row = db.query_one(sql);
  EXPECT_TRUE(row) << sql;
  if (!row || !*row) return "<none>";
  auto t = (*row)->type_of((*row)->column_name(0));
  if (t && *t == core::sqlite::StorageType::Null) return "NULL";
  auto text = (*row)->text(0);
  if (text) return *text;
  return std::to_string((*row)->i64(0).value_or(-1));
}

}  // namespace ostrel::sync
