/*
 * Performs SSDP discovery. It sends one multicast M-SEARCH from a bound UDP socket, then runs a
 * receive loop that races each receive against a timer set to a single overall deadline. The
 * LOCATION header is taken from each answer, repeated locations are skipped, and the description
 * is read through run_blocking under the request limit, so a slow device cannot occupy a runtime
 * worker. The first description that yields a Gateway ends the search; devices whose description
 * fails are passed over until the deadline.
 */
#include "upnp/gateway_search.h"

#include <algorithm>
#include <vector>
#include <cctype>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "upnp/blocking_call.h"

namespace vt::upnp {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using Clock = std::chrono::steady_clock;

std::string search_request(const SearchOptions& options) {
  // HOST names the multicast endpoint the request goes to, and ST asks only for the version 1
  // gateway device.
  return fmt::format(
      "M-SEARCH * HTTP/1.1\r\n"
      "HOST: {}:{}\r\n"
      "ST: {}\r\n"
      "MAN: \"ssdp:discover\"\r\n"
      "MX: 3\r\n"
      "\r\n",
      options.multicast_address.address().to_string(), options.multicast_address.port(),
      kGatewayDeviceType);
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  // ranges::equal also requires equal lengths, so "loc" never matches "location". Casting to
  // unsigned char keeps tolower's argument in its defined range.
  return std::ranges::equal(a, b, [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The LOCATION header of a successful SSDP answer.
std::optional<std::string> answer_location(std::string_view answer) {
  // Only a 200 status line is accepted; any other answer yields no location.
  if (!answer.starts_with("HTTP/1.1 200") && !answer.starts_with("HTTP/1.0 200")) return std::nullopt;
  while (!answer.empty()) {
    auto end = answer.find("\r\n");
    std::string_view line = answer.substr(0, end);
    // A last line without CRLF is still examined, after which the loop ends.
    answer = end == std::string_view::npos ? std::string_view{} : answer.substr(end + 2);
    auto colon = line.find(':');
    // The status line and other lines without a colon are skipped; header names match
    // case-insensitively.
    if (colon == std::string_view::npos || !equals_ignoring_case(line.substr(0, colon), "location"))
      continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    // An empty LOCATION value does not end the scan, so a later header line can still supply one.
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

Error io_error(const boost::system::error_code& ec) {
  return Error(fmt::format("IO error: {}", ec.message()));
}

}  // namespace

asio::awaitable<Result<Gateway>> search_gateway(SearchOptions options) {
  using namespace asio::experimental::awaitable_operators;
  // The deadline is fixed once, so the total wait stays at the time-out however many answers
  // arrive.
  const auto deadline = Clock::now() + options.timeout;
  const Error no_response("No response within timeout");
  auto executor = co_await asio::this_coro::executor;

  udp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(options.bind_address.protocol(), ec);
  // Bind runs only if open succeeded; either failure is reported as an IO error.
  if (!ec) socket.bind(options.bind_address, ec);
  if (ec) co_return fail(io_error(ec));
  const std::string request = search_request(options);
  auto [send_error, sent] = co_await socket.async_send_to(
      asio::buffer(request), options.multicast_address, asio::as_tuple(asio::use_awaitable));
  if (send_error) co_return fail(io_error(send_error));

  std::set<std::string> tried_locations;
  std::vector<char> buffer(2048);
  asio::steady_timer timer(executor);
  while (Clock::now() < deadline) {
    udp::endpoint responder;
    // The timer is re-armed to the same absolute deadline on every pass, not extended.
    timer.expires_at(deadline);
    // Whichever operation finishes first cancels the other; in the variant, index 0 is the receive
    // and index 1 is the timer.
    auto outcome = co_await (
        socket.async_receive_from(asio::buffer(buffer), responder, asio::as_tuple(asio::use_awaitable)) ||
        timer.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (outcome.index() == 1) break;  // the deadline passed without another answer
    auto [receive_error, size] = std::get<0>(outcome);
    // A receive error ends the whole search instead of waiting on.
    if (receive_error) co_return fail(io_error(receive_error));

    auto location = answer_location(std::string_view(buffer.data(), size));
    // insert reports false for a location already tried, e.g. a device that answers twice.
    if (!location || !tried_locations.insert(*location).second) continue;
    // A device that answers but whose description cannot be read is passed over; another may still
    // answer before the deadline. The read has its own bound: an answer may come just before the
    // deadline (devices delay their answers at random by up to MX seconds).
    std::function<Result<Gateway>()> read = [location = *location,
                                             responder = responder.address()] {
      return read_gateway_description(location, responder);
    };
    auto gateway = co_await run_blocking(std::move(read), options.request_limit);
    // The outer optional is empty when the read overran its limit, and the inner Result fails when
    // the description was unusable; both must hold.
    if (gateway && *gateway) co_return std::move(**gateway);
  }
  co_return fail(no_response);
}

}  // namespace vt::upnp
