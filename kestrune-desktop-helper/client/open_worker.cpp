// From the service's endpoint to an open, verified worker pipe.

#include "kestrune-desktop-helper/client/desktop_helper_client.hpp"
#include "kestrune-desktop-helper/pipe/connect.hpp"

namespace kestrune::desktop_helper {
namespace client {

const Connections& process_connections() {
  static const std::unique_ptr<platform::PipeSystem> pipes = platform::unix_pipes(pipe::service_folder());
  static const Connections connections{*pipes, security::system_from_env()};
  return connections;
}

bool is_worker_endpoint(std::string_view name) {
  return name.size() >= kMinEndpointBytes && name.size() <= kMaxEndpointBytes &&
         name.starts_with(pipe::kWorkerPipePrefix);
}

}  // namespace client

Result<pipe::Pipe> DesktopHelperClient::open_worker(const client::Connections& connections) {
  KR_TRY(pipe::Pipe service,
         pipe::connect_server(connections.pipes, connections.trust, pipe::kServicePipe, false, 0));
  // Nothing is written: the service answers the connection itself.
  KR_TRY(Reply reply, pipe::read_frame<Reply>(*service, client::kEndpointWait));
  const auto* endpoint = std::get_if<Reply::Endpoint>(&reply.value);
  if (endpoint == nullptr || !client::is_worker_endpoint(endpoint->name)) {
    return fail(ErrorKind::InvalidData, client::kNoWorker);
  }
  auto worker = pipe::connect_server(connections.pipes, connections.trust, endpoint->name, true, endpoint->pid);
  // Held until the worker's pipe is open: the service may tie the worker to it.
  service.reset();
  return worker;
}

}  // namespace kestrune::desktop_helper
