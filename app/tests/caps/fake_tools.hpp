#pragma once
// Shell scripts standing in for ffmpeg and the viewer program. The ffmpeg
// stand-in prints a chosen listing for -encoders, passes a test encode when
// its encoder (the value after -c:v) is a line of the "pass" file, and
// records every start's arguments.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/process/probes.hpp"

namespace kestrune::app::caps::testing {

namespace stdfs = std::filesystem;

struct FakeFfmpeg {
  stdfs::path dir;
  stdfs::path program;
  stdfs::path starts;
  stdfs::path pass;

  FakeFfmpeg(const stdfs::path& d, std::string_view listing, const std::vector<std::string>& passing = {})
      : dir(d), program(d / "ffmpeg"), starts(d / "starts"), pass(d / "pass") {
    stdfs::create_directories(dir);
    std::ofstream(dir / "listing") << listing;
    set_passing(passing);
    std::ofstream(program) << "#!/bin/sh\n"
                           << "echo \"$*\" >> '" << starts.string() << "'\n"
                           << "if [ \"$2\" = -encoders ]; then cat '" << (dir / "listing").string()
                           << "'; exit 0; fi\n"
                           << "enc=\n"
                           << "while [ $# -gt 0 ]; do [ \"$1\" = -c:v ] && enc=\"$2\"; shift; done\n"
                           << "grep -qx -e \"$enc\" '" << pass.string() << "'\n";
    stdfs::permissions(program, stdfs::perms::owner_all);
  }

  void set_passing(const std::vector<std::string>& passing) const {
    std::ofstream out(pass);
    for (const auto& p : passing) out << p << "\n";
  }

  std::vector<std::string> start_lines() const {
    std::vector<std::string> out;
    std::ifstream in(starts);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
  }

  // The starts that were test encodes (not listings).
  std::vector<std::string> test_encodes() const {
    std::vector<std::string> out;
    for (auto& l : start_lines()) {
      if (l.find("-encoders") == std::string::npos) out.push_back(l);
    }
    return out;
  }

  process::ProbeContext context(process::ProbeCache& cache, process::NvencCodecs nvenc = {}) const {
    process::ProbeContext c;
    c.ffmpeg = program.string();
    c.vaapi_device = "/dev/dri/renderD128";
    c.nvenc_codecs = nvenc ? std::move(nvenc) : process::NvencCodecs([] { return std::vector<core::pipeline::VideoCodec>{}; });
    c.cache = &cache;
    c.timing = {std::chrono::milliseconds(5000), std::chrono::milliseconds(10)};
    return c;
  }
};

// A listing line per encoder name.
inline std::string listing_of(const std::vector<std::string>& names) {
  std::string out = "Encoders:\n ------\n";
  for (const auto& n : names) out += " V....D " + n + "            stand-in encoder\n";
  return out;
}

// A viewer program that prints `body` (shell text) for --probe.
inline stdfs::path fake_render(const stdfs::path& dir, std::string_view script_body) {
  stdfs::create_directories(dir);
  const auto program = dir / "kestrune-render";
  std::ofstream(program) << "#!/bin/sh\n"
                         << "[ \"$1\" = --probe ] || exit 9\n"
                         << script_body << "\n";
  stdfs::permissions(program, stdfs::perms::owner_all);
  return program;
}

}  // namespace kestrune::app::caps::testing
