#pragma once
// A reloaded `server` section on its way to the running pool manager.
#include <map>
#include <string>
#include <utility>

#include "rt/mpsc.hpp"
#include "servers_pool/back_off.hpp"
#include "servers_pool/config/server_config.hpp"
#include "servers_pool/config/tls.hpp"

namespace servers_pool::pool {

struct ConfigUpdate {
  // The whole new section, already verified.
  config::ServerConfig server;
  // Built from the new section-wide `tls_client`.
  config::tls::TlsClientOptions tls_connector;
  back_off::BackOffConfig back_off;
  // One entry per connection with its own `tls_client`, keyed by its user
  // name and effective database.
  std::map<std::pair<std::string, std::string>, config::tls::TlsClientOptions> connections_tls;
  // The relay mode is LoadBalancer.
  bool load_balancer = false;
};

// The manager's end of the reload's channel (one slot).
using ConfigUpdateReceiver = rt::mpsc::Receiver<ConfigUpdate>;

}  // namespace servers_pool::pool
