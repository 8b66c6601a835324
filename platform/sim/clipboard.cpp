/*
 * Keeps an in-memory clipboard as three optional contents, text, image and file list, behind one
 * mutex. Reads note which kind was asked for, then give a scripted failure if one is queued for
 * that operation, else a copy of the content or NotAvailable. The set_ methods consult the same
 * queue first, so a failed write leaves content and count as they were. The put_ methods and clear
 * skip the queue and cannot be made to fail.
 */
#include "platform/sim/clipboard.hpp"

#include <algorithm>

namespace kestrune::platform::sim {

using clipboard::Error;
using clipboard::ErrorKind;

// Takes the oldest queued failure for this operation and leaves those for other operations in
// place. With GetText, SetText, GetText queued, a set_text call uses up only the second entry. The
// caller must already hold mu_, which is not recursive.
std::optional<Error> SimClipboard::scripted(Operation op) {
  auto it = std::find_if(failures_.begin(), failures_.end(), [&](const Failure& f) { return f.op == op; });
  if (it == failures_.end()) return std::nullopt;
  Error text = std::move(it->text);
  failures_.erase(it);
  return text;
}

void SimClipboard::bump() {
  // An unset count stays unset; a set one wraps from 4294967295 to 0.
  if (count_) ++*count_;
}

Result<std::vector<std::filesystem::path>, Error> SimClipboard::get_file_list() {
  std::scoped_lock lock(mu_);
  // Noted before anything can fail, so asked_targets also lists reads that gave an error.
  asked_.emplace_back("files");
  if (auto e = scripted(Operation::GetFiles)) return err(std::move(*e));
  if (!files_) return err(clipboard::error_text(ErrorKind::NotAvailable));
  return *files_;
}

Result<std::string, Error> SimClipboard::get_text() {
  std::scoped_lock lock(mu_);
  asked_.emplace_back("text");
  if (auto e = scripted(Operation::GetText)) return err(std::move(*e));
  if (!text_) return err(clipboard::error_text(ErrorKind::NotAvailable));
  return *text_;
}

Result<clipboard::Image, Error> SimClipboard::get_image() {
  std::scoped_lock lock(mu_);
  asked_.emplace_back("image");
  if (auto e = scripted(Operation::GetImage)) return err(std::move(*e));
  if (!image_) return err(clipboard::error_text(ErrorKind::NotAvailable));
  return *image_;
}

Result<Unit, Error> SimClipboard::set_text(std::string_view text) {
  std::scoped_lock lock(mu_);
  if (auto e = scripted(Operation::SetText)) return err(std::move(*e));
  text_ = std::string(text);
  image_.reset();
  files_.reset();
  bump();
  return Unit{};
}

Result<Unit, Error> SimClipboard::set_image(std::uint64_t width, std::uint64_t height,
                                            std::span<const std::uint8_t> rgba) {
  std::scoped_lock lock(mu_);
  if (auto e = scripted(Operation::SetImage)) return err(std::move(*e));
  // A scripted failure is used up before this check. Four bytes per pixel are required, so a 2 by
  // 3 image needs exactly 24; a rejected one leaves the old content and count alone.
  if (width == 0 || height == 0 || rgba.size() != width * height * 4) {
    return err(clipboard::error_text(ErrorKind::ConversionFailed));
  }
  image_ = clipboard::Image{width, height, {rgba.begin(), rgba.end()}};
  text_.reset();
  files_.reset();
  bump();
  return Unit{};
}

Result<Unit, Error> SimClipboard::set_file_list(std::span<const std::filesystem::path> paths) {
  std::scoped_lock lock(mu_);
  if (auto e = scripted(Operation::SetFiles)) return err(std::move(*e));
  files_ = std::vector<std::filesystem::path>(paths.begin(), paths.end());
  text_.reset();
  image_.reset();
  bump();
  return Unit{};
}

std::optional<std::uint32_t> SimClipboard::change_count() {
  std::scoped_lock lock(mu_);
  return count_;
}

std::vector<std::string> SimClipboard::asked_targets() {
  std::scoped_lock lock(mu_);
  return asked_;
}

void SimClipboard::fail_next(Operation op, ErrorKind kind, std::string detail) {
  std::scoped_lock lock(mu_);
  failures_.push_back({op, clipboard::error_text(kind, detail)});
}

void SimClipboard::set_change_count(std::optional<std::uint32_t> count) {
  std::scoped_lock lock(mu_);
  count_ = count;
}

void SimClipboard::put_text(std::string text) {
  std::scoped_lock lock(mu_);
  text_ = std::move(text);
  // Unlike set_text, this leaves image_ in place.
  files_.reset();
  bump();
}

void SimClipboard::put_image(clipboard::Image image) {
  std::scoped_lock lock(mu_);
  image_ = std::move(image);
  files_.reset();
  bump();
}

void SimClipboard::put_files(std::vector<std::filesystem::path> paths) {
  std::scoped_lock lock(mu_);
  files_ = std::move(paths);
  text_.reset();
  image_.reset();
  bump();
}

void SimClipboard::clear() {
  std::scoped_lock lock(mu_);
  text_.reset();
  image_.reset();
  files_.reset();
  bump();
}

}  // namespace kestrune::platform::sim
