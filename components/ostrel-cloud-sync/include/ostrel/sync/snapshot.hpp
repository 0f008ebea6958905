// The first download of a cloud workspace: its snapshot pages checked and staged under a
// stage id, then applied in one transaction as a new local workspace with its binding,
// ownership, envelopes and entity states. The staged rows go at the end, whatever the
// outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/sync/pass.hpp"
#include "ostrel/sync/wire.hpp"

namespace ostrel::sync::snapshot {

inline constexpr int kMaxSnapshotRequests = 10'000;

enum class DownloadDecision : std::uint8_t { Cancel, DownloadToNewWorkspace };
// "cancel" or "downloadToNewWorkspace"; none for any other text.
std::optional<DownloadDecision> parse_download_decision(std::string_view text) noexcept;

// The listed cloud workspace (exact id) downloaded under a fresh stage id; the id of the
// new local workspace. SafeReplaceUnavailable for "cancel", NotFound when the list lacks
// the id, InvalidData when the account already binds it.
SyncResult<std::string> download_workspace(SyncPassContext& pass, const SyncAccountContext& account,
                                           std::string_view cloud_workspace_id, DownloadDecision decision);

// Staging and first apply of one cloud workspace under `stage_id` (its rows are left for
// the caller to delete).
SyncResult<std::string> download_and_apply_staged(SyncPassContext& pass, const SyncAccountContext& account,
                                                  const CloudWorkspace& workspace, std::string_view stage_id);

}  // namespace ostrel::sync::snapshot
