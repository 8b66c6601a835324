#pragma once
// kestrune-desk-worker-stub [OPTION...]: serves the service pipe and one
// worker pipe in the service folder (KESTRUNE_SERVICE_DIR), both from this
// process. The service connection gets one Endpoint and is never read; the
// worker connection's requests are answered by the worker's reply table (a
// capture's state: output 2, build_gen counting the state replies,
// encode_us 4000). Prints "ready" once both listen, "worker client" once the
// worker connection is taken, "request MS JSON" for
// each request read (MS since the worker connection was taken), and
// "end: " with the reason when the worker ends (5 s without a request, a
// read error, a request its mode refuses).
//
// Faults:
//   --name-length N    the endpoint's name has N bytes (the prefix and hexadecimal digits)
//   --endpoint-pid P   the endpoint names process P instead of this one
//   --service-reply ok the service answers ok instead of the endpoint
//   --start-reply ok|state|err   how capture_start is answered (err: with --err-text)
//   --err-text TEXT
//   --dead             state replies say the capture is not alive
//   --answers N        only the first N answered requests get their reply
//   --drop-to UID      run as UID (and its group) once both pipes listen

#include <cstdio>
#include <string>
#include <vector>

namespace kestrune::tools::desk_worker_stub {

inline constexpr std::string_view kReady = "ready";
inline constexpr std::string_view kWorkerClient = "worker client";
inline constexpr std::string_view kRequestPrefix = "request ";
inline constexpr std::string_view kEndPrefix = "end: ";

int run(const std::vector<std::string>& args, std::FILE* out);

}  // namespace kestrune::tools::desk_worker_stub
