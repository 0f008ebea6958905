// The fixed table of command names and the calling convention of their handlers.
//
// A handler reads its arguments from the call's JSON object by camelCase key (arg<T>), does
// its one piece of work and returns a Reply: the JSON value that resolves the call, or the
// rejection (an AppError object, or the shell's argument-error text). The dispatcher
// answers the call with it.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/core/app_error.hpp"
#include "ostrel/core/json.hpp"

namespace ostrel::app {

class AppState;
class AppHandle;

// What the handler answers: the resolve value, or the reject value.
using Reply = std::expected<core::json::Value, core::json::Value>;

struct CommandCall {
  std::string_view command;
  const core::json::Value& args;
  AppState& state;
  AppHandle& app;
};

using Handler = Reply (*)(const CommandCall& call);

// Where a command runs, by what it waits on. Each pool holds one kind of wait, so a command
// never queues behind a wait it does not share, and the reads always find a thread.
enum class Dispatch : std::uint8_t {
  Read,  // reads the local database or the program's own state, and waits on nothing: the quick pool
  Write,  // writes the local database, so waits on its write lock (another process may hold it for
          // seconds), or flushes a file to disk: the writes pool
  Keyring,  // reads or writes the keyring, so waits on it (a locked collection waits for the person,
            // a service that does not answer for the bus's timeout): the keyring pool
  Long,  // waits on a peer, a person or a large file: the long-work pool
  Control,  // a stop or a cancel that waits on nothing: a pool of its own, never behind the work
  Inline,  // very short local work on the calling thread, touching no file
};

// The word the command list (commands.txt) writes for a dispatch.
constexpr std::string_view dispatch_word(Dispatch d) {
  switch (d) {
    case Dispatch::Read:
      return "read";
    case Dispatch::Write:
      return "write";
    case Dispatch::Keyring:
      return "keyring";
    case Dispatch::Inline:
      return "inline";
    case Dispatch::Long:
      return "long";
    case Dispatch::Control:
      return "control";
  }
  return "?";
}

struct CommandEntry {
  std::string_view name;
  Handler handler = nullptr;  // null: no handler yet, the call is "not found"
  // Not given: taken to wait on a peer, never to be quick.
  Dispatch dispatch = Dispatch::Long;
};

// Names in byte order, unique. Lookups are exact and case-sensitive.
class CommandTable {
 public:
  // Sorts the entries; a repeated name keeps its first entry with a handler.
  explicit CommandTable(std::vector<CommandEntry> entries);
  // The entry of exactly this name, or null.
  const CommandEntry* find(std::string_view name) const;
  std::span<const CommandEntry> entries() const { return entries_; }

 private:
  std::vector<CommandEntry> entries_;
};

// The shell's argument error: "invalid args `<key>` for command `<command>`: <reason>".
std::string argument_error(std::string_view command, std::string_view key, std::string_view reason);

// An AppError as the call's rejection value.
inline std::unexpected<core::json::Value> reject(core::AppError error) {
  return std::unexpected(std::move(error).into());
}

// The call's argument under `key` read as T by the JSON record readers. An optional T takes
// an absent key or null as none; otherwise an absent key is "command <command> missing
// required key <key>", and a value that does not read (null included) is the reader's
// message.
template <class T>
std::expected<T, core::json::Value> arg(const CommandCall& call, std::string_view key);

namespace detail {
std::unexpected<core::json::Value> missing_argument(const CommandCall& call, std::string_view key);
std::unexpected<core::json::Value> bad_argument(const CommandCall& call, std::string_view key,
                                                const core::json::Error& error);
}  // namespace detail

template <class T>
std::expected<T, core::json::Value> arg(const CommandCall& call, std::string_view key) {
  const core::json::Value* v = call.args.find(key);
  constexpr bool kOptional = requires(T t) {
    t.has_value();
    t.reset();
  };
  if (v == nullptr) {
    if constexpr (kOptional) {
      return T{};
    } else {
      return detail::missing_argument(call, key);
    }
  }
  T out{};
  if (auto r = core::json::read(*v, out); !r) return detail::bad_argument(call, key, r.error());
  return out;
}

}  // namespace ostrel::app
