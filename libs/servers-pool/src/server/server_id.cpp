/*
 * Hands out server ids 0, 1, 2 and so on from one atomic counter; relaxed order suffices since
 * only uniqueness matters.
 */
#include "servers_pool/server/server_id.hpp"

#include <atomic>

namespace servers_pool::server::server_id {

namespace {
std::atomic<std::size_t> next_server_id{0};
}

ServerId ServerId::next() noexcept { return ServerId(next_server_id.fetch_add(1, std::memory_order_relaxed)); }

}  // namespace servers_pool::server::server_id
