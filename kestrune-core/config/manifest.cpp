/*
 * Converts a file list to and from JSON text, and words a parse failure by putting a fixed prefix
 * before the error's own text.
 */
#include "kestrune-core/config/manifest.hpp"

namespace kestrune::core::config::manifest {

json::Result<Manifest> read(std::string_view bytes) { return json::from_text<Manifest>(bytes); }

std::string to_text(const Manifest& manifest) { return json::to_text(manifest, json::Style::Compact); }

std::string bad_list_text(const json::Error& error) { return std::string(kBadListPrefix) + error.to_string(); }

}  // namespace kestrune::core::config::manifest
