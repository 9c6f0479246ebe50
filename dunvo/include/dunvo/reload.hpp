#pragma once
// The configuration reload on SIGUSR1: one detached task that, for every
// signal until the shutdown watch fires, reads and checks the file again,
// builds everything a reload can change and only then hands it over in two
// one-slot channels: one to the listener, one to the pool manager. A failure
// before the hand-over is logged and changes nothing.
#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "dunvo/app_error.hpp"
#include "dunvo/arena_reserve.hpp"
#include "dunvo/config/config.hpp"
#include "dunvo/config/tcp_or_uds.hpp"
#include "dunvo/config/tls_server_options.hpp"
#include "dunvo/incoming_helper/incoming_manager.hpp"
#include "dunvo/signals.hpp"
#include "rt/mpsc.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "servers_pool/pool/config_update.hpp"

namespace dunvo {

using ShutdownSender = rt::watch::Sender<std::monostate>;
using ShutdownReceiver = rt::watch::Receiver<std::monostate>;

using ListenerUpdate = incoming_helper::ConfigUpdate;

struct ReloadReceivers {
  rt::mpsc::Receiver<servers_pool::pool::ConfigUpdate> pool;
  rt::mpsc::Receiver<ListenerUpdate> listener;
};

// Creates both channels, takes the SIGUSR1 notifications (`usr1`, caught
// since the program's start) and starts the detached reload task. A failure
// to catch the signal is "Unable to set up a SIGUSR1 handler" over the
// system error. A reload whose pools the arena in use cannot serve is
// refused; an admitted one sizes the arena's reserve (`reserve`, owned by
// the reload task from here on) for the new pools before the pool hears of
// them.
std::expected<ReloadReceivers, AppError> set_sig_user1_handling(
    std::filesystem::path config_path, ShutdownReceiver shutdown,
    const std::expected<std::shared_ptr<signals::Caught>, base::IoError>& usr1, ArenaReserve reserve);

// One reload; every failure is logged at ERROR (target dunvo) inside.
rt::Task<void> usr1_handler(std::filesystem::path config_path,
                            rt::mpsc::Sender<servers_pool::pool::ConfigUpdate>& pool_tx,
                            rt::mpsc::Sender<ListenerUpdate>& listener_tx, ArenaReserve& reserve);

// The path as error texts and log lines show it (invalid UTF-8 replaced).
std::string path_text(const std::filesystem::path& path);

}  // namespace dunvo
