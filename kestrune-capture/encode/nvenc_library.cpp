/*
 * Loads the encoder module, has its create-instance entry fill a function table, and returns the
 * two as one value. Failures come back as text, and callers that use the table later build their
 * messages with the same helpers. The steps depend on each other: module, entry, versioned table,
 * then the status check.
 */
#include "kestrune-capture/encode/nvenc_library.hpp"

#include <fmt/format.h>

namespace kestrune::capture::encode::nvenc {

namespace pe = platform::encoder;

Result<NvencLibrary, std::string> load(pe::EncodeRuntime& runtime) {
  auto module = runtime.load_library(kLibraryName);
  if (!module) return err(fmt::format(fmt::runtime(kDllError), module.error()));
  auto create = (*module)->create_instance_entry();
  if (!create) return err(fmt::format(fmt::runtime(kCreateInstanceSymbolError), create.error()));
  auto table = std::make_unique<pe::FunctionTable>();
  table->version = pe::kFunctionTableVersion;
  const pe::Status status = (*create)(*table);
  // The encoder argument is null because no session exists yet, so the message carries the bare
  // status number.
  if (auto text = status_error(status, *table, nullptr)) {
    return err(fmt::format(fmt::runtime(kCreateInstanceError), *text));
  }
  NvencLibrary lib;
  lib.module = std::move(module).value();
  lib.table = std::move(table);
  return lib;
}

std::optional<std::string> status_error(pe::Status status, const pe::FunctionTable& table, pe::EncoderHandle encoder) {
  if (status == pe::kSuccess) return std::nullopt;
  // Last-error text needs both a live encoder and the optional table entry; a null or empty string
  // falls through to the number alone.
  if (encoder && table.get_last_error_string) {
    const char* text = table.get_last_error_string(encoder);
    if (text && *text) return fmt::format(fmt::runtime(kStatusWithText), status, text);
  }
  return fmt::format(fmt::runtime(kStatusText), status);
}

std::string call_error(std::string_view call, pe::Status status, const pe::FunctionTable& table,
                       pe::EncoderHandle encoder) {
  return fmt::format(fmt::runtime(kCallError), call, status_error(status, table, encoder).value_or(std::string()));
}

std::string missing(std::string_view entry, bool in_submit) {
  return fmt::format(fmt::runtime(in_submit ? kMissingEntryInSubmit : kMissingEntry), entry);
}

}  // namespace kestrune::capture::encode::nvenc
