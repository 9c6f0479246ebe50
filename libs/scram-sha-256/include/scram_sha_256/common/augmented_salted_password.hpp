#pragma once
// What a server keeps per SCRAM user: the salt's base64 text, the salted
// password and the iteration count. Built when the user configuration is
// loaded (the costly PBKDF2 runs there, once) and read at every login; copies
// share one immutable value, so handing it to each login costs a reference.
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "scram_sha_256/common/attribute.hpp"
#include "scram_sha_256/common/keys.hpp"

namespace scram_sha_256::common {

class AugmentedSaltedPassword {
 public:
  static AugmentedSaltedPassword create(std::string_view password, std::span<const std::uint8_t> salt,
                                        std::uint32_t iterations);

  const Salt& salt() const noexcept { return data_->salt; }
  const SaltedPassword& salted_password() const noexcept { return data_->salted_password; }
  std::uint32_t iterations() const noexcept { return data_->iterations; }

 private:
  struct Data {
    Salt salt;
    SaltedPassword salted_password;
    std::uint32_t iterations;
  };
  explicit AugmentedSaltedPassword(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
  std::shared_ptr<const Data> data_;
};

}  // namespace scram_sha_256::common
