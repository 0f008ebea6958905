// Log events of the command bus that carry only a message.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"

namespace ostrel::bus::detail {

// Targets of the bus's log events.
inline constexpr std::string_view kTransactionTarget = "ostrel_command_bus::transaction";
inline constexpr std::string_view kCoreCommandsTarget = "ostrel_command_bus::core_commands";
inline constexpr std::string_view kBundleCredentialsTarget = "ostrel_command_bus::bundle_credentials";
inline constexpr std::string_view kCredentialCommandsTarget = "ostrel_command_bus::credential_commands";

// Messages of clean-up left for a later run.
inline constexpr std::string_view kCredentialCleanupPending = "Workspace credential cleanup remains pending";
inline constexpr std::string_view kBackupCleanupPending = "Workspace backup credential cleanup remains pending";
inline constexpr std::string_view kForeignJournalRowSkipped =
    "Workspace credential journal row skipped: its reference does not belong to the workspace";

// Writes one warning event whose only field is the message.
void log_warning(std::string_view target, std::string_view message);

// After an operation took effect, the warning of its failed activity record ("<action>
// activity was not recorded: <message>"), logged under `target`: none when `recorded` holds.
std::vector<std::string> log_unrecorded_activity(std::string_view target, std::string_view action,
                                                 const core::Status& recorded);

// Sees the events logged on the current thread while installed (tests).
class LogObserver {
 public:
  virtual ~LogObserver() = default;
  virtual void on_warning(std::string_view target, std::string_view message) = 0;
};
// Installs an observer for the current thread and returns the previous one.
LogObserver* set_log_observer(LogObserver* observer) noexcept;

}  // namespace ostrel::bus::detail
