/*
 * Pins down which stream payloads count as content and what a record gets from a request's content
 * times. The second test builds its times by hand from one fixed start, so each expected figure
 * can be worked out on paper.
 */
#include <gtest/gtest.h>

#include "gateway/speed.h"

namespace deck::gateway {
namespace {

// An empty reasoning_content outweighs a filled reasoning beside it, and JSON cut off before its
// end counts as no content.
TEST(Speed, DeltaHasContent) {
  struct Case {
    const char* payload;
    bool want;
  } cases[] = {
      {R"({"choices":[{"delta":{"role":"assistant"}}]})", false},
      {R"({"choices":[{"delta":{"content":""}}]})", false},
      {R"({"choices":[{"delta":{"content":"hi"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning_content":"think"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning":"think"}}]})", true},
      {R"({"choices":[{"delta":{"reasoning_content":"","reasoning":"x"}}]})", false},
      {R"({"choices":[{"delta":{"tool_calls":[{"index":0}]}}]})", true},
      {R"({"choices":[{"delta":{"tool_calls":[]}}]})", false},
      {R"({"choices":[{"delta":"text"}]})", false},
      {R"({"choices":[{"message":{"content":"hi"}}]})", false},
      {R"({"choices":[{"delta":{"content":"hi"})", false},
      {"[DONE]", false},
  };
  for (const auto& c : cases) EXPECT_EQ(deltaHasContent(c.payload), c.want) << c.payload;
}

TEST(Speed, ApplySpeed) {
  Time t0 = Time::FromUnix(1'700'000'000);
  auto ms = [](int n) { return std::chrono::milliseconds(n); };

  metering::Record buffered;
  buffered.TokensOut = 50;
  RequestMeta b;
  b.StartTime = t0;
  // With both times equal and Streamed unset, the rate runs over the whole request: 50 tokens /
  // 2.0 s = 25.0.
  b.FirstTokenAt = b.LastTokenAt = t0 + ms(1500);
  applySpeed(buffered, &b, t0 + ms(2000));
  EXPECT_EQ(buffered.TTFTMs, 1500);
  EXPECT_FALSE(buffered.Streaming);
  EXPECT_DOUBLE_EQ(buffered.OutputTPS, 25.0);

  // A stream whose only content event is its first: a first-token time, no rate.
  metering::Record one;
  one.TokensOut = 1;
  RequestMeta s;
  s.StartTime = t0;
  s.FirstTokenAt = s.LastTokenAt = t0 + std::chrono::microseconds(300);
  s.Streamed = true;
  applySpeed(one, &s, t0 + ms(5000));
  EXPECT_EQ(one.TTFTMs, 1);  // at least 1
  EXPECT_TRUE(one.Streaming);
  EXPECT_EQ(one.OutputTPS, 0);

  metering::Record streamed;
  streamed.TokensOut = 31;
  // The first token opens the span and is not counted; 30 / 0.7 = 42.857 comes out as 42.9. Here
  // now lies before the content times, so it cannot be part of the rate.
  s.LastTokenAt = s.FirstTokenAt + ms(700);
  applySpeed(streamed, &s, t0);
  EXPECT_DOUBLE_EQ(streamed.OutputTPS, 42.9);  // 30 / 0.7 s

  metering::Record untouched;
  untouched.TokensOut = 10;
  applySpeed(untouched, nullptr, t0);
  RequestMeta early;
  early.StartTime = t0;
  // A first token before the start counts like missing times: nothing is written.
  early.FirstTokenAt = t0 - ms(5);
  applySpeed(untouched, &early, t0);
  EXPECT_EQ(untouched.TTFTMs, 0);
  EXPECT_EQ(untouched.OutputTPS, 0);
}

}  // namespace
}  // namespace deck::gateway
