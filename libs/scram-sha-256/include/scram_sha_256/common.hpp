#pragma once
// Everything both sides of a SCRAM-SHA-256 exchange share.
#include "scram_sha_256/common/attribute.hpp"
#include "scram_sha_256/common/augmented_salted_password.hpp"
#include "scram_sha_256/common/base64.hpp"
#include "scram_sha_256/common/bytes.hpp"
#include "scram_sha_256/common/keys.hpp"
#include "scram_sha_256/common/nonce.hpp"
#include "scram_sha_256/common/secret.hpp"
