#pragma once
// What a take asks of the pool: a replica, the primary, or whatever the
// cluster back end decides for one statement (by its query identifier).
#include <cstdint>

namespace servers_pool {

class StatementKind {
 public:
  enum class Kind : std::uint8_t {
    Readonly,   // a replica may serve it
    Master,     // the primary must serve it
    Statement,  // the cluster back end decides by the query identifier
  };

  static constexpr StatementKind readonly() noexcept { return StatementKind(Kind::Readonly, 0); }
  static constexpr StatementKind master() noexcept { return StatementKind(Kind::Master, 0); }
  static constexpr StatementKind statement(std::int64_t query_id) noexcept {
    return StatementKind(Kind::Statement, query_id);
  }

  constexpr Kind kind() const noexcept { return kind_; }
  constexpr bool is_readonly() const noexcept { return kind_ == Kind::Readonly; }
  // Meaningful for Kind::Statement only.
  constexpr std::int64_t query_id() const noexcept { return query_id_; }

  friend constexpr bool operator==(const StatementKind&, const StatementKind&) = default;

 private:
  constexpr StatementKind(Kind kind, std::int64_t query_id) noexcept : kind_(kind), query_id_(query_id) {}
  Kind kind_;
  std::int64_t query_id_;
};

}  // namespace servers_pool
