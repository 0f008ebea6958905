// Fields that several records carry under one JSON key. The key is written here once; a
// record's description takes the field for its own member (`shared_fields::remote_id<R>()`)
// and may refine it as any field (`.not_on_page()`).
#pragma once

#include <tuple>

#include "ostrel/core/record.hpp"

namespace ostrel::core::models::shared_fields {

template <class R>
constexpr auto auth_kind() {
  return record::field("authKind", &R::auth_kind);
}
template <class R>
constexpr auto credential_ref() {
  return record::field("credentialRef", &R::credential_ref);
}
template <class R>
constexpr auto body_kind() {
  return record::field("bodyKind", &R::body_kind);
}
template <class R>
constexpr auto pre_request_script() {
  return record::field("preRequestScript", &R::pre_request_script);
}
// A named value that can be switched off: a header or query row, a script's variable.
template <class R>
constexpr auto key_value_enabled() {
  return record::fields(record::field("key", &R::key), record::field("value", &R::value),
                        record::field("enabled", &R::enabled));
}
template <class R>
constexpr auto remote_id() {
  return record::field("remoteId", &R::remote_id);
}

}  // namespace ostrel::core::models::shared_fields
