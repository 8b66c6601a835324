/*
 * Hands both JSON calls to the generic binding, which works from the field list registered for
 * StreamReq.
 */
#include "kestrune-core/service/wire/stream_req.hpp"

namespace kestrune::core::service::wire {

void StreamReq::write_json(json::Writer& w, const StreamReq& req) { json::write(w, req); }
bool StreamReq::read_json(json::Reader& r, StreamReq& out) { return json::read(r, out); }

}  // namespace kestrune::core::service::wire
