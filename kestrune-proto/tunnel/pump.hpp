#pragma once
// Asio side of the multiplexer: awaitable reads and writes on a MuxStream and
// on the outgoing frame queue, timers for lingering handles, and tunnel::pump,
// which carries one stream to a TCP connection. Include only where a
// coroutine drives a stream; mux.hpp itself stays free of Asio.

#include <cstddef>
#include <memory>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "common/bytes.hpp"
#include "kestrune-proto/tunnel/mux.hpp"

namespace kestrune::proto::tunnel {

// Waits for stream bytes; 0 means the end (peer's Fin, or the stream is gone).
boost::asio::awaitable<std::size_t> async_read(MuxStream& stream, std::span<std::uint8_t> out);
// Sends all of `data` as it fits the send window; false when the stream went away first.
boost::asio::awaitable<bool> async_write(MuxStream& stream, ByteView data);
// The next frame for the tunnel socket, or nothing once the multiplexer shut down.
boost::asio::awaitable<std::optional<Bytes>> async_next_frame(FrameQueue& frames);

// Steady timers on `executor` for Mux::create.
std::shared_ptr<Timers> asio_timers(boost::asio::any_io_executor executor);

// Copies both ways at once through 8192-byte buffers until both directions
// are finished: connection to stream ending with Fin, stream to connection
// ending with a shutdown of the connection's sending side. A failed write to
// the connection resets the stream (code 5); a failed read from it ends the
// stream's sending half like the end of input.
boost::asio::awaitable<void> pump(MuxStream stream, boost::asio::ip::tcp::socket connection);

}  // namespace kestrune::proto::tunnel
