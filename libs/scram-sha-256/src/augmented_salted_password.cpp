/*
 * Builds an immutable, shared record of the encoded salt, the key derived from the raw salt and
 * password, and the iteration count behind it.
 */
#include "scram_sha_256/common/augmented_salted_password.hpp"

namespace scram_sha_256::common {

AugmentedSaltedPassword AugmentedSaltedPassword::create(std::string_view password, std::span<const std::uint8_t> salt,
                                                        std::uint32_t iterations) {
  return AugmentedSaltedPassword(std::make_shared<const Data>(
      Data{Salt::encode(salt), SaltedPassword::derive(password, salt, iterations), iterations}));
}

}  // namespace scram_sha_256::common
