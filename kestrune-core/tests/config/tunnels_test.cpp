#include "kestrune-core/config/tunnels.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/tests/config/support.hpp"

namespace kestrune::core::config::tunnels {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_plain;

TEST(TunnelsRead, MinimalEntryTakesDefaults) {
  auto r = read(R"({"tunnels":[{"port":22,"host":"127.0.0.1","id":"t1"}]})");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->tunnels.size(), 1u);
  EXPECT_EQ(r->tunnels[0], (Local{"t1", Target{"127.0.0.1", 22, false}, true, ""}));
  EXPECT_FALSE(r->service);

  auto full = read(R"({"service":true,"tunnels":[{"id":"a","host":"h","port":65535,"tls":true,"enabled":false,)"
                   R"("user":"u1","mystery":{"x":[]}}],"other":1})");
  ASSERT_TRUE(full.ok()) << full.error().to_string();
  EXPECT_EQ(full->tunnels[0], (Local{"a", Target{"h", 65535, true}, false, "u1"}));
  EXPECT_TRUE(full->service);

  auto empty = read("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(*empty, FileData{});
}

TEST(TunnelsRead, Rejected) {
  const std::string_view cases[] = {
      R"({"tunnels":[{"id":"a","host":"h","port":70000}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":"8080"}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":8080.0}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":-1}]})",
      R"({"tunnels":[{"id":"a","host":"h"}]})",
      R"({"tunnels":[{"host":"h","port":1}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":1,"port":1}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":1,"tls":1}]})",
      R"({"tunnels":[{"id":"a","host":"h","port":1,"enabled":"true"}]})",
      R"({"tunnels":[["a","h",1]]})",
      R"({"tunnels":[{"id":"a","host":"h","port":1}, 3]})",
      R"({"tunnels":{}})",
      R"({"service":0})",
      R"({"service":true,"service":true})",
      R"([])",
      R"({} x)",
      "",
  };
  for (auto text : cases) EXPECT_FALSE(read(text).ok()) << text;
}

constexpr std::string_view kGolden = R"({
  "tunnels": [
    {
      "id": "t1",
      "host": "localhost",
      "port": 8080,
      "tls": false,
      "enabled": true
    },
    {
      "id": "t2",
      "host": "10.1.2.3",
      "port": 443,
      "tls": true,
      "enabled": false,
      "user": "u9"
    }
  ],
  "service": true
})";

TEST(TunnelsWrite, GoldenFormsAndRoundTrip) {
  const FileData data{{Local{"t1", Target{"localhost", 8080, false}, true, ""},
                       Local{"t2", Target{"10.1.2.3", 443, true}, false, "u9"}},
                      true};
  EXPECT_EQ(to_text(data), kGolden);
  EXPECT_EQ(to_text(FileData{}), "{\n  \"tunnels\": [],\n  \"service\": false\n}");
  auto back = read(to_text(data));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, data);
}

TEST(TunnelsStore, LoadAndSave) {
  TempDir dir;
  const auto path = dir / "cfg" / std::string(kFileName);
  EXPECT_EQ(load_file(path), FileData{});
  write_plain(path, R"({"service":true,"tunnels":[{"id":"a","host":"h","port":1,"zz":5}]} trailing)");
  EXPECT_EQ(load_file(path), FileData{});
  write_plain(path, R"({"service":true,"tunnels":[{"id":"a","host":"h","port":1,"zz":5}]})");
  const FileData loaded = load_file(path);
  ASSERT_EQ(loaded.tunnels.size(), 1u);
  ASSERT_TRUE(save_file(path, loaded));
  EXPECT_EQ(read_file(path).find("zz"), std::string::npos);
  EXPECT_EQ(load_file(path), loaded);

  log::CaptureSink cap;
  write_plain(dir / "blocker", "x");
  EXPECT_FALSE(save_file(dir / "blocker" / "tunnels.json", loaded));
  EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, kWriteFailedLog), 1u);
}

}  // namespace
}  // namespace kestrune::core::config::tunnels
