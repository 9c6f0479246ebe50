/*
 * Declares the functions through which login, Authorization and wait_for_ready report their
 * failures, which keeps the message texts out of the protocol code. A lower-level error taken by
 * const reference only supplies the cause, while a PostgreError or ProcessingError is taken by
 * value because it is moved into the result. The SSL-request and password-length factories,
 * defined in the same source file, belong to the enclosing namespace and are not declared here.
 */
#pragma once
// Factories of the login's errors: each variant's fixed text and its data.
#include "db_connection/establish.hpp"
#include "protocol/data_row.hpp"

namespace db_connection::establish::errors {

Error startup(const base::IoError& e);
Error auth(const protocol::auth::Error& e);
Error unsupported_auth(std::string_view request_name);
Error unsupported_sasl();
Error no_password();
Error auth_sending(const base::IoError& e);
Error auth_error_parse(const postgre_sql_errors::ParseError& e);
Error auth_error_response(postgre_sql_errors::PostgreError e);
Error startup_building(const base::IoError& e);
Error unexpected_packet_kind(protocol::packet_kind::backend::BackendPacket kind);
Error invalid_length(std::int32_t length);
Error ready_for_query_unknown(std::uint8_t status);
Error ready_for_query_error_response(postgre_sql_errors::PostgreError e);
Error plaintext_error(const base::IoError& e);
Error md5_error(const base::IoError& e);
Error login_packet_load(const protocol::async_load::LoadError& e);
Error wait_ready_packet_load(const protocol::async_load::LoadError& e);
Error backend_key_data_parsing();
Error parameter_status_parsing(const protocol::parameter_status::ParseError& e);
Error scram_already_init();
Error scram_initialization(const base::Source& cause);
Error scram_not_init();
Error scram_processing(sasl_scram::ProcessingError e);
Error scram_write_first_message(const base::IoError& e);
Error scram_write_final_message(const base::IoError& e);
Error scram_incomplete();

}  // namespace db_connection::establish::errors
