#pragma once
// Texts that end up in C strings (user and database names, passwords,
// start-up options): a NUL byte inside one is refused while reading, with
// its position only, never the text, since the text may be a password.
#include <expected>
#include <optional>
#include <string>

#include "yaml_strict/node.hpp"
#include "yaml_strict/struct_reader.hpp"

namespace servers_pool::config::text {

std::expected<std::string, yaml_strict::Error> nul_free(const yaml_strict::Node& node);
yaml_strict::StructReader::Handler nul_free_into(std::string& out);
// Null reads as none.
yaml_strict::StructReader::Handler nul_free_into(std::optional<std::string>& out);

}  // namespace servers_pool::config::text
