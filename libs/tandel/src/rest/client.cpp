/*
 * Sends HTTP/2 requests to a cluster's REST interface and retries until a node answers 200, a
 * final error comes or the time runs out. The public calls build a URL from the addressed node,
 * hand the request to execute and, where one is wanted, decode the JSON body. execute makes one
 * execute_internal call per attempt and picks the next step from the status: ask again, follow a
 * new leader, move to another node or stop. The connection runs in a task of its own behind a
 * command channel, and each answer arrives in a StreamState shared under its mutex. map,
 * addressed_ and index_ decide which node is used.
 */
#include "tandel/rest/client.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "base/escape.hpp"
#include "base/io_error.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "http2.hpp"
#include "rt/mpsc.hpp"
#include "rt/notify.hpp"
#include "rt/select.hpp"
#include "rt/time.hpp"
#include "tandel/json.hpp"

namespace tandel::rest::client {

namespace asio = boost::asio;
using rest::base::Request;
using rest::base::Response;
using rest::base::detail::Command;
using rest::base::detail::StreamState;

namespace {

constexpr const char* kTarget = "tandel::rest::client";
constexpr auto kToken = asio::as_tuple(asio::use_awaitable);

// A peer's text on one line of a log.
std::string one_line(std::string_view text) {
  std::string out = ::base::escape::str_debug(text);
  if (out.size() >= 2 && out.front() == '"' && out.back() == '"') out = out.substr(1, out.size() - 2);
  return out;
}

// The first invalid sequence of `bytes`, in the decoder's words; none when
// all of it is UTF-8.
std::optional<std::string> utf8_fault(std::string_view bytes) {
  // Walks sequence by sequence, so i is the byte offset of the first bad one: for the letters ab
  // followed by the byte FF the message names index 2. An empty text has no fault.
  std::size_t i = 0;
  while (i < bytes.size()) {
    auto step = ::base::utf8::decode(bytes.substr(i));
    if (!step.valid) {
      if (step.incomplete) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      return fmt::format("invalid utf-8 sequence of {} bytes from index {}", step.len, i);
    }
    i += step.len;
  }
  return std::nullopt;
}

// Waits until the stream has its head (or, with `whole`, has ended).
rt::Task<bool> wait_stream(StreamState& s, rt::Clock::time_point deadline, bool whole) {
  for (;;) {
    {
      // The state is looked at under the lock, and the lock is released before the wait, as the
      // connection task needs it to fill the stream. A wake-up may be for the head when the whole
      // body is wanted, so the loop checks again.
      std::lock_guard lock(s.mu);
      if (s.closed || (!whole && s.head)) co_return true;
    }
    auto r = co_await rt::timeout_at(deadline, rt::notified(s.changed));
    if (!r) co_return false;
  }
}

// The whole body of an answer, at most `cap` bytes; the reason it cannot be
// read otherwise.
rt::Task<std::expected<std::string, std::string>> read_body(const Response& response, std::size_t cap,
                                                            std::chrono::milliseconds limit) {
  auto s = response.stream();
  if (!s) co_return std::unexpected(std::string("no answer"));
  {
    std::lock_guard lock(s->mu);
    // The stream starts with the cap set by execute_internal; a reader can only lower it, and the
    // connection task applies the new value to later chunks. What has already arrived is checked
    // here, since no further chunk may come.
    s->cap = std::min(s->cap, cap);
    if (s->body.size() > s->cap && !s->error) {
      s->error = fmt::format("response body larger than {} bytes", s->cap);
      s->abandoned = true;
    }
  }
  // The limit counts from this call and not from the request, so the wait for the head does not
  // use it up.
  if (!co_await wait_stream(*s, rt::Clock::now() + limit, true)) {
    co_return std::unexpected(fmt::format("no whole body within {} ms", limit.count()));
  }
  std::lock_guard lock(s->mu);
  if (s->error) co_return std::unexpected(*s->error);
  // The body is moved out, so an answer can be read once.
  co_return std::move(s->body);
}

struct Url {
  std::string authority;
  std::string path;
};

// Takes plain http only. After the scheme, node:80/info splits into authority node:80 and path
// /info; without a slash the path becomes /, and a slash right behind the scheme is refused
// because no authority stands before it.
std::optional<Url> split_url(std::string_view url) {
  constexpr std::string_view kScheme = "http://";
  if (!url.starts_with(kScheme)) return std::nullopt;
  url.remove_prefix(kScheme.size());
  auto slash = url.find('/');
  if (slash == 0) return std::nullopt;
  if (slash == std::string_view::npos) return Url{std::string(url), "/"};
  return Url{std::string(url.substr(0, slash)), std::string(url.substr(slash))};
}

rt::Task<boost::system::error_code> connect_to(asio::ip::tcp::socket& socket, asio::ip::tcp::endpoint endpoint) {
  auto [ec] = co_await socket.async_connect(endpoint, kToken);
  co_return ec;
}

asio::ip::tcp::endpoint endpoint_of(const SocketAddress& a) {
  // octets holds an IPv4 address in its first four bytes. For IPv6 the entire array is copied, so
  // it must not be longer than asio's 16 bytes.
  if (a.ip.is_v4()) {
    asio::ip::address_v4::bytes_type b{a.ip.octets[0], a.ip.octets[1], a.ip.octets[2], a.ip.octets[3]};
    return {asio::ip::address_v4(b), a.port};
  }
  asio::ip::address_v6::bytes_type b;
  std::copy(a.ip.octets.begin(), a.ip.octets.end(), b.begin());
  return {asio::ip::address_v6(b), a.port};
}

::base::Source text_source(std::string text) { return ::base::make_source(std::move(text)); }

}  // namespace

// ---- errors ----

std::string_view description(ErrorKind kind) noexcept {
  // There is no default label, so a compiler can warn when an enumerator is added without its
  // text; the line after the switch serves values outside the enum.
  switch (kind) {
    case ErrorKind::IO: return "Error :: IO";
    case ErrorKind::Protocol: return "Error :: Protocol";
    case ErrorKind::ReadBody: return "Error :: ReadBody";
    case ErrorKind::Http: return "Error :: Http";
    case ErrorKind::BadRequest: return "Error :: BadRequest";
    case ErrorKind::Json: return "Error :: Json";
    case ErrorKind::LeaderIsListener: return "Error :: LeaderIsListener";
    case ErrorKind::VarelReady: return "Error :: VarelReady";
    case ErrorKind::GaveUp: return "Error :: GaveUp";
    case ErrorKind::NoNode: return "Error :: NoNode";
  }
  return "Error :: ?";
}

Error io_error(::base::Source cause) { return Error(ErrorKind::IO, "tcp error", std::move(cause)); }
Error protocol_error(::base::Source cause) { return Error(ErrorKind::Protocol, "http error", std::move(cause)); }
Error read_body_error(::base::Source cause) {
  return Error(ErrorKind::ReadBody, "error reading http response body", std::move(cause));
}
Error bad_request(std::string reason) {
  // The message carries the reason escaped for a log while e.reason keeps the peer's raw text, so
  // the message has to be built before reason is moved.
  Error e(ErrorKind::BadRequest, fmt::format("received 420 Bad Request: {}", one_line(reason)));
  e.reason = std::move(reason);
  return e;
}
Error json_error(::base::Source cause) {
  return Error(ErrorKind::Json, "response deserialization error", std::move(cause));
}
Error leader_is_listener(IpAddr ip, tandel::base::NodeId node) {
  Error e(ErrorKind::LeaderIsListener, fmt::format("received listener as leader. node@{} with ip {}", node, ip.to_string()));
  e.ip = ip;
  e.node = node;
  return e;
}
Error gave_up(std::uint32_t attempts) {
  Error e(ErrorKind::GaveUp, fmt::format("gave up after {} attempts", attempts));
  e.attempts = attempts;
  return e;
}
Error no_node() { return Error(ErrorKind::NoNode, "no database node to address in the cluster map"); }

std::string SocketAddress::to_string() const {
  if (ip.is_v4()) return fmt::format("{}:{}", ip.to_string(), port);
  // An IPv6 address has colons of its own, so brackets keep the port apart; base_url needs this
  // form for a valid URL.
  return fmt::format("[{}]:{}", ip.to_string(), port);
}

// 420, 530 and 531 have no phrase here; execute has cases of its own for them and asks for a
// phrase only in its default branch.
std::string_view reason_phrase(int status) noexcept {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Payload Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "<unknown status code>";
  }
}

std::string status_text(int status) { return fmt::format("{} {}", status, reason_phrase(status)); }

// ---- the sending side of one connection ----

class Connection {
 public:
  // This is the sending end of the channel to run_connection. Destroying the Connection drops that
  // end, which the task takes as the order to say goodbye and close.
  explicit Connection(rt::mpsc::UnboundedSender<Command> tx) : tx_(std::move(tx)) {}
  bool send(Command cmd) { return tx_.send(std::move(cmd)).has_value(); }

 private:
  rt::mpsc::UnboundedSender<Command> tx_;
};

// ---- the client ----

ApiClient::ApiClient(cluster_map::ClusterMap m, Limits limits) : map(std::move(m)), limits_(limits) {
  // Reads the member and not m, which has been moved from. Requests start at the leader the map
  // names.
  addressed_ = map.leader;
  set_index_to(addressed_);
}

// These are defined here because connection_ owns a Connection by pointer, and destroying one
// needs the full definition above.
ApiClient::ApiClient(ApiClient&&) noexcept = default;
ApiClient& ApiClient::operator=(ApiClient&&) noexcept = default;
ApiClient::~ApiClient() = default;

bool ApiClient::connected() const noexcept { return connection_ != nullptr; }

// index_ is a position in the map's iteration order: with ids met as 3, 5 and 9, id 9 gives 2. An
// id that is not in the map gives 0.
void ApiClient::set_index_to(tandel::base::NodeId id) {
  std::size_t i = 0;
  for (const auto& [key, record] : map.nodes) {
    if (key == id) {
      index_ = i;
      return;
    }
    ++i;
  }
  index_ = 0;
}

// Empty when the addressed node is not in the map or has no api_port. Despite the name it follows
// addressed_, which need not be the leader after change_node.
std::optional<SocketAddress> ApiClient::leader_address() const {
  auto it = map.nodes.find(addressed_);
  if (it == map.nodes.end() || !it->second.api_port) return std::nullopt;
  return SocketAddress{it->second.ip, *it->second.api_port};
}

// Drops the connection first, so the next attempt dials anew even if the search ends on the same
// node. A node qualifies when it is a VAREL, has both ports and is not exclude; if none does, the
// result is false and addressed_ stays as it was.
bool ApiClient::change_node() {
  connection_.reset();
  const std::size_t n = map.nodes.size();
  if (n == 0) return false;
  // An erase can leave index_ past the end, and the remainder brings it back into range. With
  // three nodes and index_ 2 the search visits 0, 1 and then 2.
  std::size_t at = index_ % n;
  auto it = std::next(map.nodes.begin(), static_cast<std::ptrdiff_t>(at));
  // Every position once, the current one last.
  for (std::size_t step = 0; step < n; ++step) {
    ++it;
    at = (at + 1) % n;
    if (it == map.nodes.end()) it = map.nodes.begin();
    const auto& record = it->second;
    if (record.role == node::NodeRole::VAREL && record.db_port && record.api_port && record.id != exclude) {
      index_ = at;
      addressed_ = record.id;
      return true;
    }
  }
  return false;
}

// Goes back to the map's leader, undoing any move made by change_node.
void ApiClient::close_connection() {
  connection_.reset();
  addressed_ = map.leader;
  set_index_to(addressed_);
}

std::expected<std::string, Error> ApiClient::base_url() {
  auto address = leader_address();
  if (!address) {
    // change_node accepts only records with an api_port, so the second lookup has a value,
    // provided the records sit in the map under their own ids.
    if (!change_node()) return std::unexpected(no_node());
    address = leader_address();
  }
  return "http://" + address->to_string();
}

rt::Task<std::expected<Connection*, Error>> ApiClient::connection() {
  // A kept connection is handed out without testing it. If its task has ended, send fails in
  // execute_internal, and execute then calls change_node, which drops it.
  if (connection_) co_return connection_.get();
  auto address = leader_address();
  if (!address) {
    if (!change_node()) co_return std::unexpected(no_node());
    address = leader_address();
  }
  LOG_INFO(kTarget, "http connecting to {}", address->to_string());
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  // Two failures are told apart: an empty result means the time ran out, and a non-zero code
  // inside it means the connect itself failed.
  auto connected = co_await rt::timeout(limits_.connect, connect_to(socket, endpoint_of(*address)));
  if (!connected) {
    co_return std::unexpected(io_error(::base::io_error(::base::IoKind::TimedOut,
                                                        fmt::format("connect timed out after {} ms", limits_.connect.count()))
                                           .as_source()));
  }
  if (*connected) co_return std::unexpected(io_error(::base::io_error_from(*connected).as_source()));
  boost::system::error_code ignored;
  socket.set_option(asio::ip::tcp::no_delay(true), ignored);
  auto [tx, rx] = rt::mpsc::unbounded<Command>();
  // The task takes over the socket and the receiving end; from here on the client reaches it only
  // through tx.
  rt::spawn(rest::base::detail::run_connection(std::move(socket), std::move(rx), {}));
  connection_ = std::make_unique<Connection>(std::move(tx));
  co_return connection_.get();
}

rt::Task<std::expected<Response, Error>> ApiClient::execute_internal(const Request& request) {
  auto url = split_url(request.url);
  if (!url) co_return std::unexpected(Error(ErrorKind::Http, "http error", text_source("invalid URL " + one_line(request.url))));
  auto conn = co_await connection();
  if (!conn) co_return std::unexpected(conn.error());
  // The state is shared by this call and the connection task. cap and request_body are set before
  // the command is sent, as the task may use them right after.
  auto stream = std::make_shared<StreamState>();
  stream->cap = limits_.json_cap;
  stream->request_body = request.body;
  if (!(*conn)->send(Command{stream, request.method, url->authority, url->path, request.headers})) {
    co_return std::unexpected(protocol_error(text_source("connection closed")));
  }
  if (!co_await wait_stream(*stream, rt::Clock::now() + limits_.head, false)) {
    co_return std::unexpected(
        protocol_error(text_source(fmt::format("no answer within {} ms", limits_.head.count()))));
  }
  {
    std::lock_guard lock(stream->mu);
    // The wait also ends when the stream closes, so a missing head means it failed before the
    // answer began.
    if (!stream->head) {
      co_return std::unexpected(protocol_error(text_source(stream->error.value_or("stream closed"))));
    }
  }
  co_return Response(std::move(stream));
}

// Each round makes one attempt. In the switch below, continue asks again with the node as it
// stands, break goes on to change_node, and a return ends the call; only a 200 returns an answer.
rt::Task<std::expected<Response, Error>> ApiClient::execute(Request request) {
  std::optional<rt::Clock::time_point> deadline;
  if (limits_.give_up_after) deadline = rt::Clock::now() + *limits_.give_up_after;
  std::uint32_t attempts = 0;
  auto pause = limits_.first_pause;
  for (;;) {
    if (attempts > 0) {
      // A pause that would reach the deadline is cut short there, as no time would be left for
      // another attempt.
      if (deadline && rt::Clock::now() + pause >= *deadline) {
        if (*deadline > rt::Clock::now()) co_await rt::sleep_until(*deadline);
        co_return std::unexpected(gave_up(attempts));
      }
      co_await rt::sleep(pause);
      // The pause doubles up to max_pause: with a first pause of 100 ms and a maximum of 500, the
      // waits are 100, 200, 400, 500 and 500.
      pause = std::min(pause * 2, limits_.max_pause);
    }
    ++attempts;
    Request copy = request;
    std::expected<Response, Error> answer;
    if (deadline) {
      auto bounded = co_await rt::timeout_at(*deadline, execute_internal(copy));
      if (!bounded) co_return std::unexpected(gave_up(attempts));
      answer = std::move(*bounded);
    } else {
      answer = co_await execute_internal(copy);
    }
    if (!answer) {
      // Waiting does not bring a node into the map, so this error is final; others are logged and
      // lead to another node.
      if (answer.error().is(ErrorKind::NoNode)) co_return std::unexpected(answer.error());
      LOG_ERROR(kTarget, "{}", ::base::chain_form(answer.error()));
      if (!change_node()) co_return std::unexpected(no_node());
      continue;
    }
    const int status = answer->status();
    switch (status) {
      case 200:
        co_return std::move(*answer);
      case 410:
        LOG_WARN(kTarget, "http 410: log missed, try later");
        continue;
      case 412:
        LOG_INFO(kTarget, "http 412: node not ready, changing node");
        break;
      case 417: {
        LOG_INFO(kTarget, "http 417: leader changed");
        auto body = co_await read_body(*answer, limits_.json_cap, limits_.body);
        if (!body) co_return std::unexpected(read_body_error(text_source(body.error())));
        auto record = json::read_member(*body);
        if (!record) co_return std::unexpected(json_error(record.error().as_source()));
        if (!record->api_port) {
          LOG_ERROR(kTarget, "http 417: new leader is node@{} with ip address {} dont have api port!", record->id,
                    record->ip.to_string());
          co_return std::unexpected(leader_is_listener(record->ip, record->id));
        }
        // id is copied because record is moved into the map below. The insert has to come before
        // set_index_to, which would otherwise miss a new id and fall back to 0.
        const auto id = record->id;
        map.leader = id;
        addressed_ = id;
        LOG_INFO(kTarget, "http 417: new leader is node@{} with address {}", id,
                 SocketAddress{record->ip, *record->api_port}.to_string());
        map.nodes.insert_or_assign(id, std::move(*record));
        set_index_to(id);
        // The old connection leads to the former node, and connection() would reuse it.
        connection_.reset();
        continue;
      }
      case 420: {
        auto reason = co_await read_reason(std::move(*answer));
        LOG_ERROR(kTarget, "http 420: {}. stopping", one_line(reason));
        co_return std::unexpected(bad_request(std::move(reason)));
      }
      case 530:
        LOG_WARN(kTarget, "http 530: cluster leader is not elected, changing node");
        break;
      case 531:
        LOG_WARN(kTarget, "http 531: node removed from cluster, changing node");
        // The erase must come before change_node, which ends its round with the current position
        // and could otherwise pick the removed node again.
        map.nodes.erase(addressed_);
        break;
      default: {
        auto reason = co_await read_reason(std::move(*answer));
        LOG_ERROR(kTarget, "http {}: {}. changing node", status_text(status), one_line(reason));
        break;
      }
    }
    if (!change_node()) co_return std::unexpected(no_node());
  }
}

// A body that cannot be read or is not UTF-8 becomes a text saying so, because the callers want
// words for a message and not a second error.
rt::Task<std::string> ApiClient::read_reason(Response response) {
  auto body = co_await read_body(response, limits_.reason_cap, limits_.body);
  if (!body) co_return fmt::format("cannot read response body: {}", body.error());
  if (auto fault = utf8_fault(*body)) co_return fmt::format("cannot read response body as utf8: {}", *fault);
  co_return std::move(*body);
}

rt::Task<std::expected<std::string, Error>> ApiClient::read_json_body(Response response) {
  auto body = co_await read_body(response, limits_.json_cap, limits_.body);
  if (!body) co_return std::unexpected(read_body_error(text_source(body.error())));
  co_return std::move(*body);
}

rt::Task<std::expected<cluster::commands::NewNode, Error>> ApiClient::add_node(IpAddr ip, node::NodeRole role) {
  auto url = base_url();
  if (!url) co_return std::unexpected(url.error());
  Request request{"POST", fmt::format("{}/node?ip={}&role={}", *url, ip.to_string(), node::role_text(role)), {}, {}};
  auto answer = co_await execute(std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_json_body(std::move(*answer));
  if (!body) co_return std::unexpected(body.error());
  auto reply = json::read_new_node(*body);
  if (!reply) co_return std::unexpected(json_error(reply.error().as_source()));
  // The reply's map is taken before the entry that adds us is applied: add
  // the record that entry makes, so that our own node finds itself in it.
  for (const auto& log : reply->logs) {
    const auto* add = std::get_if<logs::ClusterLog::AddNode>(&log.payload.value);
    // Skips entries of other kinds, those that add another node, and the case where the map
    // already has us.
    if (add == nullptr || add->id != reply->node_id || reply->map.nodes.contains(add->id)) continue;
    node::NodeAddress record;
    record.id = add->id;
    record.ip = add->ip;
    record.role = add->role;
    record.info.id = add->id;
    record.info.commit_index = log.index;
    record.info.applied_index = log.index;
    record.info.minimum_index = log.index;
    reply->map.nodes.emplace(add->id, std::move(record));
  }
  // exclude keeps change_node from picking our own node. addressed_ is untouched, so later calls
  // stay with the node that answered while the new map still lists it with an api_port.
  exclude = reply->node_id;
  map = reply->map;
  co_return std::move(*reply);
}

rt::Task<std::expected<cluster::commands::ClusterInfo, Error>> ApiClient::get_info() {
  auto url = base_url();
  if (!url) co_return std::unexpected(url.error());
  Request request{"GET", *url + "/info", {}, {}};
  auto answer = co_await execute(std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_json_body(std::move(*answer));
  if (!body) co_return std::unexpected(body.error());
  auto reply = json::read_cluster_info(*body);
  if (!reply) co_return std::unexpected(json_error(reply.error().as_source()));
  co_return std::move(*reply);
}

rt::Task<std::expected<std::set<std::int64_t>, Error>> ApiClient::get_readonly_statements() {
  auto url = base_url();
  if (!url) co_return std::unexpected(url.error());
  Request request{"GET", *url + "/sql/readonly", {}, {}};
  auto answer = co_await execute(std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  auto body = co_await read_json_body(std::move(*answer));
  if (!body) co_return std::unexpected(body.error());
  co_return read_readonly_statements(*body);
}

rt::Task<std::expected<void, Error>> ApiClient::remove_node(tandel::base::NodeId id) {
  auto url = base_url();
  if (!url) co_return std::unexpected(url.error());
  Request request{"DELETE", fmt::format("{}/node/{}", *url, id), {}, {}};
  auto answer = co_await execute(std::move(request));
  if (!answer) co_return std::unexpected(answer.error());
  // Reached only after a 200. The body is left unread, and dropping the answer abandons its stream
  // if that is still open. If id was the addressed node, the next base_url finds no address and
  // moves on.
  map.nodes.erase(id);
  co_return std::expected<void, Error>{};
}

std::expected<std::set<std::int64_t>, Error> read_readonly_statements(std::string_view body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) return std::unexpected(json_error(text_source(ec.message())));
  if (!value.is_array()) return std::unexpected(json_error(text_source("invalid type: expected a sequence of i64")));
  std::set<std::int64_t> out;
  std::size_t i = 0;
  for (const auto& item : value.as_array()) {
    // Boost.JSON stores a parsed integer as uint64 only when it does not fit int64, so
    // 9223372036854775808 lands in the second branch. A number such as 1.0 is a double and is
    // refused in the last one.
    if (item.is_int64()) {
      out.insert(item.as_int64());
    } else if (item.is_uint64()) {
      return std::unexpected(
          json_error(text_source(fmt::format("{}: invalid value: integer `{}`, expected i64", i, item.as_uint64()))));
    } else {
      return std::unexpected(json_error(text_source(fmt::format("{}: invalid type: expected i64", i))));
    }
    ++i;
  }
  return out;
}

}  // namespace tandel::rest::client
