// Display names of column types per driver.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::db {

// Built-in PostgreSQL type OIDs the value conversion knows.
namespace pg_oid {
inline constexpr std::uint32_t kBool = 16, kBytea = 17, kChar = 18, kName = 19, kInt8 = 20, kInt2 = 21, kInt4 = 23,
                               kText = 25, kOid = 26, kJson = 114, kFloat4 = 700, kFloat8 = 701, kBpchar = 1042,
                               kVarchar = 1043, kDate = 1082, kTime = 1083, kTimestamp = 1114, kTimestamptz = 1184,
                               kInterval = 1186, kTimetz = 1266, kNumeric = 1700, kUuid = 2950, kJsonb = 3802,
                               kUnknown = 705;
}

// The upper-case name of a built-in type ("INT4", "\"CHAR\"", "INT4[]", ...); nullopt for
// types outside the table.
std::optional<std::string_view> postgres_builtin_type_name(std::uint32_t oid) noexcept;

// "BIGINT UNSIGNED", "VARCHAR", "BLOB", ... from a MySQL field's type, flags, character
// set and length.
std::string mysql_type_name(std::uint32_t type, std::uint32_t flags, std::uint32_t charset, std::uint64_t length);

// The classification of a SQLite column from its declared type ("INTEGER", "TEXT", "REAL",
// "BLOB", "NUMERIC", "BOOLEAN", "DATE", "TIME", "DATETIME"); an empty declared type takes
// the storage class of the value (kSqlite* numbers), "NULL" when there is none.
std::string sqlite_type_name(std::string_view decl_type, std::optional<std::uint8_t> storage);

}  // namespace ostrel::db
