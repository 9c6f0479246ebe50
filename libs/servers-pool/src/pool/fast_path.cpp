#include "servers_pool/pool/fast_path.hpp"

#include "servers_pool/server/instance.hpp"

namespace servers_pool::pool::fast_path {

std::size_t UserDbHash::operator()(UserDbView k) const noexcept {
  const std::size_t h = std::hash<std::string_view>{}(k.user);
  return h ^ (std::hash<std::string_view>{}(k.database) + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2));
}

bool give_back(const Route& route, server::backend::Backend& backend) {
  // What the manager would close or hand to a reset, drop or another
  // instance stays with it.
  if (backend.is_down() || !backend.connection.usable()) return false;
  if (backend.server_id != route.server || !(backend.address == route.address)) return false;
  if (!route.current()) return false;
  // Waiting takes are served in order by the manager, which hears of the
  // backend through its Put.
  if (route.state->waiting.load(std::memory_order_seq_cst) != 0) return false;
  const auto now = Clock::now();
  if (backend.expired(now)) return false;
  // Swept since it was taken: the manager decides (it drops such backends).
  if (route.shared->generation() != backend.taken_in) return false;

  server::instance::ServerInstance::return_idle(*route.shared, route.in_use, std::move(backend), now,
                                                route.inactive_timeout);
  // The manager may have counted a take in after the check above and missed
  // this backend in its try: the push came first and the count is read after
  // it, so either its try found the backend or this read sees the take, and
  // the manager is told to serve it.
  if (route.state->waiting.load(std::memory_order_seq_cst) != 0) route.slot_freed->notify_one();
  return true;
}

}  // namespace servers_pool::pool::fast_path
