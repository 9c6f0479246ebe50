#pragma once
// Every (user, database) pair for which a pool connection is configured: a
// client that authenticated for a pair outside this set is turned away before
// it ever asks the pool for a backend. Immutable once built; shared like the
// user registry.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "dunvo/auth_users.hpp"

namespace dunvo::known_user_db_pairs {

class UserDbPairBuilder {
 public:
  explicit UserDbPairBuilder(std::string user) : user_(std::move(user)) {}
  // Absent clears it: the pair then names the user's own database.
  UserDbPairBuilder& database(std::optional<std::string> database) & {
    database_ = std::move(database);
    return *this;
  }
  UserDbPairBuilder&& database(std::optional<std::string> database) && {
    database_ = std::move(database);
    return std::move(*this);
  }

 private:
  friend class KnownUserDbPairs;
  std::string user_;
  std::optional<std::string> database_;
};

class KnownUserDbPairs;
using SharedKnownUserDbPairs = std::shared_ptr<const KnownUserDbPairs>;

class KnownUserDbPairs {
 public:
  template <typename Range>
  static SharedKnownUserDbPairs collect(Range&& builders) {
    auto pairs = std::make_shared<KnownUserDbPairs>();
    for (auto&& b : builders) pairs->insert(b);
    return pairs;
  }

  bool contains(std::string_view user, std::string_view database) const noexcept;

 private:
  void insert(const UserDbPairBuilder& pair);

  using DbSet = std::unordered_set<std::string, auth_users::NameHash, auth_users::NameEq>;
  auth_users::NameMap<DbSet> users_;
};

}  // namespace dunvo::known_user_db_pairs
