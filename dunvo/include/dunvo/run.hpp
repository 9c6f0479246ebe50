#pragma once
// The program: `main` (command line, configuration, runtime, last words)
// and `run`, the start-up and supervision body that runs on the runtime.
#include <expected>
#include <filesystem>

#include "dunvo/app_error.hpp"
#include "dunvo/config/config.hpp"
#include "rt/error.hpp"
#include "rt/task.hpp"

namespace dunvo {

// Builds every long-lived part in order, then waits for the first of the
// watched tasks to end and decides the outcome from it.
rt::Task<std::expected<void, AppError>> run(config::Config config, std::filesystem::path config_path);

// The process entry; returns the exit code.
int main(int argc, char** argv);

// "task 7 was cancelled", "task 7 panicked with message \"boom\"", "task 7 panicked".
std::string describe_join_error(std::uint64_t task_id, const rt::JoinError& error);

// The program's error for a watched task that ended abnormally: "Task
// panicked: {}", "Task panicked with a message unknown" or "Task cancelled".
AppError abnormal_end(const rt::JoinError& error);

// "Connection #{} configuration (user {}, db {}) is invalid", numbered from 1.
AppError connection_invalid(std::size_t number, const servers_pool::config::connection::ServerConnectionCfg& connection,
                            const servers_pool::config::connection::ServerConnectionCfgVerificationError& cause);

}  // namespace dunvo
