/*
 * Keeps secrets in a map inside the process, keyed by the pair of service and account. Reads,
 * writes and removals each hold one mutex, and a stored secret is overwritten before its entry is
 * replaced, erased or destroyed with the keychain. Every call of the factory makes a separate,
 * empty keychain.
 */
#include <map>
#include <utility>

#include "ostrel/core/mutex.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "ostrel/secrets/secure_bytes.hpp"
#include "secret_names.hpp"

namespace ostrel::secrets {
namespace {

void wipe(std::string& s) noexcept { secure_wipe(s.data(), s.size()); }

class MemoryKeychain final : public Keychain {
 public:
  ~MemoryKeychain() override {
    for (auto& [key, secret] : items_) wipe(secret);
  }

  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    core::MutexLock lock(mutex_);
    auto it = items_.find(KeyView{service, account});
    if (it == items_.end()) return fail(AppError::not_found("credential"));
    return it->second;
  }

  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::string copy(secret);
    core::MutexLock lock(mutex_);
    // try_emplace leaves an existing entry as it is, so its old secret can be wiped before the
    // move assignment replaces it.
    auto [it, inserted] = items_.try_emplace(Key{std::string(service), std::string(account)});
    if (!inserted) wipe(it->second);
    it->second = std::move(copy);
    return {};
  }

  core::Status remove(std::string_view service, std::string_view account) override {
    core::MutexLock lock(mutex_);
    auto it = items_.find(KeyView{service, account});
    if (it == items_.end()) return fail(AppError::not_found("credential"));
    wipe(it->second);
    items_.erase(it);
    return {};
  }

 private:
  struct Key {
    std::string service;
    std::string account;
  };
  struct KeyView {
    std::string_view service;
    std::string_view account;
  };
  // is_transparent lets find compare a KeyView with stored keys without building strings. The
  // service is compared first, then the account, so ("a", "bc") and ("ab", "c") stay distinct
  // keys.
  struct Less {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      return std::pair<std::string_view, std::string_view>(a.service, a.account) <
             std::pair<std::string_view, std::string_view>(b.service, b.account);
    }
  };

  core::Mutex mutex_;
  std::map<Key, std::string, Less> items_ OSTREL_GUARDED_BY(mutex_);
};

}  // namespace

std::shared_ptr<Keychain> memory_keychain() { return std::make_shared<MemoryKeychain>(); }

}  // namespace ostrel::secrets
