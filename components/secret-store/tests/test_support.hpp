// Helpers of the secret-store tests: temporary folders, child processes and captured events.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "file_text.hpp"
#include "keychain_events.hpp"
#include "loopback_services.hpp"
#include "secret_names.hpp"
#include "temp_dir.hpp"

namespace ostrel::secrets::testing_support {

using ostrel::testing::TempDir;

struct CommandResult {
  int status = -1;  // exit status, or -1 when the process did not exit normally
  std::string out;  // standard output
};

// Runs a program (looked up in PATH) with the given arguments, feeding `input` to its
// standard input; standard error passes through.
CommandResult run_command(const std::vector<std::string>& argv, std::string_view input = {});

using ::ostrel::testing::keyring_available;

void write_file(const std::filesystem::path& path, std::string_view bytes);
using ::ostrel::testing::read_file;

// Collects the keychain events logged on this thread while alive.
class EventCapture : public detail::KeychainEventObserver {
 public:
  EventCapture() { previous_ = detail::set_keychain_event_observer(this); }
  ~EventCapture() override { detail::set_keychain_event_observer(previous_); }
  void on_event(const detail::KeychainEvent& event) override { events.push_back(event); }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.event);
    return out;
  }
  std::vector<detail::KeychainEvent> events;

 private:
  detail::KeychainEventObserver* previous_ = nullptr;
};

}  // namespace ostrel::secrets::testing_support

namespace ostrel::secrets {

using core::ErrorKind;

}  // namespace ostrel::secrets
