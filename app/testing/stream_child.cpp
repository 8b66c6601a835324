// Starts one host stream of the X display named by DISPLAY to 127.0.0.1 and
// stays until it is killed, for the tests that run it from a terminal:
//
//   kestrune-stream-child <port>
//
// Software H.264, 640 × 360 at 15 fps. "stream started" is printed once the
// start has returned; the encoder goes on in the background.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/host/start_stream.hpp"
#include "app/process/tool_path.hpp"

int main(int argc, char** argv) {
  namespace host = kestrune::app::host;
  if (argc != 2) return 2;
  const int port = std::atoi(argv[1]);
  if (port <= 0 || port > 65535) return 2;
  kestrune::app::process::register_resource_dir(std::nullopt);

  host::StreamSession session;
  auto [tx, rx] = kestrune::core::runtime::make_channel<kestrune::core::service::wire::DataMsg>(64);
  session.outbound = tx;
  session.sid = 1;
  session.peer = "terminal";
  kestrune::core::service::wire::StreamReq request;
  request.port = static_cast<std::uint16_t>(port);
  request.encoder = "software";
  request.width = 640;
  request.height = 360;
  request.fps = 15;
  request.bitrate_kbps = 1000;
  host::handlers::start_stream(session, request, *kestrune::platform::SocketAddress::parse("127.0.0.1:1"));
  std::printf("stream started\n");
  std::fflush(stdout);
  while (true) {
    std::this_thread::sleep_for(std::chrono::hours(1));
    (void)rx.try_receive();
  }
}
