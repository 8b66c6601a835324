// The tool search in test folders standing for the resource folder and the
// executable's folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "app/process/tool_path.hpp"
#include "support/env.hpp"

namespace kestrune::app::process {
namespace {

namespace stdfs = std::filesystem;

// Builds small folder trees and checks which path find_tool answers for a tool name, and then how
// tool_path does the same with a registered resource folder. The search goes through the resource
// folder, its "resources" subfolder and the executable's folder, and falls back to the bare name.
// The files are stubs that are never run. The registered folder is state of the whole process, so
// the last test clears it again.
void touch(const stdfs::path& p) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << "#!/bin/sh\n";
}

TEST(ToolPathTest, TheResourceFolderComesFirstThenItsResourcesThenTheExecutablesFolder) {
  const auto root = testing::test_dir();
  const auto res = root / "res";
  const auto exe = root / "bin";
  stdfs::create_directories(res);
  // ffmpeg lies in all three places and kestrune-render in the last two, so each answer shows
  // which place won.
  touch(exe / "ffmpeg");
  touch(exe / "kestrune-render");
  touch(res / "ffmpeg");
  touch(res / "resources" / "ffmpeg");
  touch(res / "resources" / "kestrune-render");
  EXPECT_EQ(find_tool("ffmpeg", res, exe), (res / "ffmpeg").string());
  EXPECT_EQ(find_tool("kestrune-render", res, exe), (res / "resources" / "kestrune-render").string());
  EXPECT_EQ(find_tool("kestrune-render", std::nullopt, exe), (exe / "kestrune-render").string());
  // A resource folder that does not exist is no error; the search goes on.
  EXPECT_EQ(find_tool("ffmpeg", res / "missing", exe), (exe / "ffmpeg").string());
  // No ".exe" is ever looked for or answered.
  touch(res / "ffplay.exe");
  EXPECT_EQ(find_tool("ffplay", res, exe), "ffplay");
  EXPECT_EQ(find_tool("ffplay", std::nullopt, std::nullopt), "ffplay");
}

TEST(ToolPathTest, OnlyRegularFilesCountAndLinksAreFollowed) {
  const auto root = testing::test_dir();
  const auto res = root / "res";
  stdfs::create_directories(res / "ffmpeg");  // a folder under the tool's name
  touch(res / "resources" / "ffmpeg");
  EXPECT_EQ(find_tool("ffmpeg", res, std::nullopt), (res / "resources" / "ffmpeg").string());

  touch(root / "real-render");
  // The answer is the link's own path, not its target's.
  stdfs::create_symlink(root / "real-render", res / "kestrune-render");
  EXPECT_EQ(find_tool("kestrune-render", res, std::nullopt), (res / "kestrune-render").string());
  // Neither a link to nothing nor a link to a folder leads to a regular file, so the bare name is
  // left.
  stdfs::create_symlink(root / "nowhere", res / "ffplay");
  stdfs::create_directory_symlink(root, res / "resources" / "ffplay");
  EXPECT_EQ(find_tool("ffplay", res, std::nullopt), "ffplay");
}

TEST(ToolPathTest, PathBytesThatAreNotUtf8BecomeReplacementCharacters) {
  const auto root = testing::test_dir();
  // The byte FF never occurs in UTF-8. The answer carries U+FFFD, the bytes EF BF BD, in its
  // place, while the folder on disk keeps the raw byte.
  const auto res = root / "caf\xff";
  touch(res / "ffmpeg");
  EXPECT_EQ(find_tool("ffmpeg", res, std::nullopt), root.string() + "/caf\xEF\xBF\xBD/ffmpeg");
}

TEST(ToolPathTest, AskingBeforeTheStartUpRegisteredTheFolderIsFatal) {
  // The threadsafe style starts the test program anew for the dying part, so a folder registered
  // by another test in this process cannot hide the failure.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(tool_path("ffmpeg"), std::string(kToolPathUnregistered));
}

TEST(ToolPathTest, WithNoCopyAnywhereTheBareNameIsTheAnswer) {
  const auto root = testing::test_dir();
  register_resource_dir(root);
  // Nothing named ffplay lies here or beside this test program.
  EXPECT_EQ(tool_path("ffplay"), "ffplay");
  // The file appears after the first question and is found by the second, so an earlier miss is
  // not remembered.
  touch(root / "resources" / "ffplay");
  EXPECT_EQ(tool_path("ffplay"), (root / "resources" / "ffplay").string());
  // Registering no folder still counts as registered: the answer is the bare name, not the fatal
  // exit.
  register_resource_dir(std::nullopt);
  EXPECT_EQ(tool_path("ffplay"), "ffplay");
}

}  // namespace
}  // namespace kestrune::app::process
