// Flows as DSCP marks on the socket itself (os_flows): Linux marks per
// socket, not per destination, so a socket stays marked while any flow on it
// lives; the value it had before the first flow comes back when the last one
// goes. datagram_flows keeps the same table without touching the socket, for
// senders that mark each datagram (send_marked).

#include <netinet/in.h>
#include <netinet/ip.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "platform/qos.hpp"

namespace kestrune::platform::qos {

namespace {

Error os_error(int code) { return Error{code, std::system_category().message(code)}; }

// A socket known by its inode, so a closed descriptor reused for another
// socket is never taken for the one that was marked.
struct SocketId {
  // Device and inode together name the socket: descriptor numbers are reused, and an inode number
  // is unique only within its device.
  dev_t dev = 0;
  ino_t ino = 0;
  // Gives the ordering that std::map needs to use this type as the key of marks_, by device first
  // and then by inode.
  friend auto operator<=>(const SocketId&, const SocketId&) = default;
};

// Fails with ENOTSOCK on a descriptor that is open but not a socket, and with the fstat error
// (EBADF for a closed one).
Result<SocketId, Error> identify(int fd) {
  struct stat st {};
  if (fstat(fd, &st) != 0) return err(os_error(errno));
  if (!S_ISSOCK(st.st_mode)) return err(os_error(ENOTSOCK));
  return SocketId{st.st_dev, st.st_ino};
}

// An empty result leaves the cause in errno, so the caller has to read it before making another
// call.
std::optional<int> get_int(int fd, int level, int name) {
  int value = 0;
  socklen_t len = sizeof value;
  if (getsockopt(fd, level, name, &value, &len) != 0) return std::nullopt;
  return value;
}

Result<void, Error> set_int(int fd, int level, int name, int value) {
  if (setsockopt(fd, level, name, &value, sizeof value) != 0) return err(os_error(errno));
  return {};
}

// True when packets to this destination leave as IPv4: a V4 address, or a V6 one in v4-mapped
// form, whose first ten bytes are 0, the next two 0xff and the last four the IPv4 address.
bool reaches_v4(const Address& dest) {
  if (dest.family == Family::V4) return true;
  static constexpr std::array<std::uint8_t, 12> kMapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(kMapped.begin(), kMapped.end(), dest.ip.begin());
}

// State of one marked socket, shared by the flows on it. The old values are those from before the
// first flow, and flows counts how many still hold the mark; at zero the values are restored and
// the entry goes.
struct Mark {
  int fd = -1;
  Family family = Family::V4;
  std::optional<int> old_tos;     // set once IP_TOS was changed
  std::optional<int> old_tclass;  // set once IPV6_TCLASS was changed
  int flows = 0;
};

struct Flow {
  Handle handle = 0;
  SocketId socket;
  int fd = -1;
};

// mu_ guards the handle, mark and flow tables; release() and restore() expect it to be held
// already and don't lock. A flow belongs to the handle that created it, and closing that handle
// ends its flows.
class LinuxFlows final : public FlowService {
 public:
  // Without `mark_socket` a flow is bookkeeping alone (datagram_flows).
  explicit LinuxFlows(bool mark_socket) : mark_socket_(mark_socket) {}

  // exchange() returns the previous value, so the second field is true for the first caller alone,
  // even when several threads race here without the lock.
  Availability ensure_loaded() override {
    // Nothing to load: the socket options are always there.
    return Availability{true, !loaded_.exchange(true), std::nullopt};
  }

  Result<Handle, Error> create_handle(std::uint16_t major, std::uint16_t minor) override {
    if (major != 1 || minor != 0) return err(os_error(EINVAL));
    std::scoped_lock lock(mu_);
    Handle h = next_handle_++;
    handles_.emplace(h);
    return h;
  }

  void close_handle(Handle handle) override {
    std::scoped_lock lock(mu_);
    // An unknown or already closed handle is ignored.
    if (handles_.erase(handle) == 0) return;
    for (auto it = flows_.begin(); it != flows_.end();) {
      if (it->second.handle == handle) {
        // Must come before the erase: release() takes a reference to the id stored inside this
        // flow.
        release(it->second.socket);
        it = flows_.erase(it);
      } else {
        ++it;
      }
    }
  }

  Result<std::uint32_t, Error> add_socket_to_flow(Handle handle, Socket socket, const Address& dest,
                                                  std::uint32_t traffic_type, std::uint32_t flags) override {
    std::scoped_lock lock(mu_);
    if (!handles_.contains(handle)) return err(os_error(EINVAL));
    auto dscp = dscp_for(traffic_type);
    // An unknown traffic type and any flag besides kFlowNonAdaptive are refused before the socket
    // is touched.
    if (!dscp || (flags & ~kFlowNonAdaptive) != 0) return err(os_error(EINVAL));
    // The family alone decides here, so a V4 socket is refused a v4-mapped destination too.
    if (socket.family == Family::V4 && dest.family == Family::V6) return err(os_error(EAFNOSUPPORT));
    KR_TRY(auto id, identify(socket.fd));
    if (!mark_socket_) {
      std::uint32_t flow_id = next_flow_++;
      // After 4294967295 the counter wraps to 0, which is skipped, so 0 is not handed out as a
      // flow id.
      if (next_flow_ == 0) next_flow_ = 1;
      flows_[flow_id] = Flow{handle, id, socket.fd};
      return flow_id;
    }

    // DSCP is the upper six bits of the TOS or traffic class byte, above the two ECN bits: a DSCP
    // of 46 becomes 184.
    const int value = *dscp << 2;
    // A second flow on the same socket finds the existing entry. Its mark replaces the first one's
    // on the socket, while the saved old values stay.
    auto [it, fresh] = marks_.try_emplace(id);
    Mark& mark = it->second;
    if (fresh) {
      mark.fd = socket.fd;
      mark.family = socket.family;
    }
    // Sets one option and saves its former value the first time. Saving again on a later flow
    // would record an earlier flow's mark as the original. The value is stored only after the
    // change succeeded, so restore() leaves an untouched option alone.
    auto set = [&](int level, int name, std::optional<int>& old) -> Result<void, Error> {
      if (!old) {
        auto current = get_int(socket.fd, level, name);
        if (!current) return err(os_error(errno));
        KR_TRY_VOID(set_int(socket.fd, level, name, value));
        old = current;
        return {};
      }
      return set_int(socket.fd, level, name, value);
    };
    Result<void, Error> done = {};
    if (socket.family == Family::V4) {
      done = set(IPPROTO_IP, IP_TOS, mark.old_tos);
    } else {
      done = set(IPPROTO_IPV6, IPV6_TCLASS, mark.old_tclass);
      // IPv4 destinations of a dual-stack socket take the IPv4 mark.
      if (done && reaches_v4(dest)) done = set(IPPROTO_IP, IP_TOS, mark.old_tos);
    }
    // On a V6 socket the traffic class may already be set when IP_TOS fails. With no flow counted
    // yet, that half is undone and the entry dropped; with other flows alive the entry stays for
    // them.
    if (!done) {
      if (mark.flows == 0) {
        restore(mark);
        marks_.erase(it);
      }
      return err(std::move(done).error());
    }

    ++mark.flows;
    std::uint32_t flow_id = next_flow_++;
    if (next_flow_ == 0) next_flow_ = 1;
    flows_[flow_id] = Flow{handle, id, socket.fd};
    return flow_id;
  }

  Result<void, Error> remove_socket_from_flow(Handle handle, Socket socket, std::uint32_t flow_id,
                                              std::uint32_t flags) override {
    std::scoped_lock lock(mu_);
    if (flags != 0) return err(os_error(EINVAL));
    auto it = flows_.find(flow_id);
    // The id alone is not enough: the flow must belong to this handle and have been added with the
    // same descriptor number.
    if (it == flows_.end() || it->second.handle != handle || it->second.fd != socket.fd) {
      return err(os_error(ENOENT));
    }
    release(it->second.socket);
    flows_.erase(it);
    return {};
  }

 private:
  // Drops one flow's hold on the socket. Flows kept without marking have no entry in marks_, so
  // for them this does nothing.
  void release(const SocketId& id) {
    auto it = marks_.find(id);
    if (it == marks_.end() || --it->second.flows > 0) return;
    restore(it->second);
    marks_.erase(it);
  }

  // Puts the old values back, but only while the descriptor is still that socket.
  void restore(const Mark& mark) {
    auto now = identify(mark.fd);
    if (!now) return;
    auto it = marks_.find(now.value());
    // The entry must still be in marks_ at this point, which is why callers erase it after
    // restoring. A descriptor that now names another socket finds no entry or a different one, and
    // is left alone.
    if (it == marks_.end() || &it->second != &mark) return;
    if (mark.old_tclass) (void)set_int(mark.fd, IPPROTO_IPV6, IPV6_TCLASS, *mark.old_tclass);
    if (mark.old_tos) (void)set_int(mark.fd, IPPROTO_IP, IP_TOS, *mark.old_tos);
  }

  const bool mark_socket_;
  std::atomic<bool> loaded_{false};
  std::mutex mu_;
  Handle next_handle_ = 1;
  std::uint32_t next_flow_ = 1;
  std::set<Handle> handles_;
  std::map<SocketId, Mark> marks_;
  std::map<std::uint32_t, Flow> flows_;
};

}  // namespace

FlowService& os_flows() {
  static LinuxFlows flows(true);
  return flows;
}

// A table separate from os_flows(). Both count handles and flow ids from 1, so a number from one
// must not be passed to the other.
FlowService& datagram_flows() {
  static LinuxFlows flows(false);
  return flows;
}

// Sends one message with its mark attached as control data, so the socket's own options stay as
// they are. Returns the number of bytes sent.
Result<std::size_t, Error> send_marked(Socket socket, const Address& dest, const std::uint8_t* data,
                                       std::size_t size, std::uint8_t dscp) {
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (socket.family == Family::V4) {
    if (!reaches_v4(dest)) return err(os_error(EAFNOSUPPORT));
    auto* sa = reinterpret_cast<sockaddr_in*>(&to);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(dest.port);
    // In a v4-mapped address the IPv4 part starts at byte 12.
    std::memcpy(&sa->sin_addr, dest.family == Family::V4 ? dest.ip.data() : dest.ip.data() + 12, 4);
    to_len = sizeof(sockaddr_in);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&to);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(dest.port);
    // A V6 socket can't take a sockaddr_in, so an IPv4 destination is written in v4-mapped form.
    if (dest.family == Family::V4) {
      static constexpr std::uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      std::memcpy(sa->sin6_addr.s6_addr, kMapped, 12);
      std::memcpy(sa->sin6_addr.s6_addr + 12, dest.ip.data(), 4);
    } else {
      std::memcpy(sa->sin6_addr.s6_addr, dest.ip.data(), 16);
      sa->sin6_flowinfo = htonl(dest.flowinfo);
      sa->sin6_scope_id = dest.scope_id;
    }
    to_len = sizeof(sockaddr_in6);
  }
  // A mapped destination leaves as an IPv4 packet even from a V6 socket, so it needs IP_TOS
  // instead of IPV6_TCLASS.
  const bool v6_mark = socket.family == Family::V6 && !reaches_v4(dest);
  const int value = dscp << 2;
  // Aligned because the bytes are accessed as a cmsghdr. CMSG_SPACE includes the trailing padding,
  // while cmsg_len below takes CMSG_LEN, which leaves it out.
  alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{.iov_base = const_cast<std::uint8_t*>(data), .iov_len = size};
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = to_len;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = v6_mark ? IPPROTO_IPV6 : IPPROTO_IP;
  c->cmsg_type = v6_mark ? IPV6_TCLASS : IP_TOS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &value, sizeof value);
  // MSG_NOSIGNAL turns a broken connection into an EPIPE error instead of a SIGPIPE that could end
  // the process.
  const ssize_t n = ::sendmsg(socket.fd, &msg, MSG_NOSIGNAL);
  if (n < 0) return err(os_error(errno));
  return static_cast<std::size_t>(n);
}

}  // namespace kestrune::platform::qos
