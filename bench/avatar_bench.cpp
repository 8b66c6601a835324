// This device's picture from a 3840 × 2160 JPEG wallpaper by the built-in
// path (bounded decode, Lanczos, PNG/JPEG), beside Debian's ffmpeg making
// the same 96 × 96 JPEG with the fallback's own arguments. Target: not
// slower than starting ffmpeg.

#include <sys/stat.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "app/avatar/avatar.hpp"
#include "bench/support/reporters.hpp"

namespace {

namespace stdfs = std::filesystem;
using namespace kestrune;

constexpr const char* kOurs = "avatar::build";
constexpr const char* kFfmpeg = "ffmpeg 96x96 jpeg";
constexpr std::uint32_t kWidth = 3840;
constexpr std::uint32_t kHeight = 2160;

// All the files live under dir, so removing that one directory at the end of main clears them.
struct BenchPlace {
  stdfs::path dir;
  stdfs::path wallpaper;
  stdfs::path gsettings;
  stdfs::path out;
};

// Builds the files on the first call and returns the same paths afterwards.
BenchPlace& place() {
  static BenchPlace p = [] {
    BenchPlace b;
    // The process id keeps two runs at the same time out of each other's files.
    b.dir = stdfs::temp_directory_path() / ("kestrune-avatar-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(b.dir);
    b.wallpaper = b.dir / "wall.jpg";
    b.out = b.dir / "out.jpg";
    // A photograph-like picture: smooth gradients with some grain.
    std::vector<std::uint8_t> rgb(std::size_t{kWidth} * kHeight * 3);
    // A fixed seed gives the same grain, and so the same picture, on every run.
    std::mt19937 gen(3);
    for (std::uint32_t y = 0; y < kHeight; ++y)
      for (std::uint32_t x = 0; x < kWidth; ++x) {
        auto* px = &rgb[(std::size_t{y} * kWidth + x) * 3];
        const int grain = static_cast<int>(gen() % 16);
        // The mask wraps instead of clamping: at the right edge 254 + 15 = 269 becomes 13, so the
        // brightest parts get dark specks.
        px[0] = static_cast<std::uint8_t>((x * 255 / kWidth + grain) & 0xFF);
        px[1] = static_cast<std::uint8_t>((y * 255 / kHeight + grain) & 0xFF);
        px[2] = static_cast<std::uint8_t>(((x + y) / 24 + grain) & 0xFF);
      }
    tjhandle tj = tjInitCompress();
    // A null buffer of size 0 makes tjCompress2 allocate the output itself, which is why tjFree
    // must release it.
    unsigned char* buf = nullptr;
    unsigned long size = 0;
    tjCompress2(tj, rgb.data(), kWidth, 0, kHeight, TJPF_RGB, &buf, &size, TJSAMP_420, 90, 0);
    std::ofstream(b.wallpaper, std::ios::binary).write(reinterpret_cast<char*>(buf), static_cast<long>(size));
    tjFree(buf);
    tjDestroy(tj);
    b.gsettings = b.dir / "gsettings";
    // Answers like gsettings, where the third argument is the key: it prints the quoted file URI
    // for picture-uri, and for another key prints nothing and fails.
    std::ofstream(b.gsettings) << "#!/bin/sh\n[ \"$3\" = picture-uri ] && echo \"'file://" << b.wallpaper.string()
                               << "'\"\n";
    ::chmod(b.gsettings.c_str(), 0755);
    return b;
  }();
  return p;
}

void built_in(benchmark::State& state) {
  app::avatar::Sources sources;
  // Nothing here creates "none", so neither root offers a picture of the machine's user and the
  // wallpaper comes from the script.
  sources.accounts_root = place().dir / "none";
  sources.home = place().dir / "none";
  sources.gsettings = place().gsettings.string();
  sources.ffmpeg = "/usr/bin/ffmpeg";
  for (auto _ : state) {
    auto bytes = app::avatar::build("wallpaper", sources);
    if (!bytes) state.SkipWithError("no picture");
    benchmark::DoNotOptimize(bytes);
  }
}

void raw_ffmpeg(benchmark::State& state) {
  // Both strings are made before the fork, so the child has only to call execl.
  const std::string in = place().wallpaper.string();
  const std::string out = place().out.string();
  for (auto _ : state) {
    // Fork, start and wait are all timed, since the target compares with starting ffmpeg.
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl("/usr/bin/ffmpeg", "ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-i", in.c_str(), "-vf",
              "scale=96:96:force_original_aspect_ratio=increase,crop=96:96", "-frames:v", "1", "-q:v", "6",
              out.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Catches death by a signal as well as a bad exit code, including the child's 127 when execl
    // fails.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("ffmpeg failed");
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Makes the wallpaper now, so that neither loop's time includes it.
  place();
  const auto medians =
      kestrune::bench::run_alternating(argc, argv, {{kOurs, built_in}, {kFfmpeg, raw_ffmpeg}}, 5, 0.5);
  for (const char* name : {kOurs, kFfmpeg}) {
    if (auto it = medians.find(name); it != medians.end()) std::printf("  %-20s %8.2f ms\n", name, it->second / 1e6);
  }
  kestrune::bench::print_ratios({{"avatar from a 4K JPEG vs ffmpeg", kFfmpeg, kOurs, 1.0}}, medians);
  std::error_code ec;
  // Runs after both loops have finished with the files; with ec, a failed removal does not throw.
  stdfs::remove_all(place().dir, ec);
  return 0;
}
