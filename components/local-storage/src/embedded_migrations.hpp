// The core migration files, embedded at build time (see cmake/embed_migrations.cmake).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace ostrel::storage::detail {

struct EmbeddedMigration {
  std::int64_t version;
  std::string_view description;
  std::string_view sql;
  std::string_view checksum;  // SHA-384 of sql, 48 bytes
};

extern const EmbeddedMigration kEmbeddedCoreMigrations[];
extern const std::size_t kEmbeddedCoreMigrationCount;

}  // namespace ostrel::storage::detail
