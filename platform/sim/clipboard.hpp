#pragma once
// A clipboard in memory for tests: holds one content, counts every write
// like the system does (when a count is set), and fails the operations a
// test scripts, with each of the real kinds of failure. Several threads may
// use it at once.

#include <deque>
#include <mutex>
#include <variant>

#include "platform/clipboard.hpp"

namespace kestrune::platform::sim {

class SimClipboard final : public clipboard::ClipboardAccess {
 public:
  enum class Operation : std::uint8_t { GetFiles, GetText, GetImage, SetText, SetImage, SetFiles };

  Result<std::vector<std::filesystem::path>, clipboard::Error> get_file_list() override;
  Result<std::string, clipboard::Error> get_text() override;
  Result<clipboard::Image, clipboard::Error> get_image() override;
  Result<Unit, clipboard::Error> set_text(std::string_view text) override;
  Result<Unit, clipboard::Error> set_image(std::uint64_t width, std::uint64_t height,
                                           std::span<const std::uint8_t> rgba) override;
  Result<Unit, clipboard::Error> set_file_list(std::span<const std::filesystem::path> paths) override;
  std::optional<std::uint32_t> change_count() override;
  std::vector<std::string> asked_targets() override;

  // The next call of `op` fails with `kind` (queued after what is queued).
  void fail_next(Operation op, clipboard::ErrorKind kind, std::string detail = {});
  // None: the system gives no count. Writes add one to a count.
  void set_change_count(std::optional<std::uint32_t> count);
  // What another program put there: text and an image may sit side by side
  // (as a browser's copied picture with its address); files stand alone.
  void put_text(std::string text);
  void put_image(clipboard::Image image);
  void put_files(std::vector<std::filesystem::path> paths);
  void clear();

 private:
  std::optional<clipboard::Error> scripted(Operation op);
  void bump();

  // Guards everything below.
  mutable std::mutex mu_;
  std::optional<std::string> text_;
  std::optional<clipboard::Image> image_;
  std::optional<std::vector<std::filesystem::path>> files_;
  std::optional<std::uint32_t> count_ = 1;
  struct Failure {
    Operation op;
    clipboard::Error text;
  };
  std::deque<Failure> failures_;
  std::vector<std::string> asked_;
};

}  // namespace kestrune::platform::sim
