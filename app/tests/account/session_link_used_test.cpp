// The report that a session link was used, against the account stand-in.

#include <gtest/gtest.h>

#include "app/session_links/store.hpp"
#include "device_identity_support.hpp"
#include "kestrune-core/log/capture.hpp"

namespace kestrune::app::account::testing {
namespace {

using LinkUsed = DeviceIdentityFixture;

TEST_F(LinkUsed, TheServerGetsAnEmptyPostWithTheToken) {
  session_links::set_server_call({});
  const std::string token = sign_up("links@x.test");
  use_session(token);
  const std::string id = "abcdefghijklmnopqrstuv";
  run_void(session_links::mark_used(app_, id));
  const auto seen = requests_to("/v1/links/" + id + "/used");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The body is an empty JSON object, not an empty text; the link is named by the path alone.
  EXPECT_EQ(body_of(seen[0]), core::json::Value::object());
  bool bearer = false;
  // Searches the value of each header for the token, whatever the header is called.
  for (const auto& h : seen[0].headers) bearer = bearer || h.value.find(token) != std::string::npos;
  EXPECT_TRUE(bearer) << "the account's token goes with it";
}

TEST_F(LinkUsed, AFailureIsLoggedAndNotRetried) {
  session_links::set_server_call({});
  use_session(sign_up("links2@x.test"));
  standin_->stop();
  // Capturing starts after the sign-up and the stop, so the logs hold what the report itself
  // writes.
  core::log::CaptureSink logs;
  run_void(session_links::mark_used(app_, "abcdefghijklmnopqrstuv"));
  EXPECT_TRUE(logs.contains(core::log::Level::Warn, session_links::kLogTarget, session_links::kNotMarkedLog));
  // One warning for the one call is the sign that no second attempt was made and failed.
  EXPECT_EQ(logs.count(core::log::Level::Warn, session_links::kLogTarget, session_links::kNotMarkedLog), 1u);
}

}  // namespace
}  // namespace kestrune::app::account::testing
