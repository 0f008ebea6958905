// What keeps an agent's SQLite connection away from Ostrel's own files: the path checks of
// the connection tools and the statements that would open, write or load another file.
#include <sys/stat.h>

#include <array>
#include <filesystem>
#include <vector>

#include "ostrel/core/text.hpp"
#include "ostrel/db/script_parser.hpp"
#include "ostrel/paths/paths.hpp"
#include "tools/db_support.hpp"

namespace ostrel::mcp::tools::db_support {

namespace fs = std::filesystem;
namespace text = core::text;

namespace {

constexpr std::array<std::string_view, 3> kCompanions{"-wal", "-shm", "-journal"};

ToolCallError path_refused() {
  return ToolCallError::coded("PERMISSION_DENIED",
                              "An SQLite path inside Ostrel's data folder cannot be used as a database connection.");
}

// The real path: symlinks resolved as far as the path exists, the rest joined lexically.
std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::weakly_canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

bool inside(const fs::path& path, const fs::path& folder) {
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // the empty last element of a folder written with a trailing '/'
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

// The folders Ostrel keeps its data in: the one this process uses and every profile's
// folder in the home directory (the desktop program may run under another profile).
std::optional<std::vector<fs::path>> data_folders() {
  auto paths = paths::resolve_ostrel_paths();
  if (!paths) return std::nullopt;
  std::vector<fs::path> out{paths->data_dir};
  if (auto roots = paths::default_roots())
    for (auto profile : {paths::StorageProfile::Stable, paths::StorageProfile::Dev, paths::StorageProfile::Test})
      out.push_back(roots->base_dir / paths::profile_folder(profile));
  std::vector<fs::path> resolved;
  for (const auto& folder : out) {
    auto real = real_path(folder);
    if (!real) return std::nullopt;
    resolved.push_back(std::move(*real));
  }
  return resolved;
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {};
  struct stat sb {};
  return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

}  // namespace

ToolResult<void> refuse_ostrel_sqlite_path(std::string_view driver, const std::optional<std::string>& sqlite_path) {
  if (text::ascii_lower(text::trim(driver)) != "sqlite" || !sqlite_path || text::is_blank(*sqlite_path)) return {};
  const std::string path(text::trim(*sqlite_path));
  if (path == ":memory:") return {};
  // SQLite reads a "file:" name as a URI that can name any file.
  if (text::ascii_lower(path).starts_with("file:")) return std::unexpected(path_refused());
  auto folders = data_folders();
  if (!folders) return std::unexpected(path_refused());
  std::vector<fs::path> own_files;
  for (const auto& folder : *folders) {
    own_files.push_back(folder / "ostrel.sqlite");
    for (std::string_view companion : kCompanions)
      own_files.push_back(folder / ("ostrel.sqlite" + std::string(companion)));
  }
  std::vector<std::string> candidates{path};
  for (std::string_view companion : kCompanions) candidates.push_back(path + std::string(companion));
  for (const auto& candidate : candidates) {
    auto real = real_path(candidate);
    if (!real) return std::unexpected(path_refused());
    for (const auto& folder : *folders)
      if (inside(*real, folder)) return std::unexpected(path_refused());
    for (const auto& own : own_files)
      if (same_file(*real, own)) return std::unexpected(path_refused());
  }
  return {};
}

ToolResult<void> refuse_sqlite_escape(std::string_view sql) {
  auto tokens = db::script_parser::tokens(sql, db::SqlSyntax(db::DatabaseDialect::Sqlite));
  if (!tokens) return {};
  bool vacuum = false;
  for (const db::SqlToken& token : *tokens) {
    if (token.kind != db::SqlTokenKind::Word) continue;
    const std::string word = text::ascii_lower(token.value);
    const bool bare = token.quote == db::SqlQuoteStyle::None;
    vacuum = vacuum || (bare && word == "vacuum");
    if ((bare && word == "attach") || (vacuum && bare && word == "into") || word == "load_extension")
      return std::unexpected(ToolCallError::coded(
          "PERMISSION_DENIED", "ATTACH, VACUUM INTO and load_extension are not allowed on SQLite connections here."));
  }
  return {};
}

ToolResult<void> refuse_sqlite_escape_on(CommandBusAdapter& adapter, std::string_view workspace_id,
                                         std::string_view connection_id, std::string_view sql) {
  auto connections = adapter.list_db_connections(workspace_id);
  if (!connections) return std::unexpected(adapter_execution(std::move(connections.error())));
  for (const auto& c : *connections)
    if (c.id == connection_id && c.driver == "sqlite") return refuse_sqlite_escape(sql);
  return {};
}

}  // namespace ostrel::mcp::tools::db_support
