#include "servers_pool/handler/backend_socket_handler.hpp"

#include "servers_pool/pool/fast_path.hpp"

namespace servers_pool::handler {

void BackendSocketHandler::release() noexcept {
  if (!backend_) return;
  const bool close = retire || (unsynced && copy_in == pool::CopyIn::None);
  if (close) backend_->connection.close();
  const bool owes = request_running || ready_for_query_pending != 0;
  const bool cancel = owes && !finish_requests;
  if (route_ && !close && !reset_needed && !owes && !discard_session && !backend_->answer_reported &&
      pool::fast_path::give_back(*route_, *backend_)) {
    backend_.reset();
    route_.reset();
    return;
  }
  // Requests left to finish go through the reset too, which reads past
  // their answers before the backend is idle again.
  pool::Put put{std::move(*backend_), reset_needed || (owes && finish_requests), cancel, ready_for_query_pending,
                copy_in, discard_session};
  backend_.reset();
  if (!put_tx_ && route_) put_tx_ = route_->put_tx;
  route_.reset();
  // On a closed channel the Put comes back inside the error and its
  // backend is closed when the error goes out of scope.
  (void)put_tx_.send(std::move(put));
}

}  // namespace servers_pool::handler
