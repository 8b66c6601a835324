#pragma once
// What a host's page shows per incoming session: who records it and which
// file the host writes. The texts are written here once, exactly, and sent
// on unchanged as the "host-recording" payload and the host_recordings answer.

#include <cstdint>
#include <string>
#include <vector>

namespace kestrune::app::recording {

struct HostRecordingEntry {
  std::uint64_t sid = 0;
  bool client = false;  // the viewer announced that it records
  bool host = false;    // this host records
  std::string file;     // empty unless `host` and the recorder named its file
  friend bool operator==(const HostRecordingEntry&, const HostRecordingEntry&) = default;
};

// {"sid":7,"client":true,"host":false,"file":""}, no white space.
std::string entry_json(const HostRecordingEntry& entry);
// The entries in the order given, "[]" for none.
std::string entries_json(std::vector<HostRecordingEntry> entries);

}  // namespace kestrune::app::recording
