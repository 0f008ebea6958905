// Remote directory listings, path descriptions and the small remote changes.
#include <chrono>

#include "engine_names.hpp"
#include "ostrel/core/time.hpp"
#include "ostrel/ssh/ssh_service.hpp"

namespace ostrel::ssh {

using core::models::SftpFileEntry;

namespace {

// Builds one row from whatever attributes the server sent. A missing size becomes 0, so 0 can mean
// an empty file or an unreported size, while a missing time or missing permissions leave their
// field untouched. The kind comes from the permission bits alone.
SftpFileEntry entry_from(std::string name, std::string path, const sftp::Attrs& attrs) {
  SftpFileEntry e;
  e.name = std::move(name);
  e.path = std::move(path);
  e.kind = std::string(support::file_kind(attrs.permissions));
  e.size = attrs.size.value_or(0);
  // The time counts seconds since the Unix epoch: 86400 becomes the start of 2 January 1970, UTC.
  if (attrs.mtime) {
    e.modified_at =
        core::time::format_rfc3339_utc(std::chrono::system_clock::time_point(std::chrono::seconds(*attrs.mtime)));
  }
  if (attrs.permissions) e.permissions = support::permission_text(*attrs.permissions);
  return e;
}

}  // namespace

// Lists the directory the server resolves the path to, so the path in the result can differ from
// the one asked for, for example when that one is a symlink.
Result<core::models::SftpDirectoryListing> SshService::sftp_list_directory(std::string_view workspace_id,
                                                                           std::string_view session_id,
                                                                           std::string_view path) const {
  OSTREL_TRY_ASSIGN(auto normalized, support::normalize_remote_path(path));
  OSTREL_TRY_ASSIGN(auto context, sftp_context(workspace_id, session_id));
  auto& client = *context.sftp_session;
  auto resolved = client.realpath(normalized);
  if (!resolved) return fail(support::sftp_error("resolve remote directory", resolved.error()));
  // The server's answer is normalized like the caller's input, because it becomes the prefix of
  // each entry's path.
  OSTREL_TRY_ASSIGN(auto listing_path, support::normalize_remote_path(*resolved));
  auto names = client.read_dir(listing_path);
  if (!names) return fail(support::sftp_error("list remote directory", names.error()));

  std::vector<SftpFileEntry> entries;
  entries.reserve(names->size());
  for (auto& n : *names) {
    if (n.filename == "." || n.filename == "..") continue;
    // The root already ends in a slash: "etc" under "/" gives "/etc", under "/srv" it gives
    // "/srv/etc". A name whose joined path is refused fails the whole listing.
    std::string joined = listing_path == "/" ? "/" + n.filename : listing_path + "/" + n.filename;
    OSTREL_TRY_ASSIGN(auto entry_path, support::normalize_remote_path(joined));
    entries.push_back(entry_from(std::move(n.filename), std::move(entry_path), n.attrs));
  }
  support::sort_entries(entries);
  // A reconnect or a cancel raises the session's sftp_generation, so the one taken with the
  // context is checked once more before the rows are handed out.
  OSTREL_TRY(ensure_sftp_generation(session_id, context.generation));
  return core::models::SftpDirectoryListing{std::string(workspace_id), std::string(session_id),
                                            std::move(context.connection_id), std::move(listing_path),
                                            std::move(entries)};
}

// Describes the path itself: lstat does not follow a final symlink, and no realpath is asked for,
// so a link is reported as a link.
Result<SftpFileEntry> SshService::sftp_stat(std::string_view workspace_id, std::string_view session_id,
                                            std::string_view path) const {
  OSTREL_TRY_ASSIGN(auto normalized, support::normalize_remote_path(path));
  OSTREL_TRY_ASSIGN(auto context, sftp_context(workspace_id, session_id));
  auto& client = *context.sftp_session;
  auto attrs = client.lstat(normalized);
  if (!attrs) return fail(support::sftp_error("stat remote path", attrs.error()));
  auto entry = entry_from(support::remote_file_name(normalized), normalized, *attrs);
  if (entry.kind == "symlink") {
    // The target is an extra: when readlink fails, the entry is still returned, without
    // link_target.
    if (auto target = client.readlink(normalized); target) entry.link_target = std::move(*target);
  }
  OSTREL_TRY(ensure_sftp_generation(session_id, context.generation));
  return entry;
}

namespace {

// One remote change on a borrowed channel; a client failure skips the generation check.
template <class Body>
Status with_sftp_path(const SshService& service, std::string_view workspace_id, std::string_view session_id,
                      std::string_view operation, Body body) {
  OSTREL_TRY_ASSIGN(auto context, service.sftp_context(workspace_id, session_id));
  if (auto done = body(*context.sftp_session); !done) return fail(support::sftp_error(operation, done.error()));
  // The remote change has been made by now, so an error from this check does not mean that nothing
  // happened on the server.
  return service.ensure_sftp_generation(session_id, context.generation);
}

}  // namespace

Status SshService::sftp_create_directory(std::string_view workspace_id, std::string_view session_id,
                                         std::string_view path) const {
  OSTREL_TRY_ASSIGN(auto normalized, support::normalize_mutation_path(path));
  // The lambda may capture by reference because with_sftp_path runs it before returning.
  return with_sftp_path(*this, workspace_id, session_id, "create remote directory",
                        [&](sftp::Client& c) { return c.mkdir(normalized); });
}

Status SshService::sftp_delete(std::string_view workspace_id, std::string_view session_id, std::string_view path,
                               bool is_directory) const {
  OSTREL_TRY_ASSIGN(auto normalized, support::normalize_mutation_path(path));
  // The caller's flag picks the request; the path's real type is not looked up, and no directory
  // contents are removed first.
  return with_sftp_path(*this, workspace_id, session_id, "delete remote path",
                        [&](sftp::Client& c) { return is_directory ? c.rmdir(normalized) : c.remove(normalized); });
}

Status SshService::sftp_rename(std::string_view workspace_id, std::string_view session_id, std::string_view old_path,
                               std::string_view new_path) const {
  OSTREL_TRY_ASSIGN(auto from, support::normalize_mutation_path(old_path));
  // Both paths are checked before a channel is borrowed, so a refused new path causes no remote
  // request.
  OSTREL_TRY_ASSIGN(auto to, support::normalize_mutation_path(new_path));
  return with_sftp_path(*this, workspace_id, session_id, "rename remote path",
                        [&](sftp::Client& c) { return c.rename(from, to); });
}

}  // namespace ostrel::ssh
