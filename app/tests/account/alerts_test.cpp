#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "app/account/alerts.hpp"
#include "commands_support.hpp"

namespace kestrune::app::account::testing {
namespace {

namespace json = core::json;
using alerts::Alerts;
using alerts::WallTime;
using namespace std::chrono_literals;

// A parse error is reported with the text and a default value comes back, so the remaining cases
// still run. EXPECT is needed here because the ASSERT macros only work in functions that return
// void.
json::Value alrt_json(std::string_view text) {
  auto v = json::Value::parse(text);
  EXPECT_TRUE(v.ok()) << text;
  return v.ok() ? std::move(v).value() : json::Value();
}

// Unreadable text fails the test and yields the clock's epoch, so the caller goes on with a
// defined time.
WallTime alrt_at(std::string_view text) {
  auto t = core::text::parse_rfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(WallTime{});
}

// Three hours east of UTC, spelled so that no zone database is needed; the
// process's zone comes back at the end.
class AlertLocalZone {
 public:
  // The old value is copied into a string before setenv, because the pointer from getenv may no
  // longer hold once the variable changes. tzset makes the C library take up the new zone at once.
  explicit AlertLocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  // An empty old_ means the variable was not set at all, so it is removed again instead of being
  // set to some text. Without the restore, later tests in this process would format times in this
  // zone.
  ~AlertLocalZone() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

TEST(AlertTexts, DescribeEachKindAndItsFallbacks) {
  // In a POSIX zone string the offset is what must be added to local time to reach UTC, so the
  // minus sign puts the zone east: 06:05 UTC reads as 09:05 here.
  const AlertLocalZone zone("XST-03");
  const WallTime now = alrt_at("2026-03-05T10:00:00Z");  // 13:00 local
  struct Case {
    std::string_view alert;
    std::optional<std::pair<std::string, std::string>> want;
  };
  // A "since" on the local day of now shows only the time; an earlier day adds the date. For
  // "online", 07:00 to 10:00 gives 3 hours, and a start on the following day gives a negative span
  // that reads as 1 minute. Missing or wrongly typed fields fall back to "A device", empty text or
  // zero bytes, and 2.5e12 counts as wrongly typed because it is not an integer. A kind that is
  // absent, not a string or unknown gives no text at all, and "Offline" shows that case matters.
  const Case cases[] = {
      {R"({"kind":"offline","detail":{"name":"Den","since":"2026-03-05T06:05:00Z"}})",
       std::pair{"Den is offline", "It is offline since 09:05."}},
      // Late on the 4th in UTC is already the 5th here: today.
      {R"({"kind":"offline","detail":{"name":"Den","since":"2026-03-04T22:30:00Z"}})",
       std::pair{"Den is offline", "It is offline since 01:30."}},
      {R"({"kind":"offline","detail":{"name":"Den","since":"2026-03-04T06:05:00Z"}})",
       std::pair{"Den is offline", "It is offline since Mar 4, 09:05."}},
      {R"({"kind":"offline"})", std::pair{"A device is offline", "It is offline since ."}},
      {R"({"kind":"offline","detail":{"name":7,"since":"yesterday"}})",
       std::pair{"A device is offline", "It is offline since ."}},
      {R"({"kind":"online","detail":{"name":"Den","offline_since":"2026-03-05T07:00:00Z"}})",
       std::pair{"Den is back online", "It was offline for 3 hours."}},
      {R"({"kind":"online","detail":{"name":"Den"}})", std::pair{"Den is back online", ""}},
      {R"({"kind":"online","detail":{"name":"Den","offline_since":"2026-03-06T07:00:00Z"}})",
       std::pair{"Den is back online", "It was offline for 1 minute."}},
      {R"({"kind":"disk_low","detail":{"name":"Den","mount":"/home","free_bytes":7500000000,"total_bytes":250000000000}})",
       std::pair{"Den: the disk is almost full", "/home has 7.5 GB free of 250 GB."}},
      {R"({"kind":"disk_low","detail":{"free_bytes":-5,"total_bytes":2.5e12}})",
       std::pair{"A device: the disk is almost full", " has 0.0 GB free of 0.0 GB."}},
      {R"({"kind":"disk_low","detail":{"mount":3,"free_bytes":"7500000000","total_bytes":1800000000000}})",
       std::pair{"A device: the disk is almost full", " has 0.0 GB free of 1.8 TB."}},
      {R"({"kind":"Offline","detail":{"name":"Den"}})", std::nullopt},
      {R"({"kind":"reboot"})", std::nullopt},
      {R"({"detail":{"name":"Den"}})", std::nullopt},
      {R"({"kind":1})", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(alerts::describe(alrt_json(c.alert), now), c.want) << c.alert;
}

TEST(AlertTexts, DurationsTruncateAndSizesPickTheirRangeBeforeRounding) {
  // Spans are cut, not rounded: 119 s is 1 minute, and 7199.999 s is still 1 hour. Zero and
  // negative spans come out as 1 minute whatever their size; -90000 s would be a day if only its
  // magnitude counted.
  const std::pair<std::chrono::nanoseconds, std::string_view> spans[] = {
      {0s, "1 minute"},       {119s, "1 minute"},     {120s, "2 minutes"},      {3599s, "59 minutes"},
      {3600s, "1 hour"},      {86399s, "23 hours"},   {86400s, "1 day"},        {172800s, "2 days"},
      {-1s, "1 minute"},      {-90000s, "1 minute"},  {7199s + 999ms, "1 hour"}, {-1ns, "1 minute"},
  };
  for (const auto& [span, want] : spans) EXPECT_EQ(alerts::format_duration(span), want) << span.count();

  // The unit and the number of decimals are chosen from the raw byte count, and rounding comes
  // after. So 9960000000 keeps its one decimal and becomes 10.0 GB, and 999600000000 stays in GB
  // as 1000 instead of turning into 1.0 TB. Integers above the signed 64-bit range still count, as
  // the largest unsigned value shows, while negative, fractional and non-numeric values read as
  // zero.
  const std::pair<std::string_view, std::string_view> sizes[] = {
      {"0", "0.0 GB"},
      {"9960000000", "10.0 GB"},
      {"9940000000", "9.9 GB"},
      {"250400000000", "250 GB"},
      {"999600000000", "1000 GB"},
      {"1000000000000", "1.0 TB"},
      {"-1", "0.0 GB"},
      {"1.5", "0.0 GB"},
      {"\"100\"", "0.0 GB"},
      {"null", "0.0 GB"},
      {"18446744073709551615", "18446744.1 TB"},
  };
  for (const auto& [bytes, want] : sizes) {
    const json::Value v = alrt_json(bytes);
    EXPECT_EQ(alerts::size_text(&v), want) << bytes;
  }
  // A key that is absent arrives as a null pointer and must read as zero too.
  EXPECT_EQ(alerts::size_text(nullptr), "0.0 GB");
}

TEST(AlertMarker, OnlySignedSixtyFourBitIntegersCount) {
  struct Case {
    std::string_view list;
    std::optional<std::int64_t> want;
  };
  // An unusable id is skipped without spoiling the rest of the list, so "99" and 99.5 leave 4 as
  // the highest. 2.0 is refused although it is whole, and 9223372036854775808 is one past the
  // signed maximum. The pair -3 and -8 shows that the search does not start from 0, and a list
  // without a usable id gives none.
  const Case cases[] = {
      {R"([{"id":5},{"id":9},{"id":7}])", 9},
      {R"([{"id":2.5}])", std::nullopt},
      {R"([{"id":2.0}])", std::nullopt},
      {R"([{"id":"7"}])", std::nullopt},
      {R"([{"id":9223372036854775808}])", std::nullopt},
      {R"([{"id":9223372036854775807}])", INT64_MAX},
      {R"([{"id":-3},{"id":-8}])", -3},
      {R"([{"id":"99"},{"id":4},{"id":99.5},{}])", 4},
      {R"([])", std::nullopt},
  };
  for (const auto& c : cases) {
    const json::Value list = alrt_json(c.list);
    EXPECT_EQ(alerts::highest_id(*list.if_array()), c.want) << c.list;
  }
}

TEST(AlertFilter, DropsOwnDeviceOldAndUndatedKeepsTheFuture) {
  const WallTime now = alrt_at("2026-03-05T10:00:00Z");
  // The window is 24 hours with its far end excluded: created at 10:00:01 the day before is kept,
  // at 10:00:00 it is dropped. Times in the future pass, while absent, non-string or unreadable
  // ones do not. The device id is compared exactly, so "ME" is another device than "me", and an
  // absent or numeric device id also counts as another. Id 10 is 00:00 UTC once its offset is
  // applied, ten hours before now.
  const json::Value list = alrt_json(R"([
    {"id":1,"device_id":"me","created_at":"2026-03-05T09:00:00Z"},
    {"id":2,"device_id":"ME","created_at":"2026-03-05T09:00:00Z"},
    {"id":3,"device_id":"other","created_at":"2026-03-04T10:00:01Z"},
    {"id":4,"device_id":"other","created_at":"2026-03-04T10:00:00Z"},
    {"id":5,"device_id":"other","created_at":"2026-03-06T10:00:00Z"},
    {"id":6,"device_id":"other"},
    {"id":7,"device_id":"other","created_at":12},
    {"id":8,"device_id":"other","created_at":"March 5"},
    {"id":9,"device_id":7,"created_at":"2026-03-05T09:00:00Z"},
    {"id":10,"created_at":"2026-03-05T09:00:00+09:00"}
  ])");
  // Expects an integer id in each entry, since both the lookup and the conversion are dereferenced
  // unchecked.
  const auto ids = [](const Alerts& kept) {
    std::vector<std::int64_t> out;
    for (const auto& a : kept) out.push_back(*a.find("id")->as_i64());
    return out;
  };
  EXPECT_EQ(ids(alerts::recent_from_others(*list.if_array(), std::string("me"), now)),
            (std::vector<std::int64_t>{2, 3, 5, 9, 10}));
  // With no device id of its own to compare, nothing can be recognised as its own, so id 1 stays
  // in as well.
  EXPECT_EQ(ids(alerts::recent_from_others(*list.if_array(), std::nullopt, now)),
            (std::vector<std::int64_t>{1, 2, 3, 5, 9, 10}));
}

// The alerts against the stand-in: account.json on disk, events and
// notifications recorded, the wall clock fixed.
class AlertsFlow : public CommandsFixture {
 protected:
  // Replaces the clock and the notification service with recorders before the dispatcher starts.
  // Both lambdas hold the fixture's pointer and read its fields at the time of each call.
  void SetUp() override {
    CommandsFixture::SetUp();
    auto out = std::make_shared<alerts::AlertOutput>();
    // now_ is read on every call, so a test can move the wall clock simply by assigning it.
    out->now = [this] { return now_; };
    // The notification is recorded before the failure is decided, so shown() also contains the
    // ones that were answered with an error.
    out->notify = [this](const std::string& title, const std::string& body) -> Result<void, std::string> {
      std::scoped_lock lock(shown_mu_);
      shown_.emplace_back(title, body);
      if (fail_notify_ == title) return kestrune::err(std::string("the service is gone"));
      return {};
    };
    states_.manage(out);
    start_dispatcher([&](commands::Registry& r) { register_alert_commands(r, app_); });
  }

  // Returns a copy made under the lock, so the comparison in a test does not race with notify.
  std::vector<std::pair<std::string, std::string>> shown() {
    std::scoped_lock lock(shown_mu_);
    return shown_;
  }
  std::vector<json::Value> alert_events() {
    std::vector<json::Value> out;
    for (auto& e : events())
      if (e.name == alerts::kAlertEvent) out.push_back(e.payload);
    return out;
  }
  std::optional<std::int64_t> marker() {
    return account().with([](Account::Fields& f) { return f.file.alert_seen; });
  }
  void set_marker(std::optional<std::int64_t> m) {
    account().with([&](Account::Fields& f) { f.file.alert_seen = m; });
  }
  // Reads the marker back from the file's text, to show that it was saved and not merely changed
  // in memory. An unparsable file, an absent key and a non-integer value all give none, so none
  // alone does not tell which it was.
  std::optional<std::int64_t> stored_marker() {
    auto v = json::Value::parse(file_text());
    if (!v.ok()) return std::nullopt;
    const json::Value* m = v.value().find("alert_seen");
    return m ? m->as_i64() : std::nullopt;
  }
  // A newer answer for the path takes over from the older one, which the loops below rely on. The
  // script is read line by line, so the body must not contain a line break.
  void answer_alerts(unsigned status, const std::string& body) {
    script("answer GET /v1/alerts 0 " + std::to_string(status) + " json " + body);
  }
  // The name carries the id, so a notification's title tells which alert caused it. The detail has
  // no "since", hence the body "It is offline since ." in the expectations, and "extra" is there
  // to prove that unknown keys are passed on. Doubled braces are how fmt writes a literal brace.
  std::string alert(int id, std::string_view device, std::string_view created, std::string_view kind = "offline") {
    return fmt::format(R"({{"id":{},"kind":"{}","device_id":"{}","created_at":"{}","detail":{{"name":"D{}"}},"extra":[1]}})",
                       id, kind, device, created, id);
  }
  // A value that is not an array gives an empty list and a non-integer id gives -1, so a wrong
  // payload shows up as a failed comparison. The id key itself must be present.
  static std::vector<std::int64_t> ids_of(const json::Value& list) {
    std::vector<std::int64_t> out;
    if (list.is_array())
      for (const auto& a : *list.if_array()) out.push_back(a.find("id")->as_i64().value_or(-1));
    return out;
  }

  WallTime now_ = alrt_at("2026-03-05T10:00:00Z");
  // Guards shown_, which notify fills and shown() copies.
  std::mutex shown_mu_;
  std::vector<std::pair<std::string, std::string>> shown_;
  // The title whose notification is answered with an error; it must match the whole title.
  std::string fail_notify_;
};

TEST_F(AlertsFlow, FirstFetchOnlySetsTheMarkerToTheHighestValidId) {
  signed_in("first@x.test");
  struct Case {
    std::string list;
    std::int64_t want;
  };
  // The highest id counts, not the first or last: 5, 9, 7 gives 9. Lists without a usable id still
  // set the marker, to 0, which is different from having no marker.
  const Case cases[] = {
      {"[" + alert(5, "o", "2026-03-05T09:00:00Z") + "," + alert(9, "o", "2026-03-05T09:00:00Z") + "," +
           alert(7, "o", "2026-03-05T09:00:00Z") + "]",
       9},
      {R"([{"id":"12"},{"id":12.5}])", 0},
      {"[]", 0},
  };
  for (const auto& c : cases) {
    // Clearing the marker makes each round a first fetch again; otherwise the second round would
    // ask for alerts after 9.
    set_marker(std::nullopt);
    answer_alerts(200, R"({"alerts":)" + c.list + "}");
    run_void(alerts::fetch_missed(app_));
    EXPECT_EQ(marker(), c.want) << c.list;
    EXPECT_EQ(stored_marker(), c.want) << c.list;
  }
  // A malformed answer is an empty list.
  set_marker(std::nullopt);
  answer_alerts(200, R"({"alerts":{"id":4}})");
  run_void(alerts::fetch_missed(app_));
  EXPECT_EQ(marker(), 0);

  const auto asked = requests_to("/v1/alerts");
  // Three cases and the malformed answer make four requests, each with after=0 because no marker
  // was set when it was sent.
  ASSERT_EQ(asked.size(), 4u);
  for (const auto& r : asked) EXPECT_EQ(r.target, "/v1/alerts?after=0&limit=20");
  EXPECT_TRUE(alert_events().empty());
  EXPECT_TRUE(shown().empty());
}

TEST_F(AlertsFlow, MissedAlertsAreShownOldestFirstWithoutOwnOrStaleOnes) {
  signed_in("missed@x.test");
  account().with([](Account::Fields& f) { f.file.device_id = "my-device"; });
  set_marker(9);
  // Of the four, 14 is this device's own and 13 is 25 hours old, so 12 and 10 remain and are put
  // in ascending order. The marker still goes to 14, the highest id in the whole answer, or the
  // filtered alerts would be fetched again each time. Id 10 has a kind without a text, so it is in
  // the event but raises no notification.
  answer_alerts(200, R"({"alerts":[)" + alert(14, "my-device", "2026-03-05T09:59:00Z") + "," +
                         alert(13, "other", "2026-03-04T09:00:00Z") + "," + alert(12, "other", "2026-03-05T09:00:00Z") +
                         "," + alert(10, "other", "2026-03-05T08:00:00Z", "reboot") + "]}");
  run_void(alerts::fetch_missed(app_));
  EXPECT_EQ(requests_to("/v1/alerts").at(0).target, "/v1/alerts?after=9&limit=20");
  EXPECT_EQ(marker(), 14);
  EXPECT_EQ(stored_marker(), 14);
  const auto evs = alert_events();
  // The whole batch travels in one event, not one event per alert.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(ids_of(evs[0]), (std::vector<std::int64_t>{10, 12}));
  // Handed on unchanged, keys of the server's own included.
  EXPECT_EQ(evs[0].if_array()->at(1).to_text(), alrt_json(alert(12, "other", "2026-03-05T09:00:00Z")).to_text());
  EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::string>>{{"D12 is offline", "It is offline since ."}}));

  // Only stale and own alerts: the marker moves, nothing goes out.
  clear_records();
  answer_alerts(200, R"({"alerts":[)" + alert(16, "other", "2026-03-04T09:00:00Z") + "," +
                         alert(15, "my-device", "2026-03-05T09:00:00Z") + "]}");
  run_void(alerts::fetch_missed(app_));
  EXPECT_EQ(marker(), 16);
  EXPECT_TRUE(alert_events().empty());

  // A list whose ids are all below the marker: it stays.
  answer_alerts(200, R"({"alerts":[)" + alert(3, "other", "2026-03-05T09:00:00Z") + "]}");
  run_void(alerts::fetch_missed(app_));
  EXPECT_EQ(marker(), 16);
  // Id 3 is still sent out: the marker decides what is asked of the server and does not filter
  // what comes back.
  EXPECT_EQ(alert_events().size(), 1u);
}

TEST_F(AlertsFlow, MissedAlertsFromTheStandinsOwnList) {
  signed_in("standin@x.test");
  account().with([](Account::Fields& f) { f.file.device_id = "my-device"; });
  now_ = std::chrono::system_clock::now();
  script(
      "alert standin@x.test 12 offline other 60 {\"name\":\"Den\"}\n"
      "alert standin@x.test 10 disk_low other 120 {\"name\":\"Den\",\"mount\":\"/home\",\"free_bytes\":7500000000,"
      "\"total_bytes\":250000000000}\n"
      "alert standin@x.test 13 offline my-device 30\n"
      "alert standin@x.test 11 online other 90000\n"
      "alert standin@x.test 8 offline other 10\n"
      "alert someone@x.test 20 offline other 10\n");
  // With the marker at 9 the server leaves out id 8, and id 20 belongs to another account. Id 11
  // is 90000 s old, more than the 86400 s of a day, and 13 is this device's own. That leaves 10
  // and 12 to show, with the marker at 13.
  set_marker(9);
  run_void(alerts::fetch_missed(app_));
  EXPECT_EQ(marker(), 13);
  const auto evs = alert_events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(ids_of(evs[0]), (std::vector<std::int64_t>{10, 12}));
  EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::string>>{
                         {"Den: the disk is almost full", "/home has 7.5 GB free of 250 GB."},
                         {"Den is offline", "It is offline since ."}}));
  // The page's list: this account's alerts, newest first.
  const auto listed = call("account_alerts", "{}");
  ASSERT_TRUE(listed.ok);
  // The command's list is neither filtered nor tied to the marker: the own alert 13, the stale 11
  // and the already seen 8 are all in it.
  EXPECT_EQ(ids_of(listed.value), (std::vector<std::int64_t>{13, 12, 11, 10, 8}));
}

TEST_F(AlertsFlow, FailedFetchesKeepTheMarkerAndOnlyNon404sAreLogged) {
  signed_in("fail@x.test");
  set_marker(9);
  // A 404 is passed over without a log line, while the 500 further down leaves exactly one. The
  // second count is a running total, so it also confirms that the first fetch added nothing.
  answer_alerts(404, R"({"error":"not found"})");
  run_void(alerts::fetch_missed(app_));
  EXPECT_EQ(cap_.count(core::log::Level::Info, alerts::kTarget, alerts::kCannotReadMissedLog), 0u);
  answer_alerts(500, R"({"error":"boom"})");
  run_void(alerts::fetch_missed(app_));
  EXPECT_EQ(cap_.count(core::log::Level::Info, alerts::kTarget, alerts::kCannotReadMissedLog), 1u);
  EXPECT_EQ(marker(), 9);
  // The 500 answer is still in force. A failure must leave an unset marker unset, not turn it into
  // 0, so that the next successful fetch still counts as the first.
  set_marker(std::nullopt);
  run_void(alerts::fetch_missed(app_));
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_TRUE(alert_events().empty());
}

TEST_F(AlertsFlow, LiveAlertsRaiseButNeverLowerTheMarkerAndAreAlwaysShown) {
  set_marker(20);
  struct Case {
    std::string frame;
    std::int64_t marker_after;
  };
  // Only an integer id above the current marker moves it: 5 is lower, 2.5 is no integer and the
  // third alert has no id, so 20 stays until 30 arrives. The alert dated 1999 shows that the
  // 24-hour window applies to fetched lists and not to live frames.
  const Case cases[] = {
      {R"({"type":"alert","alert":{"id":5,"kind":"offline"}})", 20},
      {R"({"type":"alert","alert":{"id":2.5,"kind":"offline"}})", 20},
      {R"({"type":"alert","alert":{"kind":"offline"}})", 20},
      {R"({"type":"alert","alert":{"id":30,"kind":"offline","created_at":"1999-01-01T00:00:00Z"}})", 30},
  };
  for (const auto& c : cases) {
    alerts::on_alert_frame(app_, alrt_json(c.frame));
    EXPECT_EQ(marker(), c.marker_after) << c.frame;
  }
  EXPECT_EQ(stored_marker(), 30);
  // Four frames make four events and four notifications, including those that left the marker
  // alone.
  EXPECT_EQ(alert_events().size(), 4u);
  EXPECT_EQ(shown().size(), 4u);
  // A frame without an alert in it is ignored, so the total does not move.
  alerts::on_alert_frame(app_, alrt_json(R"({"type":"alert"})"));
  EXPECT_EQ(alert_events().size(), 4u);
}

TEST_F(AlertsFlow, NotificationsCountOnlyDescribedAlertsAndGroupFromFour) {
  // Ids and names count up over every entry, including kinds that have no text, so a gap in the
  // shown names reveals which entries were skipped.
  const auto list_of = [](std::vector<std::string_view> kinds) {
    Alerts out;
    int id = 1;
    for (auto k : kinds) out.push_back(alrt_json(fmt::format(R"({{"id":{},"kind":"{}","detail":{{"name":"N{}"}}}})", id, k, id))), ++id;
    return out;
  };
  // Five alerts but only three with a text: that is below four, so each gets its own notification.
  // The event carries all five, as the page may handle kinds that have no text here.
  alerts::show(app_, list_of({"offline", "x", "online", "y", "disk_low"}));
  EXPECT_EQ(ids_of(alert_events().back()), (std::vector<std::int64_t>{1, 2, 3, 4, 5}));
  auto s = shown();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].first, "N1 is offline");
  EXPECT_EQ(s[1].first, "N3 is back online");
  EXPECT_EQ(s[2].first, "N5: the disk is almost full");

  shown_.clear();
  // Now four of the five have a text, which is enough to fold them into one notification. Its
  // title counts those four, and its body lists their titles, one per line, without their details.
  alerts::show(app_, list_of({"offline", "x", "online", "offline", "disk_low"}));
  EXPECT_EQ(shown(), (std::vector<std::pair<std::string, std::string>>{
                         {"4 alerts from your devices",
                          "N1 is offline\nN3 is back online\nN4 is offline\nN5: the disk is almost full"}}));

  // One failed notification is logged; the others still go out.
  shown_.clear();
  fail_notify_ = "N1 is offline";
  alerts::show(app_, list_of({"offline", "online"}));
  // Both appear because the recorder stores a notification before failing it; the second entry
  // proves that the loop went on after the error.
  EXPECT_EQ(shown().size(), 2u);
  EXPECT_EQ(cap_.count(core::log::Level::Info, alerts::kTarget, alerts::kCannotNotifyLog), 1u);
  EXPECT_NE(cap_.dump().find("the service is gone"), std::string::npos);

  shown_.clear();
  // The setting silences notifications only. The event still goes out, which is why the count is
  // compared with the one taken just before.
  states_.get<state::AppState>().settings->with([](core::config::Config& c) { c.alert_notifications = false; });
  const std::size_t before = alert_events().size();
  alerts::show(app_, list_of({"offline"}));
  EXPECT_EQ(alert_events().size(), before + 1);
  EXPECT_TRUE(shown().empty());
}

TEST_F(AlertsFlow, TheAlertCommands) {
  signed_in("cmd@x.test");
  // 36 characters of hex digits in both cases and a single dash. Its groups are not those of a
  // usual UUID, so its acceptance shows that the check looks at length and characters and not at
  // where the dashes stand.
  const std::string good = "0123456789abcdefABCDEF-0123456789abc";
  ASSERT_EQ(good.size(), 36u);
  struct Case {
    std::string args;
    bool sent;
    std::string body;  // of the PATCH when sent
  };
  // The refused ids have 35 characters, 37 characters, and 36 with a "g" that is no hex digit. In
  // the accepted calls a null or absent switch is left out of the body, while false is sent as
  // false. With neither switch given, an empty object is still sent.
  const Case cases[] = {
      {R"({"id":")" + good.substr(1) + R"(","offline":true})", false, ""},
      {R"({"id":")" + good.substr(1) + R"(gg","offline":true})", false, ""},
      {R"({"id":")" + good.substr(0, 35) + R"(g","offline":true})", false, ""},
      {R"({"id":")" + good + R"(","offline":true})", true, R"({"alert_offline":true})"},
      {R"({"id":")" + good + R"(","disk":false,"offline":null})", true, R"({"alert_disk":false})"},
      {R"({"id":")" + good + R"(","offline":false,"disk":true})", true, R"({"alert_offline":false,"alert_disk":true})"},
      {R"({"id":")" + good + R"("})", true, "{}"},
  };
  script("answer PATCH /v1/devices/* 0 200 json {\"device\":{\"id\":\"x\",\"alert_disk\":true}}");
  for (const auto& c : cases) {
    // The request count before the call shows whether a bad id was refused locally, without the
    // server being asked.
    const std::size_t before = standin_->requests().size();
    const auto a = call("account_device_alerts", c.args);
    const auto after = standin_->requests();
    if (!c.sent) {
      EXPECT_FALSE(a.ok) << c.args;
      EXPECT_EQ(text_of(a.value, "detail"), "Unknown device.") << c.args;
      EXPECT_EQ(after.size(), before) << c.args;
      continue;
    }
    ASSERT_TRUE(a.ok) << c.args << " " << a.value.to_text();
    // The command unwraps the answer and returns only what is under "device".
    EXPECT_EQ(a.value.to_text(), R"({"id":"x","alert_disk":true})");
    ASSERT_EQ(after.size(), before + 1);
    EXPECT_EQ(after.back().method, "PATCH");
    EXPECT_EQ(after.back().target, "/v1/devices/" + good);
    EXPECT_EQ(body_of(after.back()).to_text(), alrt_json(c.body).to_text()) << c.args;
  }
  script("answer PATCH /v1/devices/* 0 200 json {}");
  // An answer without "device" is a success with null, not an error.
  EXPECT_TRUE(call("account_device_alerts", R"({"id":")" + good + R"("})").value.is_null());

  // The list is returned as the server wrote it, unknown keys included. An answer without "alerts"
  // gives null, and a 404 counts as an empty list instead of an error.
  const std::pair<std::string, std::string> lists[] = {
      {R"(200 json {"alerts":[{"id":3,"zz":1}]})", R"([{"id":3,"zz":1}])"},
      {R"(200 json {"other":1})", "null"},
      {R"(404 json {"error":"none"})", "[]"},
  };
  for (const auto& [answer, want] : lists) {
    script("answer GET /v1/alerts 0 " + answer);
    const auto a = call("account_alerts", "{}");
    EXPECT_TRUE(a.ok) << answer;
    EXPECT_EQ(a.value.to_text(), want) << answer;
    // No "after" is sent: the page asks for the newest alerts whatever the marker says.
    EXPECT_EQ(requests_to("/v1/alerts").back().target, "/v1/alerts?limit=20");
  }
  script("answer GET /v1/alerts 0 500 json {\"error\":\"boom\"}");
  const auto failed = call("account_alerts", "{}");
  EXPECT_FALSE(failed.ok);
  // Statuses other than 404 do reach the caller as an error, with the number kept in "status".
  EXPECT_EQ(failed.value.find("status")->as_i64(), 500);
  // Neither command touched the marker or emitted.
  EXPECT_EQ(marker(), std::nullopt);
  EXPECT_TRUE(alert_events().empty());
  EXPECT_TRUE(shown().empty());
}

TEST_F(AlertsFlow, SignedOutCommandsAnswerTheSignedOutError) {
  // Nothing has called signed_in in this test, so the command runs without an account.
  const auto a = call("account_alerts", "{}");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(text_of(a.value, "detail"), kSignedOutDetail);
}

}  // namespace
}  // namespace kestrune::app::account::testing
