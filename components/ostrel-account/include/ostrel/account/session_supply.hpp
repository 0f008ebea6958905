// The session supply of cloud sync: a session handed out only after the account API has
// confirmed it, that confirmation remembered for 30 s within one account generation.
#pragma once

#include <chrono>
#include <functional>

#include "ostrel/account/service.hpp"
#include "ostrel/sync/transport.hpp"

namespace ostrel::account {

inline constexpr std::chrono::seconds kVerificationLifetime{30};

class AccountTokenProvider final : public sync::DesktopSessionProvider {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  explicit AccountTokenProvider(AccountService service, SteadyNow now = &std::chrono::steady_clock::now)
      : service_(std::move(service)), now_(std::move(now)) {}

  sync::SyncResult<sync::DesktopSessionCredential> session_for_cloud_sync() override;
  std::uint64_t generation() override { return service_.generation(); }
  void invalidate_cloud_sync(std::uint64_t generation) override { service_.drop_verification(generation); }

 private:
  AccountService service_;
  SteadyNow now_;
};

}  // namespace ostrel::account
