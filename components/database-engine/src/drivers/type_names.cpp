/*
 * Turns column type codes and declarations into the upper-case names shown for a column.
 * PostgreSQL codes go through a fixed table, MySQL names are worked out from the type code
 * together with flags, character set and length, and SQLite names come from the declared type or,
 * when that is blank, from a value's storage class. The functions keep no state between calls and
 * none calls another, so their order is free. What they do not recognise ends differently: nullopt
 * for PostgreSQL, "UNKNOWN" for MySQL, "NUMERIC" for a SQLite declaration.
 */
#include "drivers/type_names.hpp"

#include <mysql.h>

#include <array>
#include <utility>

#include "ostrel/core/text.hpp"
#include "ostrel/db/driver.hpp"

namespace ostrel::db {

std::optional<std::string_view> postgres_builtin_type_name(std::uint32_t oid) noexcept {
  static constexpr std::pair<std::uint32_t, std::string_view> kNames[] = {
      {16, "BOOL"},        {17, "BYTEA"},        {18, "\"CHAR\""},      {19, "NAME"},
      {20, "INT8"},        {21, "INT2"},         {23, "INT4"},          {24, "REGPROC"},
      {25, "TEXT"},        {26, "OID"},          {27, "TID"},           {28, "XID"},
      {29, "CID"},         {114, "JSON"},        {142, "XML"},          {194, "PG_NODE_TREE"},
      {199, "JSON[]"},     {600, "POINT"},       {601, "LSEG"},         {602, "PATH"},
      {603, "BOX"},        {604, "POLYGON"},     {628, "LINE"},         {650, "CIDR"},
      {700, "FLOAT4"},     {701, "FLOAT8"},      {705, "UNKNOWN"},      {718, "CIRCLE"},
      {774, "MACADDR8"},   {790, "MONEY"},       {829, "MACADDR"},      {869, "INET"},
      {1000, "BOOL[]"},    {1001, "BYTEA[]"},    {1002, "\"CHAR\"[]"},  {1003, "NAME[]"},
      {1005, "INT2[]"},    {1007, "INT4[]"},     {1009, "TEXT[]"},      {1014, "CHAR[]"},
      {1015, "VARCHAR[]"}, {1016, "INT8[]"},     {1021, "FLOAT4[]"},    {1022, "FLOAT8[]"},
      {1028, "OID[]"},     {1041, "INET[]"},     {1042, "CHAR"},        {1043, "VARCHAR"},
      {1082, "DATE"},      {1083, "TIME"},       {1114, "TIMESTAMP"},   {1115, "TIMESTAMP[]"},
      {1182, "DATE[]"},    {1183, "TIME[]"},     {1184, "TIMESTAMPTZ"}, {1185, "TIMESTAMPTZ[]"},
      {1186, "INTERVAL"},  {1187, "INTERVAL[]"}, {1231, "NUMERIC[]"},   {1266, "TIMETZ"},
      {1560, "BIT"},       {1562, "VARBIT"},     {1700, "NUMERIC"},     {2249, "RECORD"},
      {2278, "VOID"},      {2950, "UUID"},       {2951, "UUID[]"},      {3614, "TSVECTOR"},
      {3615, "TSQUERY"},   {3802, "JSONB"},      {3807, "JSONB[]"},     {3904, "INT4RANGE"},
      {3926, "INT8RANGE"}, {3912, "DATERANGE"},
  };
  // A linear scan, because the table is not sorted throughout (3926 stands before 3912) and a
  // binary search could miss entries. The returned view points at a string literal, so it stays
  // valid after the call.
  for (const auto& [id, name] : kNames) {
    if (id == oid) return name;
  }
  return std::nullopt;
}

namespace {
// The character set number of byte columns. Bytes and text share their type codes, so this alone
// separates VARBINARY from VARCHAR, BINARY from CHAR and BLOB from TEXT below.
constexpr std::uint32_t kBinaryCharset = 63;
}

std::string mysql_type_name(std::uint32_t type, std::uint32_t flags, std::uint32_t charset, std::uint64_t length) {
  const bool is_unsigned = (flags & UNSIGNED_FLAG) != 0;
  const bool binary = charset == kBinaryCharset;
  auto with_sign = [&](std::string_view base) {
    return is_unsigned ? std::string(base) + " UNSIGNED" : std::string(base);
  };
  // The flags are tested ahead of the type because a server reports ENUM and SET columns with the
  // plain string type code; the switch alone would name them CHAR.
  if ((flags & ENUM_FLAG) != 0) return "ENUM";
  if ((flags & SET_FLAG) != 0) return "SET";
  switch (static_cast<enum_field_types>(type)) {
    case MYSQL_TYPE_TINY:
      // MySQL stores BOOLEAN as TINYINT(1), so a signed column of length 1 gets that name; length
      // 4 gives "TINYINT", and length 1 with the unsigned flag "TINYINT UNSIGNED".
      return length == 1 && !is_unsigned ? std::string("BOOLEAN") : with_sign("TINYINT");
    case MYSQL_TYPE_SHORT:
      return with_sign("SMALLINT");
    case MYSQL_TYPE_INT24:
      return with_sign("MEDIUMINT");
    case MYSQL_TYPE_LONG:
      return with_sign("INT");
    case MYSQL_TYPE_LONGLONG:
      return with_sign("BIGINT");
    case MYSQL_TYPE_FLOAT:
      return "FLOAT";
    case MYSQL_TYPE_DOUBLE:
      return "DOUBLE";
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
      return "DECIMAL";
    case MYSQL_TYPE_NULL:
      return "NULL";
    case MYSQL_TYPE_TIMESTAMP:
    case MYSQL_TYPE_TIMESTAMP2:
      return "TIMESTAMP";
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
      return "DATE";
    case MYSQL_TYPE_TIME:
    case MYSQL_TYPE_TIME2:
      return "TIME";
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_DATETIME2:
      return "DATETIME";
    case MYSQL_TYPE_YEAR:
      return "YEAR";
    case MYSQL_TYPE_BIT:
      return "BIT";
    case MYSQL_TYPE_JSON:
      return "JSON";
    case MYSQL_TYPE_ENUM:
      return "ENUM";
    case MYSQL_TYPE_SET:
      return "SET";
    case MYSQL_TYPE_GEOMETRY:
      return "GEOMETRY";
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_VAR_STRING:
      return binary ? "VARBINARY" : "VARCHAR";
    case MYSQL_TYPE_STRING:
      return binary ? "BINARY" : "CHAR";
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB: {
      if (!binary) {
        // Text lengths count bytes of the column's character set.
        const MARIADB_CHARSET_INFO* info = mariadb_get_charset_by_nr(charset);
        // Brings the length back to the limit the column was declared with: 262140 at 4 bytes a
        // character becomes 65535, hence "TEXT", where the undivided length would give
        // "MEDIUMTEXT". A character set the library does not know leaves the length as it is.
        if (info != nullptr && info->char_maxlen > 1) length /= info->char_maxlen;
      }
      // The size comes from the length, not from the type code, since servers send the plain BLOB
      // code for all four sizes. 255 gives "TINY", 256 no prefix, 65536 "MEDIUM".
      std::string_view size = length <= 255 ? "TINY" : length <= 65535 ? "" : length <= 16777215 ? "MEDIUM" : "LONG";
      return std::string(size) + (binary ? "BLOB" : "TEXT");
    }
    default:
      break;
  }
  return "UNKNOWN";
}

std::string sqlite_type_name(std::string_view decl_type, std::optional<std::uint8_t> storage) {
  const std::string upper = core::text::ascii_upper(core::text::trim(decl_type));
  if (upper.empty()) {
    // No storage class counts as NULL here, so an undeclared column without a value is named
    // "NULL".
    switch (storage.value_or(kSqliteNull)) {
      case kSqliteInteger:
        return "INTEGER";
      case kSqliteFloat:
        return "REAL";
      case kSqliteText:
        return "TEXT";
      case kSqliteBlob:
        return "BLOB";
      default:
        return "NULL";
    }
  }
  // Whole-name matches come first: none of these names contains a word tested below, so they would
  // all end as "NUMERIC". A name with a length, such as "DATETIME(6)", does not match and does end
  // there.
  if (upper == "BOOLEAN" || upper == "BOOL") return "BOOLEAN";
  if (upper == "DATE") return "DATE";
  if (upper == "TIME") return "TIME";
  if (upper == "DATETIME" || upper == "TIMESTAMP") return "DATETIME";
  auto has = [&](std::string_view word) { return upper.find(word) != std::string::npos; };
  // The order follows SQLite's own affinity rules and decides names that hold several words:
  // "FLOATING POINT" is INTEGER, because "POINT" contains "INT".
  if (has("INT")) return "INTEGER";
  if (has("CHAR") || has("CLOB") || has("TEXT")) return "TEXT";
  if (has("BLOB")) return "BLOB";
  if (has("REAL") || has("FLOA") || has("DOUB")) return "REAL";
  return "NUMERIC";
}

}  // namespace ostrel::db
