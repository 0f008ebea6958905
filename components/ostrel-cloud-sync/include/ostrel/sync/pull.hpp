// The pull: pages of remote changes after the binding's cursor, each checked, retained,
// triaged (echo, conflict or apply), applied through the engines and committed with the
// cursor in one transaction; then the replay of retained envelopes not yet materialised.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel/sync/pass.hpp"
#include "ostrel/sync/records.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync::pull {

inline constexpr std::uint64_t kChangesPerPage = 200;
// The most changes one pull reads past the binding's cursor (pages committed stay).
inline constexpr std::int64_t kMaxChangesPerPull = 2'000'000;
// Pages in a row that fit at a lowered size before it doubles again, and the longest such
// run after raised sizes that did not fit.
inline constexpr int kPagesBeforeGrowing = 2;
inline constexpr int kMaxPagesBeforeGrowing = 64;

// "pull_invalid_protocol_version", "pull_workspace_mismatch", "pull_current_cursor_changed",
// "pull_cursor_out_of_range" or "pull_cursor_gap"; none for a usable page.
std::optional<std::string_view> validate_changes_page(const SyncBinding& binding, std::int64_t after_cursor,
                                                      std::optional<std::int64_t> expected_current_cursor,
                                                      const ChangesPage& page);

// Brings the binding up to the service's current cursor. Pages committed before a failure
// stay; the cursor never moves past a page that was not committed.
SyncResult<void> pull(SyncPassContext& pass, const SyncAccountContext& account, const SyncBinding& binding);

// The replay of retained envelopes this build has not materialised yet, in a transaction
// of its own; CompatibilityWaiting (with the binding marked) while one is still deferred.
SyncResult<void> reapply_retained_remote(SyncPassContext& pass, const SyncBinding& binding);

// Workspace names are unique across the workspaces of this computer, but each binding pulls
// its own workspace record: the account's held workspace renames whose names only other
// held renames take are applied together, in one transaction (names swapped or rotated
// between synced workspaces). A name a workspace outside that set holds stays held.
SyncResult<void> apply_held_workspace_names(SyncPassContext& pass, const SyncAccountContext& account);

}  // namespace ostrel::sync::pull
