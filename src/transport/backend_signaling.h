// The mesh-mode signaling task: serves the backend connection (answers viewers' offers one at a
// time, removes viewers that left) and, whenever the connection drops, reconnects to the same
// room, at once and then after waits of 2, 4, 8, 16 and 30 seconds. It ends by itself only when
// the backend rejects our version on a reconnection.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "summed_log.h"
#include "transport/backend_handshake.h"
#include "transport/failed_offer_log.h"
#include "transport/transport_state.h"

namespace vt::transport {

// The back-off waits are counted in this unit: seconds in the program, shorter in tests.
using BackoffUnit = std::chrono::milliseconds;

boost::asio::awaitable<void> run_backend_signaling(std::string websocket_base_url,
                                                   std::string room_code,
                                                   std::shared_ptr<TransportState> state,
                                                   BackendReadHalf read,
                                                   std::shared_ptr<SharedWriteHalf> write,
                                                   BackoffUnit backoff_unit = std::chrono::seconds(1));

// Handles the connection's messages in arrival order until its stream ends or fails. Offers that
// fail are logged through `failed_offers` (see failed_offer_log.h).
boost::asio::awaitable<void> handle_backend_messages(
    std::shared_ptr<TransportState> state, BackendReadHalf read, std::shared_ptr<SharedWriteHalf> write,
    std::shared_ptr<SummedLog> failed_offers = make_failed_offer_log());

}  // namespace vt::transport
