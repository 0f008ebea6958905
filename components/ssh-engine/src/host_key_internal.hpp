// Host-key statements shared by the trust check and the known_hosts import.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel/core/app_error.hpp"
#include "ostrel/storage/local_db.hpp"

namespace ostrel::ssh::detail {

// Inserts a trust row unless one exists for (workspace, host, port); true when inserted.
core::Result<bool> insert_host_key_if_absent(const ostrel::storage::LocalDb& pool, std::string_view workspace_id,
                                             std::string_view host, std::int64_t port, std::string_view fingerprint,
                                             std::optional<std::string_view> key_type,
                                             std::optional<std::string_view> key_data);

}  // namespace ostrel::ssh::detail
