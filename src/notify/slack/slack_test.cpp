/*
 * Checks the URL rules, the attachment built from a full and from a bare notice, and how Deliver
 * turns the answers of a fake server into results. Errors are compared as whole texts, so anything
 * extra in them would fail.
 */
#include "notify/slack/slack.h"

#include <gtest/gtest.h>

#include "notify/wire/fake_server_test_util.h"

namespace deck::notify::slack {
namespace {

Event Ev() {
  Event e;
  e.Kind = "session_done";
  e.Severity = "success";
  e.Title = "T";
  e.Body = "B";
  // Characters with a meaning in markup, to show that the footer passes them on unchanged.
  e.Project = "my_proj*[x]";
  e.Tool = "codex";
  e.time = Time::FromUnix(1700000123);
  return e;
}

TEST(SlackTest, Validate) {
  EXPECT_EQ(Config{" "}.Validate().error().message(), "Slack Webhook URL 必填");
  EXPECT_EQ(Config{"http://hooks"}.Validate().error().message(), "Slack Webhook URL 必须是 https://");
  EXPECT_EQ(Config{" https://hooks"}.Validate().error().message(), "Slack Webhook URL 必须是 https://");
  // Nothing after the scheme is required.
  EXPECT_TRUE(Config{"https://"}.Validate().has_value());
}

TEST(SlackTest, Attachment) {
  auto p = buildPayload(Ev());
  ASSERT_EQ(p.size(), 1u);
  auto a = p["attachments"][0];
  EXPECT_EQ(a["color"], "good");
  EXPECT_EQ(a["title"], "T");
  EXPECT_EQ(a["text"], "B");
  EXPECT_EQ(a["footer"], "📂 my_proj*[x]  ·  🔧 codex  ·  session_done");
  EXPECT_EQ(a["ts"], 1700000123);
  // No project, tool, kind or time: the footer is a single empty part without a separator, and the
  // timestamp falls back to now, hence the tolerance of 5 seconds below.
  Event bare;
  bare.Severity = "info";
  a = buildPayload(bare)["attachments"][0];
  EXPECT_EQ(a["footer"], "");
  EXPECT_EQ(a["color"], "#2563eb");
  EXPECT_NEAR(a["ts"].get<double>(), static_cast<double>(Now().Unix()), 5);
  EXPECT_EQ(attachmentColor("error"), "danger");
  EXPECT_EQ(attachmentColor("warning"), "warning");
}

TEST(SlackTest, DeliverAnswers) {
  wire::FakeServer hook;
  // The status alone decides; a body that reads like an error does not turn a 200 into a failure.
  hook.replyWith(200, "invalid_payload?");
  auto t = New(Config{hook.base() + "services/T0/B0/XYZ"});
  EXPECT_TRUE(t->Deliver(Context(), Ev()).has_value());
  for (int status : {400, 404}) {
    hook.replyWith(status, "no");
    EXPECT_EQ(t->Deliver(Context(), Ev()).error().message(), "slack webhook returned HTTP " + std::to_string(status));
  }
  // Held while the recorded requests are read.
  std::lock_guard lock(hook.mu);
  EXPECT_EQ(hook.paths[0], "/services/T0/B0/XYZ");
  EXPECT_EQ(hook.bodies[0]["attachments"][0]["title"], "T");
}

TEST(SlackTest, FailuresNeverQuoteTheAddress) {
  // Nothing listens at this base, so the request fails before any HTTP status exists; the exact
  // text shows that the URL is not part of it.
  auto r = New(Config{wire::FakeServer::closedBase() + "services/XYZ"})->Deliver(Context(), Ev());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "slack http: connection refused");
  EXPECT_EQ(New(Config{""})->Deliver(Context(), Ev()).error().message(), "slack transport not configured");
}

}  // namespace
}  // namespace deck::notify::slack
