#pragma once
// One HTTP/2 client connection (nghttp2 driven by Asio): the state of a
// stream shared between the requesting task and the connection task, and the
// connection task itself. Private to the REST client.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/task.hpp"
#include "tandel/rest/base.hpp"

namespace tandel::rest::base::detail {

// One request's answer. Written by the connection task, read by the owner of
// the Response; the mutex guards a few fields and is never held across a wait.
struct StreamState {
  std::mutex mu;
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  bool head = false;    // the final answer head arrived
  bool closed = false;  // the stream ended (whole body, reset or connection lost)
  bool abandoned = false;  // the Response was dropped: reset the stream on its next frame
  std::string body;
  std::size_t cap = 0;
  // The stream failed: reset by the peer, over the cap, or the connection ended.
  std::optional<std::string> error;
  rt::Notify changed;  // one waiter: the Response's owner

  // Request body, sent by the connection task.
  Body request_body;
  std::size_t body_offset = 0;
};

struct Command {
  std::shared_ptr<StreamState> stream;
  std::string method;
  std::string authority;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
};

struct ConnectionLimits {
  std::chrono::milliseconds write{5000};     // one write of pending frames
  std::chrono::milliseconds close{1000};     // from the sending side's drop to the socket's close
};

// Drives `socket` until the connection ends: the peer or the network closes
// it, or every sender of `commands` is gone (then GOAWAY and close within
// `limits.close`). Logs "http2 connection failed: {}" when it ends with an
// error. Every stream still open is failed.
rt::Task<void> run_connection(boost::asio::ip::tcp::socket socket, rt::mpsc::Receiver<Command> commands,
                              ConnectionLimits limits);

}  // namespace tandel::rest::base::detail
