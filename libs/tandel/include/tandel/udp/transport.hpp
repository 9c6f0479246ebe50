#pragma once
// What the listener node's transport is made of (`Config::init`).
#include <memory>

#include "tandel/udp/config.hpp"
#include "tandel/udp/receiver.hpp"
#include "tandel/udp/sender.hpp"
#include "tandel/udp/socket.hpp"

namespace tandel::udp {

struct Transport {
  socket::UdpSocket send_socket;
  std::unique_ptr<sender::UdpSender> sender;
  socket::UdpSocket receive_socket;
  std::unique_ptr<receiver::UdpReceiver> receiver;
};

}  // namespace tandel::udp
