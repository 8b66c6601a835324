/*
 * Turns host recording entries into JSON text. Both functions go through write_entry, so an entry
 * reads the same alone and inside a list.
 */
#include "app/recording/entries.hpp"

#include <utility>

#include "kestrune-core/json/writer.hpp"

namespace kestrune::app::recording {

namespace {

void write_entry(core::json::Writer& w, const HostRecordingEntry& e) {
  w.begin_object();
  w.key("sid");
  w.unsigned_integer(e.sid);
  w.key("client");
  w.boolean(e.client);
  w.key("host");
  w.boolean(e.host);
  w.key("file");
  w.string(e.file);
  w.end_object();
}

}  // namespace

std::string entry_json(const HostRecordingEntry& entry) {
  core::json::Writer w;
  write_entry(w, entry);
  return w.take();
}

std::string entries_json(std::vector<HostRecordingEntry> entries) {
  core::json::Writer w;
  w.begin_array();
  for (const auto& e : entries) write_entry(w, e);
  w.end_array();
  // Gives the entries' memory back before the text is handed over; nothing below reads them.
  std::vector<HostRecordingEntry>().swap(entries);
  return w.take();
}

}  // namespace kestrune::app::recording
