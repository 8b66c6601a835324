/*
 * Fills in one fixed-size peer packet per function and leaves the writing to probe::encode. The
 * return types spell out the sizes, so changing a packet's kFixedSize without changing these
 * signatures stops the build.
 */
#include "kestrune-proto/probe.hpp"

namespace kestrune::proto {

ByteArray<16> encode_punch(std::uint64_t session, std::uint32_t seq) {
  return probe::encode(Punch{.session = session, .seq = seq});
}
ByteArray<16> encode_punch_ack(std::uint64_t session, std::uint32_t seq) {
  return probe::encode(PunchAck{.session = session, .seq = seq});
}
ByteArray<32> encode_punch_signed(std::uint64_t session, std::uint32_t seq, const PunchTag& tag) {
  return probe::encode(PunchSigned{.session = session, .seq = seq, .tag = tag});
}
ByteArray<32> encode_punch_ack_signed(std::uint64_t session, std::uint32_t seq, const PunchTag& tag) {
  return probe::encode(PunchAckSigned{.session = session, .seq = seq, .tag = tag});
}
// The 76 bytes are 4 for the union index, 8 for the session and 32 each for key and salt.
ByteArray<76> encode_hello(std::uint64_t session, const PublicKey& pubkey, const Salt& salt) {
  return probe::encode(Hello{.session = session, .pubkey = pubkey, .salt = salt});
}
ByteArray<76> encode_hello_ack(std::uint64_t session, const PublicKey& pubkey, const Salt& salt) {
  return probe::encode(HelloAck{.session = session, .pubkey = pubkey, .salt = salt});
}

}  // namespace kestrune::proto
