/*
 * Checks a queue of audit events kept as a JSON array in a file. The reading tests fix which
 * members an event needs and that one bad event fails the whole array. The writing test fixes a
 * compact form with sorted detail keys. The store test then runs one path through a missing, a
 * good and a wrongly shaped file, merging what was loaded into events already in memory, and ends
 * with a write that has to fail.
 */
#include "kestrune-core/config/audit_queue.hpp"

#include <gtest/gtest.h>

#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/tests/config/support.hpp"

namespace kestrune::core::config::audit {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::write_plain;

TEST(AuditQueueRead, MinimalAndFullEvents) {
  // An event needs just id, at and kind, in whatever order. A null duration_ms is the same as
  // none, and unknown members are passed over.
  auto r = read(R"([{"kind":"connect","at":"2026-01-01T00:00:00Z","id":"e1"},)"
                R"({"id":"e2","at":"t","kind":"k","duration_ms":null,"peer_name":"P","peer_id":"7",)"
                R"("direction":"in","user":"u","extra":[1]}])");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  ASSERT_EQ(r->size(), 2u);
  const AuditEvent& a = (*r)[0];
  EXPECT_EQ(a.id, "e1");
  EXPECT_EQ(a.peer_name, "");
  EXPECT_EQ(a.peer_id, "");
  EXPECT_EQ(a.direction, "");
  EXPECT_EQ(a.user, "");
  EXPECT_FALSE(a.duration_ms);
  // A detail that was left out is held as a JSON null, not as an empty object.
  EXPECT_TRUE(a.detail.is_null());
  EXPECT_FALSE((*r)[1].duration_ms);
  EXPECT_EQ((*r)[1].peer_name, "P");

  auto max = read(R"([{"id":"e","at":"t","kind":"k","duration_ms":18446744073709551615}])");
  ASSERT_TRUE(max.ok());
  EXPECT_EQ((*max)[0].duration_ms, UINT64_MAX);
  EXPECT_TRUE(read("[]")->empty());
}

TEST(AuditQueueRead, Rejected) {
  // A null user is refused although a null duration_ms is accepted. In the row with "x", the valid
  // first event does not save the array.
  const std::string_view cases[] = {
      R"([{"id":"e","at":"t","kind":"k","duration_ms":-1}])",
      R"([{"id":"e","at":"t","kind":"k","duration_ms":2.5}])",
      R"([{"id":"e","at":"t","kind":"k","duration_ms":1e3}])",
      R"([{"id":"e","at":"t","kind":"k","duration_ms":"5"}])",
      R"([{"id":"e","at":"t"}])",
      R"([{"id":"e","at":"t","kind":"k","kind":"k"}])",
      R"([{"id":"e","at":"t","kind":"k","user":null}])",
      R"([{"id":"e","at":"t","kind":"k"},"x"])",
      R"([["e","t","k"]])",
      R"({"id":"e","at":"t","kind":"k"})",
      R"([] [])",
      "",
  };
  for (auto text : cases) EXPECT_FALSE(read(text).ok()) << text;
}

TEST(AuditQueueRead, DetailNestingLimit) {
  // The array and the event are two levels; the detail may add 125 more.
  auto nest = [](std::size_t n) {
    // The brackets nest n deep inside the array and the event, so 125 gives 127 levels in all and
    // passes, while 126 gives 128 and fails.
    return R"([{"id":"e","at":"t","kind":"k","detail":)" + std::string(n, '[') + std::string(n, ']') + "}]";
  };
  EXPECT_TRUE(read(nest(125)).ok());
  EXPECT_FALSE(read(nest(126)).ok());
}

TEST(AuditQueueWrite, DetailKeysSortedAndGoldenForm) {
  // The detail repeats b, and the later value 3 must win. Its keys are out of order at two depths
  // to show that sorting reaches objects inside arrays too.
  auto r = read(R"([{"id":"e1","at":"t","kind":"k","duration_ms":1500,)"
                R"("detail":{"b":1,"a":{"z":true,"c":[{"y":1,"x":2}]},"b":3}}])");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  AuditEvent second;
  second.id = "e2";
  second.at = "t2";
  second.kind = "files";
  second.peer_name = "Lap \"top\"";
  r->push_back(second);
  // An absent duration_ms is left out of the text, whereas an absent detail is written as null and
  // empty texts as "".
  EXPECT_EQ(to_text(*r),
            R"([{"id":"e1","at":"t","kind":"k","peer_name":"","peer_id":"","direction":"","duration_ms":1500,)"
            R"("detail":{"a":{"c":[{"x":2,"y":1}],"z":true},"b":3},"user":""},)"
            R"({"id":"e2","at":"t2","kind":"files","peer_name":"Lap \"top\"","peer_id":"","direction":"",)"
            R"("detail":null,"user":""}])");
  EXPECT_EQ(to_text({}), "[]");
}

TEST(AuditQueueStore, LoadedEventsGoFirst) {
  TempDir dir;
  const auto path = dir / "cfg" / std::string(kFileName);
  std::vector<AuditEvent> queue(1);
  queue[0].id = "recorded-earlier";
  merge_loaded(queue, load_file(path));  // missing file: nothing
  ASSERT_EQ(queue.size(), 1u);

  write_plain(path, R"([{"id":"f1","at":"t","kind":"k"},{"id":"f2","at":"t","kind":"k"}])");
  // Stored events are put in front and keep their own order, so the queue stays oldest first even
  // when something was recorded before the file was loaded.
  merge_loaded(queue, load_file(path));
  ASSERT_EQ(queue.size(), 3u);
  EXPECT_EQ(queue[0].id, "f1");
  EXPECT_EQ(queue[1].id, "f2");
  EXPECT_EQ(queue[2].id, "recorded-earlier");

  // A lone event without the surrounding array is not taken as a queue of one.
  write_plain(path, R"({"id":"f1","at":"t","kind":"k"})");
  EXPECT_TRUE(load_file(path).empty());

  ASSERT_TRUE(save_file(path, queue));
  auto back = read(read_file(path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, queue);

  // The sink has to exist before the failing save, or the warning would not be captured.
  log::CaptureSink cap;
  // A plain file stands where the save needs a folder, so the write cannot succeed whatever rights
  // the test runs with.
  write_plain(dir / "blocker", "x");
  EXPECT_FALSE(save_file(dir / "blocker" / "q.json", queue));
  EXPECT_EQ(cap.count(log::Level::Warn, kLogTarget, kWriteFailedLog), 1u);
}

}  // namespace
}  // namespace kestrune::core::config::audit
