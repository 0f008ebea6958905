// DatabaseDialect: the SQL dialect the engine speaks to a server. It picks the tokenizer
// rules used to split and classify SQL text and the identifier quote character.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::db {

enum class DatabaseDialect : std::uint8_t { Sqlite, Postgres, Mysql, Generic };

// "Sqlite", "Postgres", "Mysql" or "Generic": the dialect's name in messages.
std::string_view dialect_name(DatabaseDialect dialect) noexcept;

// The dialect of a connection's driver text before a pool exists: exactly "sqlite",
// "postgres" or "mysql" give their dialect, any other text (other case too) Generic.
DatabaseDialect dialect_for_driver(std::string_view driver) noexcept;

// The identifier between the dialect's quote characters (backtick for Mysql, double quote
// otherwise), every quote character inside doubled. Nothing else is changed: no trimming,
// an empty name gives two quote characters, dots are kept (qualify part by part).
std::string quote_identifier(DatabaseDialect dialect, std::string_view identifier);

}  // namespace ostrel::db
