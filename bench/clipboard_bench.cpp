// The clipboard's two heavy paths beside their raw yardsticks: a 4K desktop
// picture to PNG against zlib's level-1 deflate of the same raw bytes, and a
// 16 MiB PNG moved in chunks from our selection owner to our reader on a
// private Xvfb against the same bytes through a Unix socket pair; and on a
// second Xvfb a 1 MiB text written by write_clipboard_text and read by
// `xclip -o`, against the same text offered by `xclip -i`.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "app/clipboard/encode.hpp"
#include "app/clipboard/os.hpp"
#include "app/session_cmds/chat_commands.hpp"
#include "bench/support/reporters.hpp"
#include "common/testing/xvfb.hpp"
#include "platform/clipboard.hpp"

namespace {

namespace clip = kestrune::app::clipboard;
namespace pc = kestrune::platform::clipboard;

constexpr std::uint64_t kWidth = 3840;
constexpr std::uint64_t kHeight = 2160;
constexpr std::size_t kTransferBytes = 16u << 20;
constexpr const char* kPngOurs = "encode_png_fast_4k";
constexpr const char* kPngRaw = "raw_deflate_level1_4k";
constexpr const char* kIncrOurs = "clipboard_incr_16mib";
constexpr const char* kIncrRaw = "unix_socket_pair_16mib";
constexpr std::size_t kTextBytes = 1u << 20;
constexpr const char* kTextOurs = "write_clipboard_text_1mib";
constexpr const char* kTextRaw = "xclip_offer_1mib";

struct Bench {
  std::vector<std::uint8_t> picture;
  std::vector<std::uint8_t> deflated;
  std::unique_ptr<kestrune::testing::Xvfb> server;
  std::unique_ptr<pc::ClipboardAccess> owner;
  std::unique_ptr<pc::ClipboardAccess> reader;
  std::vector<std::uint8_t> png;  // the bytes moved, 16 MiB
  std::size_t received = 0;
  // The text pair's own server, so it never takes the selection the
  // transfer pair owns.
  std::unique_ptr<kestrune::testing::Xvfb> text_server;
  std::string text;
  std::string text_file;
  std::string xclip_in;   // the shell command offering text_file
  std::string xclip_out;  // the shell command reading it back
};
Bench* g = nullptr;

// Flat panels, rows of glyph-like strokes, a gradient title bar: what a
// screenshot of a desktop holds.
std::vector<std::uint8_t> desktop_picture() {
  std::vector<std::uint8_t> px(kWidth * kHeight * 4);
  std::mt19937 rng(5);
  std::vector<std::uint8_t> glyphs(64 * 16);
  for (auto& b : glyphs) b = (rng() % 3) == 0 ? 1 : 0;
  for (std::uint64_t y = 0; y < kHeight; ++y) {
    for (std::uint64_t x = 0; x < kWidth; ++x) {
      std::uint8_t* p = &px[(y * kWidth + x) * 4];
      std::uint8_t r = 0xF0, gr = 0xF0, b = 0xF2;  // a window's background
      if (y < 40) {
        r = static_cast<std::uint8_t>(30 + x * 60 / kWidth);
        gr = static_cast<std::uint8_t>(60 + x * 90 / kWidth);
        b = static_cast<std::uint8_t>(120 + x * 100 / kWidth);
      } else if (x < 300) {
        r = 0x2B, gr = 0x2D, b = 0x33;  // a side panel
      } else if ((y % 24) >= 4 && (y % 24) < 20 && (x % 900) < 820) {
        // A line of text: cells of 8 × 16 with strokes.
        const std::uint64_t cell = (x / 8 + (y / 24) * 13) % 64;
        const std::uint64_t row = (y % 24) - 4;
        if (glyphs[cell * 16 + row] && (x % 8) < 2) r = gr = b = 0x20;
      }
      p[0] = r;
      p[1] = gr;
      p[2] = b;
      p[3] = 0xFF;
    }
  }
  return px;
}

void encode_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto png = clip::encode_png_once(kWidth, kHeight, g->picture, clip::PngCompression::Fast);
    if (!png) {
      state.SkipWithError(png.error().c_str());
      break;
    }
    benchmark::DoNotOptimize(png->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->picture.size()));
}

void deflate_raw(benchmark::State& state) {
  for (auto _ : state) {
    uLongf n = static_cast<uLongf>(g->deflated.size());
    if (compress2(g->deflated.data(), &n, g->picture.data(), g->picture.size(), 1) != Z_OK) {
      state.SkipWithError("compress2 failed");
      break;
    }
    benchmark::DoNotOptimize(g->deflated.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * g->picture.size()));
}

void incr_ours(benchmark::State& state) {
  for (auto _ : state) {
    auto got = g->reader->get_image();
    if (!got || g->received != kTransferBytes) {
      state.SkipWithError(got ? "a short transfer" : got.error().c_str());
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransferBytes));
}

void socket_raw(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::vector<std::uint8_t> in(kTransferBytes);
  for (auto _ : state) {
    std::thread writer([&] {
      std::size_t done = 0;
      while (done < kTransferBytes) {
        const ssize_t n = ::write(fds[0], g->png.data() + done, kTransferBytes - done);
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
      }
    });
    std::size_t got = 0;
    while (got < kTransferBytes) {
      const ssize_t n = ::read(fds[1], in.data() + got, kTransferBytes - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    writer.join();
    benchmark::DoNotOptimize(in.data());
  }
  ::close(fds[0]);
  ::close(fds[1]);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTransferBytes));
}

// xclip reads the text back, checked for its length.
bool text_read_back(benchmark::State& state) {
  if (std::system(g->xclip_out.c_str()) != 0) {
    state.SkipWithError("xclip -o failed");
    return false;
  }
  return true;
}

void text_ours(benchmark::State& state) {
  for (auto _ : state) {
    if (auto done = kestrune::app::session_cmds::write_clipboard_text(g->text); !done) {
      state.SkipWithError(done.error().c_str());
      break;
    }
    if (!text_read_back(state)) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextBytes));
}

void text_raw(benchmark::State& state) {
  for (auto _ : state) {
    // xclip -i goes to the background once it owns the selection.
    if (std::system(g->xclip_in.c_str()) != 0) {
      state.SkipWithError("xclip -i failed");
      break;
    }
    if (!text_read_back(state)) break;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kTextBytes));
}

// The text pair's setup; false (said why) when it cannot run here.
bool set_up_text(Bench& bench) {
  if (std::system("command -v xclip > /dev/null") != 0) {
    std::printf("clipboard_bench: the text pair is skipped, xclip is not installed\n");
    return false;
  }
  auto server = kestrune::testing::Xvfb::start({.width = 320, .height = 240});
  if (!server) {
    std::printf("clipboard_bench: the text pair is skipped, %s\n", server.error().c_str());
    return false;
  }
  bench.text_server = std::move(server).value();
  const std::string display = bench.text_server->display_name();
  kestrune::app::clipboard::replace_access(kestrune::app::clipboard::open_access(display));
  bench.text.assign(kTextBytes, 't');
  for (std::size_t i = 0; i < kTextBytes; i += 61) bench.text[i] = '\n';
  char dir[] = "/tmp/kestrune-clipbench-XXXXXX";
  if (!::mkdtemp(dir)) return false;
  bench.text_file = std::string(dir) + "/text";
  std::ofstream(bench.text_file, std::ios::binary).write(bench.text.data(), static_cast<std::streamsize>(kTextBytes));
  const std::string out = std::string(dir) + "/out";
  bench.xclip_in = "DISPLAY=" + display + " xclip -selection clipboard -t UTF8_STRING -i '" + bench.text_file + "'";
  bench.xclip_out = "DISPLAY=" + display + " xclip -selection clipboard -t UTF8_STRING -o > '" + out +
                    "' && test \"$(stat -c %s '" + out + "')\" = " + std::to_string(kTextBytes);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Bench bench;
  g = &bench;
  bench.picture = desktop_picture();
  bench.deflated.resize(compressBound(bench.picture.size()));

  std::vector<kestrune::bench::Alternate> runs = {{kPngOurs, encode_ours}, {kPngRaw, deflate_raw}};
  auto server = kestrune::testing::Xvfb::start({.width = 320, .height = 240});
  if (server) {
    bench.server = std::move(server).value();
    // The bytes are what moves; the coding on either end is not measured.
    std::mt19937 rng(9);
    bench.png.resize(kTransferBytes);
    for (auto& b : bench.png) b = static_cast<std::uint8_t>(rng());
    pc::Conversions owner_side;
    owner_side.encode_png = [](std::uint64_t, std::uint64_t, std::span<const std::uint8_t>) {
      return kestrune::Result<std::vector<std::uint8_t>, std::string>(g->png);
    };
    pc::Conversions reader_side;
    reader_side.decode_png = [](std::span<const std::uint8_t> bytes) {
      g->received = bytes.size();
      return kestrune::Result<pc::Image, std::string>(pc::Image{1, 1, {}});
    };
    bench.owner = pc::open_system_clipboard(bench.server->display_name(), owner_side);
    bench.reader = pc::open_system_clipboard(bench.server->display_name(), reader_side);
    const std::uint8_t pixel[4] = {};
    if (bench.owner->set_image(1, 1, pixel)) {
      runs.push_back({kIncrOurs, incr_ours});
      runs.push_back({kIncrRaw, socket_raw});
    } else {
      std::printf("clipboard_bench: the transfer is skipped, the clipboard could not be taken\n");
    }
  } else {
    std::printf("clipboard_bench: the transfer is skipped, %s\n", server.error().c_str());
  }

  if (set_up_text(bench)) {
    runs.push_back({kTextOurs, text_ours});
    runs.push_back({kTextRaw, text_raw});
  }

  std::map<std::string, double> medians;
  if (runs.size() == 6) {
    medians = kestrune::bench::run_alternating(argc, argv, {runs[0], runs[1], runs[2], runs[3], runs[4], runs[5]});
  } else if (runs.size() == 4) {
    medians = kestrune::bench::run_alternating(argc, argv, {runs[0], runs[1], runs[2], runs[3]});
  } else {
    medians = kestrune::bench::run_alternating(argc, argv, {runs[0], runs[1]});
  }
  // The table's last row leaves a colour reset without a line end; the
  // ratio lines must each start a line of their own.
  std::printf("\n");
  kestrune::bench::print_ratios(
      {{"PNG encode of a 4K picture vs raw deflate level 1", kPngRaw, kPngOurs, 0.50},
       {"clipboard INCR transfer of 16 MiB vs a Unix socket", kIncrRaw, kIncrOurs, 0.25},
       {"clipboard text 1 MiB", kTextRaw, kTextOurs, 0.67}},
      medians);
  // Our selection owner ends before its server does.
  kestrune::app::clipboard::replace_access(nullptr);
  if (!bench.text_file.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(bench.text_file).parent_path(), ec);
  }
  return 0;
}
