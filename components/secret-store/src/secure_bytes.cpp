/*
 * Overwrites memory through OPENSSL_cleanse, whose writes the compiler does not optimise away, and
 * does nothing for null or empty ranges.
 */
#include "ostrel/secrets/secure_bytes.hpp"

#include <openssl/crypto.h>

namespace ostrel::secrets {

void secure_wipe(void* data, std::size_t size) noexcept {
  if (data != nullptr && size != 0) OPENSSL_cleanse(data, size);
}

}  // namespace ostrel::secrets
