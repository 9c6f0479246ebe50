/*
 * Remembers which user and database pairs are configured; a pair without a database is stored
 * under the user's own name, as in PostgreSQL.
 */
#include "dunvo/known_user_db_pairs.hpp"

namespace dunvo::known_user_db_pairs {

void KnownUserDbPairs::insert(const UserDbPairBuilder& pair) {
  users_[pair.user_].insert(pair.database_ ? *pair.database_ : pair.user_);
}

bool KnownUserDbPairs::contains(std::string_view user, std::string_view database) const noexcept {
  const auto u = users_.find(user);
  return u != users_.end() && u->second.find(database) != u->second.end();
}

}  // namespace dunvo::known_user_db_pairs
