// Shared helpers of the HTTP engine tests: migrated databases (in memory or in a temporary
// file), row builders for the API tables, and result assertions.
#pragma once

#include <gtest/gtest.h>

#include "file_text.hpp"
#include "test_support.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core_names.hpp"
#include "ostrel/core/app_error.hpp"
#include "ostrel/core/domain.hpp"
#include "ostrel/core/models/api.hpp"
#include "ostrel/core/sqlite.hpp"
#include "ostrel/http/exchange.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::http::testing {

namespace fs = std::filesystem;

using storage::testing::TempDir;

// A migrated database file in its own folder.
struct FileDb {
  FileDb();
  TempDir dir;
  storage::LocalDb db;
};

storage::LocalDb migrated_memory_db();

// The file's bytes.
using ::ostrel::testing::read_file;

inline constexpr const char* kTime = "2025-01-02T03:04:05+00:00";

// Row builders; each fails the test when its insert fails.
void insert_workspace(Connection& c, const std::string& id, bool deleted = false);
void insert_collection(Connection& c, const std::string& ws, const std::string& id, const std::string& name,
                       bool deleted = false);
void insert_folder(Connection& c, const std::string& ws, const std::string& collection, const std::string& id,
                   std::optional<std::string> parent, const std::string& name = "folder", std::int64_t sort_order = 0,
                   bool deleted = false);

struct RequestRow {
  std::string id;
  std::string workspace_id;
  std::string collection_id;
  std::optional<std::string> parent_folder_id = std::nullopt;
  std::string name = "request";
  std::int64_t sort_order = 0;
  std::string auth_json = R"({"type":"none"})";
  std::string method = "GET";
  std::string url = "https://example.com/";
  std::string headers_json = "[]";
  std::string query_json = "[]";
  std::optional<std::string> body = std::nullopt;
  std::string body_kind = "json";
  std::string settings_json = R"({"timeoutMs":null})";
  std::optional<std::string> pre_request_script = std::nullopt;
  std::optional<std::string> post_response_script = std::nullopt;
  std::int64_t script_schema_version = 1;
  std::string created_at = kTime;
  std::string updated_at = kTime;
  std::optional<std::string> deleted_at = std::nullopt;
  std::int64_t revision = 1;
};
void insert_request(Connection& c, const RequestRow& r);

// One column of one row, as text ("<null>" for NULL).
std::string column_text(Connection& c, const std::string& sql, const std::vector<core::sqlite::Param>& params = {});
std::int64_t column_int(Connection& c, const std::string& sql, const std::vector<core::sqlite::Param>& params = {});

core::domain::CommandContext external_context();
core::domain::CommandContext local_context();

// A GET of `url` under the folder `parent`: no body, no auth, no timeout.
exchange::NormalizedRequest normalized_get(std::string name, std::optional<std::string> parent, std::string url);

}  // namespace ostrel::http::testing
