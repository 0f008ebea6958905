// Keychain over the Secret Service D-Bus API. The service API is used directly (not the
// password helpers), so a secret is never routed to libsecret's file backend.
#include <libsecret/secret.h>

#include <string>

#include <fmt/format.h>

#include "ostrel/core/text.hpp"
#include "ostrel/secrets/keychain.hpp"
#include "secret_names.hpp"

namespace ostrel::secrets {
namespace {

constexpr std::string_view kLockedText = "the collection holding the secret is locked";

// The schema is built once and lives until the process ends, so its pointer can be handed to every
// libsecret call. Zero-initialising v matters: the attribute list ends at the first entry without
// a name, here the third.
const SecretSchema* schema() {
  static const SecretSchema s = [] {
    SecretSchema v{};
    v.name = "org.ostrel.Secret";
    // Items match on service and account alone, whoever stored them.
    v.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
    v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
    v.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
    return v;
  }();
  return &s;
}

// Owns the error a GLib call may hand back and frees it on every way out of the scope. GLib
// expects the error slot to be null before a call, so each call that can fail gets a guard of its
// own.
struct ErrorGuard {
  GError* error = nullptr;
  ~ErrorGuard() {
    if (error != nullptr) g_error_free(error);
  }
};

// Unreachable bus or service, and locked collections, are access failures; the rest are
// failures of the platform store.
AppError to_app_error(const GError* error) {
  // Both branches yield a config error and differ only in the message prefix. A D-Bus error with
  // the text "no reply" reads "Couldn't access platform secure storage: no reply", while a
  // SECRET_ERROR other than IS_LOCKED starts with "Platform secure storage failure".
  const char* text = error->message != nullptr ? error->message : "unknown error";
  const bool access = error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR ||
                      (error->domain == SECRET_ERROR && error->code == SECRET_ERROR_IS_LOCKED);
  return AppError::config(access ? access_failure_message(text) : platform_failure_message(text));
}

class SecretServiceKeychain final : public Keychain {
 public:
  // Takes the first item the search returns and ignores further matches. An empty list without an
  // error means that nothing is stored, which is reported as not found rather than as a store
  // failure.
  core::Result<std::string> get(std::string_view service, std::string_view account) override {
    auto request = open(service, account, SECRET_SERVICE_OPEN_SESSION);
    if (!request) return fail(std::move(request.error()));
    ErrorGuard err;
    GList* items = secret_service_search_sync(
        request->service, schema(), request->attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &err.error);
    if (err.error != nullptr) return fail(to_app_error(err.error));
    if (items == nullptr) return fail(AppError::not_found("credential"));
    auto* item = static_cast<SecretItem*>(items->data);
    // read_item copies the secret into a std::string, so the items can be released before
    // returning.
    core::Result<std::string> result = read_item(item);
    g_list_free_full(items, g_object_unref);
    return result;
  }

  // Replaces the secret of an existing item with these attributes (whoever stored it, so no
  // second item appears beside one written by another client), or stores a new item.
  core::Status set(std::string_view service, std::string_view account, std::string_view secret) override {
    auto request = open(service, account, SECRET_SERVICE_OPEN_SESSION);
    if (!request) return fail(std::move(request.error()));
    // The value holds its own copy of the bytes and one reference, which every path below must
    // drop: the failed search, the update of an existing item and the store of a new one.
    SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
    ErrorGuard search_err;
    GList* items = secret_service_search_sync(request->service, schema(), request->attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &search_err.error);
    if (search_err.error != nullptr) {
      secret_value_unref(value);
      return fail(to_app_error(search_err.error));
    }
    core::Status result;
    if (items != nullptr) {
      auto* first = static_cast<SecretItem*>(items->data);
      // SECRET_SEARCH_UNLOCK only attempts the unlock, and the user may dismiss the prompt, so an
      // item can still be locked here.
      if (secret_item_get_locked(first)) {
        result = fail(AppError::config(access_failure_message(kLockedText)));
      } else {
        ErrorGuard err;
        if (!secret_item_set_secret_sync(first, value, nullptr, &err.error) || err.error != nullptr)
          result = fail(err.error != nullptr ? to_app_error(err.error)
                                             : AppError::config(platform_failure_message("the secret was not stored")));
      }
      // Older duplicates would shadow the new secret for other readers.
      for (GList* l = items->next; l != nullptr && result; l = l->next) {
        ErrorGuard err;
        secret_item_delete_sync(static_cast<SecretItem*>(l->data), nullptr, &err.error);
      }
      g_list_free_full(items, g_object_unref);
      secret_value_unref(value);
      return result;
    }
    // The label is what keyring programs show to the user; items are matched by their attributes,
    // not by it. Service "ostrel" with account "named:a:b" gives "ostrel named:a:b".
    const std::string label = fmt::format("{} {}", service, account);
    ErrorGuard err;
    const gboolean ok = secret_service_store_sync(request->service, schema(), request->attributes,
                                                  SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &err.error);
    secret_value_unref(value);
    if (!ok || err.error != nullptr) {
      if (err.error != nullptr) return fail(to_app_error(err.error));
      return fail(AppError::config(platform_failure_message("the secret was not stored")));
    }
    return {};
  }

  // Deletes every matching item. secret_service_clear_sync would skip locked items and
  // report them as missing, so items are found (and unlocked where possible) first.
  core::Status remove(std::string_view service, std::string_view account) override {
    // No session is requested, since a session serves to transfer secrets and removal transfers
    // none.
    auto request = open(service, account, SECRET_SERVICE_NONE);
    if (!request) return fail(std::move(request.error()));
    ErrorGuard err;
    GList* items = secret_service_search_sync(request->service, schema(), request->attributes,
                                              static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK),
                                              nullptr, &err.error);
    if (err.error != nullptr) return fail(to_app_error(err.error));
    if (items == nullptr) return fail(AppError::not_found("credential"));
    core::Status result;
    // The loop ends at the first item that is locked or fails to delete, and that error is
    // returned. Items deleted before it stay deleted: with three matches and a locked second one,
    // the first is gone and the third is untouched.
    for (GList* l = items; l != nullptr && result; l = l->next) {
      auto* item = static_cast<SecretItem*>(l->data);
      if (secret_item_get_locked(item)) {
        result = fail(AppError::config(access_failure_message(kLockedText)));
        break;
      }
      ErrorGuard delete_err;
      if (!secret_item_delete_sync(item, nullptr, &delete_err.error) || delete_err.error != nullptr)
        result =
            fail(delete_err.error != nullptr ? to_app_error(delete_err.error)
                                             : AppError::config(platform_failure_message("the item was not deleted")));
    }
    g_list_free_full(items, g_object_unref);
    return result;
  }

 private:
  // Holds the two references one keychain call needs and releases them when the call ends. Copying
  // is disabled, since two owners would release the same references twice.
  struct Request {
    SecretService* service = nullptr;
    GHashTable* attributes = nullptr;
    Request() = default;
    Request(const Request&) = delete;
    // The source is emptied so that its destructor releases nothing; open relies on this when it
    // moves r into its Result.
    Request(Request&& o) noexcept : service(o.service), attributes(o.attributes) {
      o.service = nullptr;
      o.attributes = nullptr;
    }
    ~Request() {
      if (attributes != nullptr) g_hash_table_unref(attributes);
      if (service != nullptr) g_object_unref(service);
    }
  };

  // The item handle: checks the names, then connects to the session's Secret Service.
  static core::Result<Request> open(std::string_view service, std::string_view account, SecretServiceFlags flags) {
    if (service.empty()) return fail(AppError::config("Attribute service is invalid: cannot be empty"));
    if (account.empty()) return fail(AppError::config("Attribute user is invalid: cannot be empty"));
    Request r;
    // libsecret takes null-terminated C strings, which a string_view does not guarantee, so both
    // names are copied first. The attribute names passed below must match those in schema().
    const std::string service_text(service);
    const std::string account_text(account);
    r.attributes =
        secret_attributes_build(schema(), "service", service_text.c_str(), "account", account_text.c_str(), nullptr);
    if (r.attributes == nullptr) return fail(AppError::config(platform_failure_message("invalid item attributes")));
    ErrorGuard err;
    r.service = secret_service_get_sync(flags, nullptr, &err.error);
    if (err.error != nullptr || r.service == nullptr) {
      if (err.error != nullptr) return fail(to_app_error(err.error));
      return fail(AppError::config(access_failure_message("no Secret Service")));
    }
    return r;
  }

  // The caller keeps ownership of the item. An item may come without its secret even though the
  // search asked for it, so a null value leads to one explicit load and a second look. Bytes that
  // are not valid UTF-8 are refused instead of being returned as text.
  static core::Result<std::string> read_item(SecretItem* item) {
    if (secret_item_get_locked(item)) return fail(AppError::config(access_failure_message(kLockedText)));
    SecretValue* value = secret_item_get_secret(item);
    if (value == nullptr) {
      ErrorGuard err;
      if (!secret_item_load_secret_sync(item, nullptr, &err.error) || err.error != nullptr) {
        if (err.error != nullptr) return fail(to_app_error(err.error));
        return fail(AppError::config(platform_failure_message("the secret could not be read")));
      }
      value = secret_item_get_secret(item);
      if (value == nullptr) return fail(AppError::config(platform_failure_message("the secret could not be read")));
    }
    gsize length = 0;
    // data points into value, so it has to be copied into the result before the reference is
    // dropped.
    const gchar* data = secret_value_get(value, &length);
    core::Result<std::string> result;
    if (!core::text::is_valid_utf8(std::string_view(data, length)))
      result = fail(AppError::config(platform_failure_message("the stored secret is not UTF-8 text")));
    else
      result = std::string(data, length);
    secret_value_unref(value);
    return result;
  }
};

}  // namespace

std::string platform_failure_message(std::string_view cause) {
  return fmt::format("Platform secure storage failure: {}", cause);
}

std::string access_failure_message(std::string_view cause) {
  return fmt::format("Couldn't access platform secure storage: {}", cause);
}

// One keychain serves the whole process. The class has no fields and each call opens its own
// Request, so no state passes from one call to the next.
std::shared_ptr<Keychain> secret_service_keychain() {
  static const std::shared_ptr<Keychain> instance = std::make_shared<SecretServiceKeychain>();
  return instance;
}

}  // namespace ostrel::secrets
