#pragma once
// How a runtime runs an io_context, told by the runtime to the task launcher.
namespace boost::asio {
class io_context;
}

namespace rt::detail {

// Marks `ctx` as run by one thread at a time (one worker, or only block_on):
// its own executor then already orders a task's resumptions, and tasks are
// launched on it directly instead of on a strand of their own, which would
// cost a second queue hop per completion.
void mark_serial(boost::asio::io_context& ctx);
bool is_serial(boost::asio::io_context& ctx);

}  // namespace rt::detail
