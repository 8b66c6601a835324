/*
 * Checks how passwords are saved per device id: how ids become keys, what reaches the disk, and
 * what happens when the password file or its key file is damaged, lost or blocked. The fixture
 * gives a test a temporary folder and a settable clock, and file() builds a PasswordFile over
 * both. Tests drive it through set, get, move and load, then compare the answers with the raw
 * bytes on disk. A stored entry is a password that opens, a sealed one that does not open, or a
 * removal marker, and many checks turn on keeping these three apart.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/peer_passwords/store.hpp"
#include "common/testing/short_dir.hpp"
#include "kestrune-core/log/capture.hpp"
#include "kestrune-core/log/once.hpp"

namespace kestrune::app::peer_passwords {
namespace {

namespace stdfs = std::filesystem;
using core::log::CaptureSink;
using core::log::Level;

// Inner white space goes only when what remains is nine digits. "123 456 789" becomes "123456789",
// but "1234 567890" has ten digits and "a b" has none, so those are only trimmed at the ends.
TEST(PeerPasswordKeys, WhiteSpaceAndDeviceIds) {
  const std::pair<const char*, const char*> cases[] = {
      {"123 456 789", "123456789"}, {"123456789", "123456789"}, {" 12345678\t9 ", "123456789"},
      {"  abc ", "abc"},           {"a b", "a b"},             {" my-pc.lan ", "my-pc.lan"},
      {"1234 567890", "1234 567890"}, {"12345678x", "12345678x"}, {"", ""},
      {" \t ", ""}};
  for (const auto& [id, key] : cases) EXPECT_EQ(store_key(id), key) << '"' << id << '"';
}

class PeerPasswords : public ::testing::Test {
 protected:
  stdfs::path dir() const { return home_.path() / "config"; }
  stdfs::path file_path() const { return dir() / "peer_passwords.json"; }
  // The clock callback reads now_ through the fixture on each call, so a test can move time under
  // a PasswordFile it already holds. That object must not outlive the fixture.
  PasswordFile file() const {
    return PasswordFile(file_path(), dir() / "local_seal.key", [this] { return now_->load(); });
  }
  // Gives the bytes on disk, not what load makes of them. A missing file reads as an empty string.
  std::string contents() const {
    std::ifstream in(file_path());
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The stream does not create folders, so the config folder has to exist first.
  void write_contents(const std::string& text) const {
    stdfs::create_directories(dir());
    std::ofstream(file_path()) << text;
  }

  kestrune::testing::ShortTempDir home_;
  // The start value 1000 is the `t` expected of entries saved before a test moves the clock.
  std::shared_ptr<std::atomic<std::uint64_t>> now_ = std::make_shared<std::atomic<std::uint64_t>>(1000);
};

TEST_F(PeerPasswords, SetGetRemoveAndIds) {
  auto f = file();
  ASSERT_TRUE(f.set("123 456 789", std::string("hunter22")).ok());
  // Saved under the spaced id and read under the plain one: both become the same key.
  EXPECT_EQ(f.get("123456789"), "hunter22");
  ASSERT_TRUE(f.set("  laptop ", std::string("pw")).ok());
  EXPECT_EQ(f.get("laptop"), "pw");
  ASSERT_TRUE(f.set("10.0.0.2", std::string("x")).ok());
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"10.0.0.2", "123456789", "laptop"}));

  // The same password again writes nothing and keeps `t`.
  const auto before = stdfs::last_write_time(file_path());
  const std::string text = contents();
  *now_ = 5000;
  ASSERT_TRUE(f.set("123456789", std::string("hunter22")).ok());
  EXPECT_EQ(contents(), text);
  // Equal text alone could also come from a rewrite with the same bytes; the unchanged write time
  // rules that out.
  EXPECT_EQ(stdfs::last_write_time(file_path()), before);
  EXPECT_EQ(f.load().at("123456789").t, 1000u);

  // Empty removes and leaves a marker; removing what was never saved adds one.
  ASSERT_TRUE(f.set("laptop", std::string()).ok());
  EXPECT_EQ(f.get("laptop"), std::nullopt);
  // A marker is an entry without a password that carries the time of removal, so get finds nothing
  // while load still shows it.
  EXPECT_EQ(f.load().at("laptop"), (SavedPassword{std::nullopt, 5000}));
  ASSERT_TRUE(f.set("never", std::nullopt).ok());
  EXPECT_EQ(f.load().at("never"), (SavedPassword{std::nullopt, 5000}));
  *now_ = 6000;
  ASSERT_TRUE(f.set("never", std::nullopt).ok());
  // Removing again at 6000 keeps the first removal time, as saving an equal password keeps its
  // `t`.
  EXPECT_EQ(f.load().at("never").t, 5000u);
  // Markers for laptop and never are still in the store, but ids lists only entries with a
  // password.
  EXPECT_EQ(f.ids(), (std::vector<std::string>{"10.0.0.2", "123456789"}));

  // White space alone trims to an empty key, which is refused.
  EXPECT_EQ(f.set("  ", std::string("x")).error(), "no device");
}

TEST_F(PeerPasswords, LengthCountsScalars) {
  auto f = file();
  std::string at_limit;
  // 256 repeats make 512 bytes, so a limit counted in bytes would refuse this password.
  for (int i = 0; i < 256; ++i) at_limit += "\xC3\xA9";  // two bytes, one scalar
  ASSERT_TRUE(f.set("host", at_limit).ok());
  EXPECT_EQ(f.get("host"), at_limit);
  EXPECT_EQ(f.set("host", at_limit + "e").error(), "The password is longer than 256 characters.");
  // The refused 257-character password left the saved one in place.
  EXPECT_EQ(f.get("host"), at_limit);
}

TEST_F(PeerPasswords, MoveRules) {
  auto f = file();
  EXPECT_EQ(f.move("nothing", "other").value(), false);
  // A move with nothing to move must not create the file.
  EXPECT_FALSE(stdfs::exists(file_path()));
  ASSERT_TRUE(f.set("123456789", std::string("pw")).ok());
  // Both ids become the key 123456789. Treating this as a real move would write the password and
  // then remove it under the same key.
  EXPECT_EQ(f.move("123 456 789", "123456789").value(), false);
  EXPECT_EQ(f.get("123456789"), "pw");
  EXPECT_EQ(f.move("123456789", "laptop").value(), true);
  EXPECT_EQ(f.get("laptop"), "pw");
  EXPECT_EQ(f.get("123456789"), std::nullopt);
  EXPECT_TRUE(f.load().contains("123456789"));  // a removal marker
}

TEST_F(PeerPasswords, TheFileIsPrivateAndHoldsNoClearPassword) {
  auto f = file();
  ASSERT_TRUE(f.set("laptop", std::string("correct horse")).ok());
  struct stat st{};
  // stat also reports the file type in st_mode; the 0777 mask leaves the permission bits, which
  // must be owner read and write only.
  ASSERT_EQ(::stat(file_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir() / "local_seal.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 32);
  const std::string text = contents();
  EXPECT_EQ(text.find("correct horse"), std::string::npos) << text;
  // rfind from position 0 is a prefix test: the text must begin with this entry, indented by two
  // spaces, with "p" as its first field.
  EXPECT_EQ(text.rfind("{\n  \"laptop\": {\n    \"p\": \"", 0), 0u) << text;
  EXPECT_NE(text.find("\"t\": 1000\n  }\n}"), std::string::npos) << text;
}

// The key file is lost: a fresh key is made, and the sealed passwords no
// longer open. They are no passwords (never sent to a host as one), they are
// not removal markers, and every later write keeps them byte for byte, so a
// key brought back opens them again.
TEST_F(PeerPasswords, ALostKeyLeavesTheSealedPasswordsUnreadAndUntouched) {
  // The warning about unopened passwords comes once per process, so an earlier test could have
  // used it up and spoiled the count below.
  core::log::forget_first_times();
  auto f = file();
  ASSERT_TRUE(f.set("laptop", std::string("correct horse")).ok());
  ASSERT_TRUE(f.set("123456789", std::string("battery staple")).ok());
  const stdfs::path key = dir() / "local_seal.key";
  const stdfs::path kept_key = home_.path() / "kept.key";
  stdfs::copy_file(key, kept_key);
  const std::string before = contents();
  // Cuts the sealed text out of the raw file. It relies on the exact indentation, skips the 6
  // characters of the "p" field's opening and stops at the next quote. An entry without a quoted
  // "p" gives an empty string, hence the check that laptop's is not empty.
  auto sealed_of = [&](const std::string& text, const std::string& id) {
    const auto at = text.find("\"" + id + "\": {\n    \"p\": \"");
    if (at == std::string::npos) return std::string();
    const auto start = text.find("\"p\": \"", at) + 6;
    return text.substr(start, text.find('"', start) - start);
  };
  const std::string laptop_sealed = sealed_of(before, "laptop");
  ASSERT_FALSE(laptop_sealed.empty()) << before;

  stdfs::remove(key);
  // Two gets, ids and load each meet entries that no longer open, yet one warning is expected from
  // all of them.
  CaptureSink cap;
  EXPECT_EQ(f.get("laptop"), std::nullopt);
  EXPECT_EQ(f.get("123456789"), std::nullopt);
  EXPECT_TRUE(f.ids().empty());
  const Store read = f.load();
  ASSERT_TRUE(read.contains("laptop"));
  // No readable password, but the sealed text is present; that is what tells this entry from a
  // removal marker.
  EXPECT_EQ(read.at("laptop").p, std::nullopt);
  EXPECT_EQ(read.at("laptop").sealed, laptop_sealed);
  EXPECT_EQ(cap.count(Level::Warn, kLogTarget, kUnopenedLog), 1u) << "one warning per process";

  // Another entry changes: the unread ones go back as they were.
  *now_ = 2000;
  // This write needs a key and the old one is gone, so a new key is made and desk is sealed under
  // it.
  ASSERT_TRUE(f.set("desk", std::string("new one")).ok());
  const std::string after = contents();
  EXPECT_EQ(sealed_of(after, "laptop"), laptop_sealed) << after;
  EXPECT_EQ(sealed_of(after, "123456789"), sealed_of(before, "123456789")) << after;
  EXPECT_EQ(f.get("desk"), "new one");
  // The write happened at 2000, but an entry it only carries along keeps its own time.
  EXPECT_EQ(f.load().at("laptop").t, 1000u);

  // A password typed for such a host replaces its entry.
  ASSERT_TRUE(f.set("123 456 789", std::string("typed")).ok());
  EXPECT_EQ(f.get("123456789"), "typed");
  // Once a typed password replaces the entry, the old sealed text is dropped, so the earlier key
  // could not bring that password back.
  EXPECT_FALSE(f.load().at("123456789").sealed.has_value());

  // The old key back: what it sealed opens again.
  stdfs::remove(key);
  // copy_file throws when the target exists, so the key made in the meantime has to be removed
  // first.
  stdfs::copy_file(kept_key, key);
  EXPECT_EQ(f.get("laptop"), "correct horse");
  // The roles are now swapped: desk is the entry that does not open.
  EXPECT_EQ(f.get("desk"), std::nullopt) << "sealed under the lost key's successor";
}

TEST_F(PeerPasswords, AnIdLongerThanAnyHostIdIsRefused) {
  auto f = file();
  const std::string at_limit(kMaxIdBytes, 'a');
  const struct {
    std::string id;
    bool ok;
  } cases[] = {
      {at_limit, true},
      {"  " + at_limit + "\t", true},  // surrounding white space is not the id's
      {at_limit + "b", false},
      {std::string(1 << 20, '9'), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id.size());
    auto set = f.set(c.id, std::string("pw"));
    if (c.ok) {
      EXPECT_TRUE(set.ok()) << set.error();
    } else {
      ASSERT_FALSE(set.ok());
      EXPECT_EQ(set.error(), kIdTooLongText);
      // Removal obeys the same length limit as saving, so an oversized id cannot enter the file as
      // a marker.
      EXPECT_EQ(f.set(c.id, std::nullopt).error(), kIdTooLongText) << "no marker either";
    }
  }
  // The padded id trims to the same key as the first row, so two accepted saves leave one entry.
  EXPECT_EQ(f.ids(), (std::vector<std::string>{at_limit}));
}

TEST_F(PeerPasswords, AClearPasswordIsReadAndProtectedAtTheNextWrite) {
  // Passwords in the clear, as plain strings with their own times, and a marker written as null.
  write_contents(R"({"laptop":{"p":"plain one","t":7},"gone":{"p":null,"t":8}})");
  auto f = file();
  EXPECT_EQ(f.get("laptop"), "plain one");
  EXPECT_EQ(f.load().at("gone"), (SavedPassword{std::nullopt, 8}));
  // Saving any entry writes the whole file, which is when laptop's clear text gets sealed. Its
  // time stays 7 although the clock stands at 1000.
  ASSERT_TRUE(f.set("other", std::string("x")).ok());
  EXPECT_EQ(contents().find("plain one"), std::string::npos);
  EXPECT_EQ(f.get("laptop"), "plain one");
  EXPECT_EQ(f.load().at("laptop").t, 7u);
}

TEST_F(PeerPasswords, ADamagedFileIsMovedAsideAndAnUnreadableOneLeftAlone) {
  write_contents("{not json");
  auto f = file();
  // Reading a damaged file gives an empty store and leaves the file where it is; it is moved aside
  // only when a write needs its place.
  EXPECT_TRUE(f.ids().empty());
  CaptureSink cap;
  ASSERT_TRUE(f.set("laptop", std::string("pw")).ok());
  EXPECT_TRUE(cap.contains(Level::Warn, kLogTarget, kMovedAsideLog));
  std::ifstream bad(file_path().string() + ".bad");
  std::string kept((std::istreambuf_iterator<char>(bad)), {});
  EXPECT_EQ(kept, "{not json");
  EXPECT_EQ(f.load().size(), 1u);

  // A second damaged file never replaces the first one moved aside.
  for (const char* damaged : {"[also not", "{\"x\": 3"}) {
    // Each save finds a damaged file and moves it to the next free name: .bad is taken, so these
    // two become .bad.1 and .bad.2.
    write_contents(damaged);
    ASSERT_TRUE(f.set("laptop", std::string("pw")).ok());
  }
  auto read = [](const stdfs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
  };
  EXPECT_EQ(read(file_path().string() + ".bad"), "{not json");
  EXPECT_EQ(read(file_path().string() + ".bad.1"), "[also not");
  EXPECT_EQ(read(file_path().string() + ".bad.2"), "{\"x\": 3");
  EXPECT_TRUE(cap.contains(Level::Warn, kLogTarget, kMovedAsideLog, {{"backup", file_path().string() + ".bad.2"}}));

  stdfs::remove(file_path());
  // A folder cannot be read as a file, which is a different case from damaged content: nothing is
  // moved aside and the save is refused.
  stdfs::create_directories(file_path());  // a folder in the file's place
  auto refused = f.set("laptop", std::string("pw2"));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().empty());
  EXPECT_TRUE(stdfs::is_directory(file_path()));
  EXPECT_TRUE(f.ids().empty());
}

TEST_F(PeerPasswords, WithoutItsKeyNothingIsWrittenOrHandedOut) {
  auto f = file();
  ASSERT_TRUE(f.set("laptop", std::string("pw")).ok());
  const std::string text = contents();
  stdfs::remove(dir() / "local_seal.key");
  // A folder under the key's name blocks both ways out: there is no key to read, and a new one
  // cannot be put there.
  stdfs::create_directories(dir() / "local_seal.key");  // cannot be read nor made
  EXPECT_EQ(f.get("laptop"), std::nullopt);
  auto refused = f.set("other", std::string("x"));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().rfind("cannot protect the saved passwords: ", 0), 0u) << refused.error();
  // The refusal comes before the password file is touched, so the entry sealed earlier is still
  // there.
  EXPECT_EQ(contents(), text);
}

TEST_F(PeerPasswords, SaveAfterRefusalAndDeleteLog) {
  auto f = file();
  CaptureSink cap;
  // This call returns no result, so success and failure are seen only in the log and through get.
  f.save_after_refusal("laptop", "new");
  EXPECT_TRUE(cap.contains(Level::Info, kLogTarget, kRefusedSavedLog));
  EXPECT_EQ(f.get("laptop"), "new");
  f.save_after_refusal("", "new");
  EXPECT_TRUE(cap.contains(Level::Warn, kLogTarget, kCannotSaveLog, {{"error", "no device"}}));
  f.delete_store();
  EXPECT_FALSE(stdfs::exists(file_path()));
  f.delete_store();  // nothing to delete: no record
  EXPECT_FALSE(cap.contains(Level::Warn, kLogTarget, kCannotDeleteLog));
}

}  // namespace
}  // namespace kestrune::app::peer_passwords
