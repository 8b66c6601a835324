/*
 * Compares the recording state's JSON, the status reply built on it and the wall-clock conversion
 * with exact values, so a changed key order, a missing key or an added space fails.
 */
#include "app/recording/rec_state.hpp"

#include <gtest/gtest.h>

namespace kestrune::app::recording {
namespace {

TEST(RecState, WritesTheKeysInOrderWithAnEmptyFileList) {
  RecState s;
  s.id = 7;
  EXPECT_EQ(rec_state_json(s),
            R"({"id":7,"on":false,"since_ms":0,"file":"","files":[],"duration_ms":0,"error":""})");

  s.on = true;
  s.since_ms = 1766145600123;
  s.file = "/home/bob/Videos/a \"b\".mkv";
  // The byte 0xFF cannot occur in UTF-8; it comes out as U+FFFD (EF BF BD), which keeps the text
  // valid JSON.
  s.files = {"/v/1.mkv", "bad\xFF"};
  s.duration_ms = 18446744073709551615ULL;
  s.error = "disk full";
  EXPECT_EQ(rec_state_json(s),
            "{\"id\":7,\"on\":true,\"since_ms\":1766145600123,\"file\":\"/home/bob/Videos/a \\\"b\\\".mkv\","
            "\"files\":[\"/v/1.mkv\",\"bad\xEF\xBF\xBD\"],\"duration_ms\":18446744073709551615,"
            "\"error\":\"disk full\"}");
}

TEST(RecState, StatusReplyIsNullWithoutARecord) {
  EXPECT_EQ(status_reply(std::nullopt), "null");
  RecState s;
  s.id = 3;
  EXPECT_EQ(status_reply(s), rec_state_json(s));
}

TEST(RecState, WallClockBeforeNineteenSeventyIsZero) {
  using std::chrono::milliseconds;
  using std::chrono::system_clock;
  EXPECT_EQ(wall_ms(system_clock::time_point{}), 0u);
  // A plain cast of -1 to unsigned would give 18446744073709551615.
  EXPECT_EQ(wall_ms(system_clock::time_point{milliseconds{-1}}), 0u);
  EXPECT_EQ(wall_ms(system_clock::time_point{milliseconds{1766145600123}}), 1766145600123u);
}

}  // namespace
}  // namespace kestrune::app::recording
