// One command run once on a saved SSH connection, without a terminal: the two command
// validators, the output cap and the run itself over a fresh connection.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/cancel.hpp"
#include "ostrel/core/models/ssh.hpp"

namespace ostrel::ssh {
class SshService;
}

namespace ostrel::ssh::one_shot {

using core::Result;

// Bytes kept of each output stream.
inline constexpr std::size_t kOutputCap = 65536;
inline constexpr std::size_t kCommandMaxChars = 4096;
inline constexpr std::size_t kDiagnosticMaxChars = 512;
inline constexpr std::chrono::milliseconds kDefaultReadLimit{15000};

// The read limit of a timeout: 15000 ms when none, else the value within 1000 ... 60000.
std::chrono::milliseconds read_limit(std::optional<std::uint64_t> timeout_ms);

// The trimmed command, or Validation "ssh command cannot be empty", "ssh command must be
// 4096 characters or fewer" (Unicode scalar values), "ssh command cannot contain control
// characters" (below U+0020, U+007F ... U+009F). Any shell syntax passes.
Result<std::string> validate_one_shot_command(std::string_view command);

// The trimmed command when it is one of the read-only diagnostics: at most 512 characters,
// no control character, none of the shell metacharacters !"#$&'()*;<>?\`{|}~, a bare
// allowlisted program as first word, and the read-only sub-commands of docker, podman,
// kubectl, systemctl and journalctl. Validation with the reason otherwise.
Result<std::string> validate_diagnostic_command(std::string_view command);

// Appends what fits of `chunk` below kOutputCap; sets `truncated` when anything is dropped.
void append_capped(std::string& buffer, std::string_view chunk, bool& truncated);

// The activity kind of a command (its first word with only ASCII letters, digits, "-", "."
// and "_" kept; "unknown" when nothing is left) and whether a line of it is sensitive.
std::pair<std::string, bool> command_activity_kind(std::string_view command);

// Connects (15 s limit; host key trusted on first use and a changed key refused, as for a
// terminal), authenticates, runs `command` on an exec channel as task command steps run
// their lines (one login shell, standard input ended at once, the process group reported
// and taken out of standard error) and reads until the channel closes or the connection
// ends, keeping kOutputCap bytes of each stream (`truncated` when more came). Output is
// decoded lossily and sensitive lines are redacted. Errors: Config "ssh connection to h:p
// timed out after 15s" / "ssh connection to h:p failed: ...", the authentication error,
// Config "failed to open ssh channel: ...", Config "failed to run ssh diagnostic command:
// ...". When `limit` passes, the command's process group is stopped (TERM, then KILL after
// the grace) and the run answers the output read until then, `truncated`, no exit status
// and `stopped_at_limit` "The command ran past its time limit of {limit} ms and was stopped
// with its process group; processes started in a new session may still run (setsid,
// daemons, background jobs of a csh or tcsh login).". When the login shell ended with a
// failure status before running the command, Unsupported "The command did not start: the
// account's login shell ended with status {} before running it (the account cannot run
// commands, or a shell start-up file failed).". A refused exec or a lost connection is no
// error. Cancelling `cancel` before the command is sent ends the connection at once; once
// it runs, the command is stopped as at the limit, then the connection ends: Timeout "ssh
// command cancelled" (the connect itself is bounded by its own limit).
Result<core::models::SshDiagnosticResult> run(const SshService& service, const core::models::SshConnection& connection,
                                              std::string command, std::chrono::milliseconds limit,
                                              const core::CancelToken& cancel = {});

}  // namespace ostrel::ssh::one_shot
