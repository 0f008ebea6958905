// Text rules for the SSH tools of the MCP server: the remote shell line of a command, POSIX
// quoting, the read-only diagnostic allowlist, the high-risk classes that ask for
// confirmation, system paths, display of commands that carry credentials, and an optional
// whole-number argument. Pure functions: no network, no storage, safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/core/json.hpp"

namespace ostrel::mcp::ssh_risk {

// The text between single quotes, each single quote inside written '\'' ("" gives '').
std::string shell_quote(std::string_view text);

// The remote line: the command unchanged, preceded by "cd <quoted folder> && " when a folder
// is given, and by "export K='v' ... && " when `env` (an object, members in key order) has
// members, so the variables reach the folder change and the command alike:
//   export A='1' B='x y' && cd '/srv/app' && make test
// A value is its string contents or, for any other JSON type, its compact JSON text.
// Fails with an invalid-arguments message when an env key is not a shell name
// ([A-Za-z_][A-Za-z0-9_]*), or when the folder or a value holds a NUL byte (a remote line
// cannot carry one); the tool answers that as invalid arguments. `env` may be null (no
// variables). The policy classifies ostrel.ssh.exec with this same builder, so the line the
// tool runs is the line that was judged.
std::expected<std::string, std::string> build_ssh_exec_command(std::string_view command,
                                                               std::optional<std::string_view> cwd,
                                                               const core::json::Object* env);

// True when the trimmed command (1 to 512 bytes, no control or shell-special character) is
// one of the allowlisted reading diagnostics. Every word is judged: an option counts only
// when the program's list knows it, with whether it takes a value ("-p status" and
// "-pstatus" alike), and any other option (an abbreviation too) makes the command not a
// read; the verb of systemctl and kubectl is the first operand once the options and their
// values are taken out. Options that point a program at another config, credentials, server,
// host, root or output folder are on no list (kubectl --kubeconfig, --token, --server, --as,
// cluster-info dump --output-directory; systemctl -H, -M, --root; docker -H, --context;
// journalctl -D, --file, --root). Programs that can change the host are allowed only in
// their reading forms: ip show/list (and route get), mount with no argument or -l, date
// without setting the clock, hostname with reading flags only, ifconfig with at most an
// interface name, ss without killing sockets or writing a dump, journalctl without its
// vacuum, sync, flush, rotate, relinquish, setup-keys and update-catalog actions and without
// --cursor-file (which writes that file). Argument checks hold for the words as written and
// with their quote characters removed.
bool is_readonly_ssh_command(std::string_view command);

// True when every simple command of the shell line is an allowlisted reading diagnostic (as
// is_readonly_ssh_command judges its words, quotes and escapes removed first) or a "cd" to
// one folder, joined by ";", "&&", "||", "|" or "&", with redirections only to /dev/null,
// between descriptors 0 to 9 or from a file. False on anything else, and on every form that
// bash and a POSIX sh read differently ("&>", "&>>", ">&file", "|&", "<<<", descriptor
// numbers above 9): a program off the list (rm,
// find, sh, bash, eval, command, env, ...), an assignment before a command, parameter or
// command substitution ($, backticks), a comment, a subshell or group, a here document, an
// output redirection to a file, a pattern (*, ?, [) where the program's arguments are
// checked, and every control character. The guarded policy runs a line without a
// confirmation only when this holds.
bool is_known_readonly_ssh_line(std::string_view line);

// The confirmation class of a line that is not known to only read.
inline constexpr std::string_view kUnverifiedCommandCode = "SSH_UNVERIFIED_COMMAND";
inline constexpr std::string_view kUnverifiedCommandMessage =
    "Commands that are not known to only read require confirmation under guarded policy.";

struct HighRiskClass {
  std::string_view code;
  std::string_view message;

  friend bool operator==(const HighRiskClass&, const HighRiskClass&) = default;
};
// The first matching class of: SSH_DELETE_COMMAND, SSH_CURL_PIPE_SHELL,
// SSH_PROCESS_OR_POWER_CONTROL, SSH_SERVICE_CONTROL, SSH_ORCHESTRATOR_DELETE,
// SSH_SYSTEM_PATH_WRITE; none for a command of no class.
std::optional<HighRiskClass> classify_high_risk_command(std::string_view command);

// "[redacted command]" when the lower-cased text contains a credential word (authorization,
// cookie, password, token, secret, ...), else the text unchanged. Also used for SQL shown
// back from history.
std::string redact_command_display(std::string_view command);

// True for paths under /etc/, /usr/, /bin/, /sbin/, /boot/ or c:/windows/, or ending in
// .ssh/authorized_keys (backslashes read as "/", ASCII case ignored). The test is also made
// on the lexically normalised path (repeated "/", "." and ".." resolved), so //etc/x and
// /srv/../etc/x are caught.
bool is_sensitive_path(std::string_view path);

// True for a remote file the host later runs as code or reads as settings that run code:
// shell start-up files (.profile, .bashrc, .bash_profile, .zshrc, .zshenv, ..., fish's
// folder, profile.d), SSH authorized_keys, config, rc and environment, crontabs, systemd
// units (any "systemd" folder), git hooks, .gitconfig and repository configs, kubeconfigs
// and .kube/, docker's and podman's settings, and Python's site start-up files. Judged on
// the lexically normalised path (backslashes read as "/", ASCII case ignored), by its last
// parts and folders, so it holds for "~/...", "a/../.bashrc", "//root/.bashrc" and a path
// relative to any folder alike. The file tools ask before writing or patching such a path
// under guarded, in every workspace.
bool is_host_code_path(std::string_view path);

// True when a write or patch of the remote path asks under guarded, in every workspace: a
// system path or a file the host runs as code (is_sensitive_path, is_host_code_path), any
// part that begins with "." (dot-files and dot-folders: .git, .config, .local/bin, .envrc,
// ...; a leading "~" or "~user" stands for a home folder and is not judged), and every
// absolute path that is not below a user's home folder (/home/<user>/..., /Users/<user>/...)
// or a scratch folder (/tmp/..., /var/tmp/..., /dev/shm/...): /etc, /usr, /lib*, /var/lib, /opt, /boot,
// /root, /srv and every other folder of the system. Judged on the lexically normalised
// path (backslashes read as "/"). A relative path is judged by its parts only: the file
// tools judge it again once the remote host has resolved it (home folder, working folder,
// symlinks), and ask as well for a file that has an execute bit or more than one link.
bool is_guarded_write_path(std::string_view path);

// No value when `arguments` has no member `name`; the number when it is a JSON integer
// written as digits only within 0 ... 2^64-1; otherwise the invalid-arguments message
// "argument `<name>` must be a number" (not a number) or "argument `<name>` must be a
// positive integer" (negative, fraction, decimal point, exponent, out of range); the tool
// answers a message as invalid arguments.
std::expected<std::optional<std::uint64_t>, std::string> parse_optional_u64(const core::json::Object& arguments,
                                                                            std::string_view name);

// The name with every character other than an ASCII letter, digit or "_" removed.
std::string shell_env_key(std::string_view name);

}  // namespace ostrel::mcp::ssh_risk
