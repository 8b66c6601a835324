#pragma once
// A stand-in host for files sent over a play session's data queue: it
// acknowledges every announcement and chunk as a receiver does, keeps the
// chunks, and notes the folder requests. With `goes_away` it closes its end
// right after the first announcement.

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/file_send/routes.hpp"
#include "kestrune-core/runtime/channel.hpp"
#include "kestrune-core/service/wire/data_msg.hpp"

namespace kestrune::app::testing {

struct FilesHostSeen {
  std::mutex mu;
  std::vector<core::service::wire::FileBegin> begins;
  std::map<std::uint32_t, Bytes> chunks;
  std::vector<std::string> requests;  // "list <path>" / "get <path>"
  std::size_t ends = 0;
  bool keep_chunks = true;  // false: counted, not kept
  std::uint64_t bytes = 0;
};

inline boost::asio::awaitable<void> files_host(core::runtime::Receiver<core::service::wire::DataMsg> rx,
                                               file_send::SessionSender back, std::shared_ptr<FilesHostSeen> seen,
                                               bool goes_away = false) {
  namespace wire = core::service::wire;
  std::vector<std::uint32_t> have;
  std::uint32_t high = 0;
  bool in_order = true;  // every index so far came once and next: the ack needs no gap walk
  auto ack = [&](std::uint32_t id) {
    if (in_order) {
      file_send::on_ack(back, id, static_cast<std::uint32_t>(have.size()), high, {});
    } else {
      auto a = wire::file_ack(id, have);
      file_send::on_ack(back, id, a.got, a.high, std::move(a.missing));
    }
  };
  for (;;) {
    std::optional<wire::DataMsg> m = co_await rx.receive();
    if (!m) break;
    if (auto* b = std::get_if<wire::FileBegin>(&*m)) {
      {
        std::scoped_lock lock(seen->mu);
        seen->begins.push_back(*b);
      }
      ack(b->id);
      if (goes_away) {
        rx.close();
        break;
      }
    } else if (auto* bin = std::get_if<wire::FileBin>(&*m)) {
      bool fresh = false;
      {
        std::scoped_lock lock(seen->mu);
        if (seen->keep_chunks) {
          fresh = seen->chunks.emplace(bin->index, bin->data).second;
        } else {
          fresh = bin->index >= have.size();
        }
        if (fresh) seen->bytes += bin->data.size();
      }
      if (fresh) {
        in_order = in_order && bin->index == have.size();
        have.push_back(bin->index);
        if (bin->index > high) high = bin->index;
      }
      ack(bin->id);
    } else if (std::holds_alternative<wire::FileEnd>(*m)) {
      std::scoped_lock lock(seen->mu);
      ++seen->ends;
      have.clear();
      high = 0;
      in_order = true;
    } else if (auto* l = std::get_if<wire::FsList>(&*m)) {
      std::scoped_lock lock(seen->mu);
      seen->requests.push_back("list " + l->path);
    } else if (auto* g = std::get_if<wire::FsGet>(&*m)) {
      std::scoped_lock lock(seen->mu);
      seen->requests.push_back("get " + g->path);
    }
  }
}

}  // namespace kestrune::app::testing
