#include "platform/http/sse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace deck::platform::http {
namespace {

using namespace std::string_literals;

// What a parse produced, in order, as comparable text.
std::vector<std::string> Parse(const std::vector<std::string_view>& chunks, SSEParserOptions opt = {},
                               bool lenient_end = false) {
  std::vector<std::string> out;
  SSEParser p(
      [&](const SSEEvent& e) {
        std::string s = std::string(e.Type()) + "|" + e.data + "|" + e.id;
        if (!e.has_data) s += "|nodata";
        if (e.retry) s += "|retry=" + std::to_string(*e.retry);
        out.push_back(s);
      },
      [&](std::string_view c) { out.push_back("comment:" + std::string(c)); }, opt);
  for (auto c : chunks) p.Feed(c);
  p.End(lenient_end);
  return out;
}

struct StreamCase {
  const char* name;
  std::string stream;
  std::vector<std::string> want;
};

class SSEStreamTest : public ::testing::TestWithParam<StreamCase> {};

// Each stream must give the same events whole, byte by byte, and cut in two
// at every position: lines, CRLF pairs and the BOM may all be split.
TEST_P(SSEStreamTest, SameEventsHoweverTheStreamIsCut) {
  const StreamCase& c = GetParam();
  EXPECT_EQ(Parse({c.stream}), c.want) << "whole";
  std::vector<std::string_view> bytes;
  for (size_t i = 0; i < c.stream.size(); ++i) bytes.push_back(std::string_view(c.stream).substr(i, 1));
  EXPECT_EQ(Parse(bytes), c.want) << "byte by byte";
  for (size_t cut = 0; cut <= c.stream.size(); ++cut) {
    std::string_view s = c.stream;
    EXPECT_EQ(Parse({s.substr(0, cut), s.substr(cut)}), c.want) << "cut at " << cut;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, SSEStreamTest,
    ::testing::Values(
        StreamCase{"Simple", "data: hello\n\n", {"message|hello|"}},
        StreamCase{"MultiLineData", "data: a\ndata: b\ndata:\n\n", {"message|a\nb\n|"}},
        StreamCase{"CRLFAndCRLineEnds", "event: x\r\ndata: 1\r\rdata: 2\r\n\r\n", {"x|1|", "message|2|"}},
        StreamCase{"OneSpaceStripped", "data:a\ndata:  b\n\n", {"message|a\n b|"}},
        StreamCase{"FieldWithoutColon", "data\n\n", {"message||"}},
        StreamCase{"NoDataNoEvent", "event: ping\nid: 7\n\ndata: x\n\n", {"message|x|7"}},
        StreamCase{"IdPersistsAndResets", "id: 1\ndata: a\n\ndata: b\n\nid\ndata: c\n\n",
                   {"message|a|1", "message|b|1", "message|c|"}},
        StreamCase{"IdWithNulIgnored", "id: 5\ndata: a\n\nid: 6\0x\ndata: b\n\n"s,
                   {"message|a|5", "message|b|5"}},
        StreamCase{"RetryDigitsOnly", "retry: 1500\ndata: a\n\nretry: 15x\ndata: b\n\n",
                   {"message|a||retry=1500", "message|b|"}},
        StreamCase{"EventTypeResetAfterDispatch", "event: delta\ndata: 1\n\ndata: 2\n\n",
                   {"delta|1|", "message|2|"}},
        StreamCase{"Comments", ": keep-alive\n:raw\ndata: x\n\n",
                   {"comment:keep-alive", "comment:raw", "message|x|"}},
        StreamCase{"UnknownFieldsIgnored", "foo: bar\ndata: x\nDATA: y\n\n", {"message|x|"}},
        StreamCase{"LeadingBOMDropped", "\xEF\xBB\xBF" "data: x\n\n", {"message|x|"}},
        // Only the first BOM goes: a second one makes the field name unknown.
        StreamCase{"SecondBOMKept", "\xEF\xBB\xBF\xEF\xBB\xBF" "data: x\n\ndata: y\n\n", {"message|y|"}},
        StreamCase{"IncompleteEventDropped", "data: a\n\ndata: b\n", {"message|a|"}},
        StreamCase{"ColonInValue", "data: {\"a\": 1}\n\n", {"message|{\"a\": 1}|"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SSEParserTest, DeliverEmptyGivesBlocksWithoutData) {
  auto got = Parse({"event: ping\n\n: c\n\ndata: x\n\n"}, {.deliver_empty = true});
  // A blank line after nothing but a comment is no block at all.
  EXPECT_EQ(got, (std::vector<std::string>{"ping|||nodata", "comment:c", "message|x|"}));
}

TEST(SSEParserTest, KeepFieldsListsEveryFieldInOrder) {
  std::vector<std::pair<std::string, std::string>> fields;
  SSEParser p([&](const SSEEvent& e) { fields = e.fields; }, nullptr, {.keep_fields = true});
  p.Feed("event: e\nx-extra: 1\ndata: a\nid: 9\n\n");
  EXPECT_EQ(fields, (std::vector<std::pair<std::string, std::string>>{
                        {"event", "e"}, {"x-extra", "1"}, {"data", "a"}, {"id", "9"}}));
}

TEST(SSEParserTest, LenientEndDispatchesTheLastEvent) {
  EXPECT_EQ(Parse({"data: a\n\ndata: b"}, {}, /*lenient_end=*/true),
            (std::vector<std::string>{"message|a|", "message|b|"}));
}

TEST(SSEParserTest, KeepsStreamStateAcrossEvents) {
  SSEParser p(nullptr);
  p.Feed("retry: 300\nid: abc\ndata: x\n\n");
  EXPECT_EQ(p.last_event_id(), "abc");
  EXPECT_EQ(p.retry(), 300);
}

TEST(SSEFormatTest, DataRoundTripsThroughTheParser) {
  for (std::string data : {"", "plain", "two\nlines", "crlf\r\nand\rcr", "trailing\n", "\n", " leading space",
                           "{\"k\": \"v\"}"}) {
    std::string wire = FormatSSEEvent("delta", data, "id-1");
    std::vector<SSEEvent> got;
    SSEParser p([&](const SSEEvent& e) { got.push_back(e); });
    p.Feed(wire);
    ASSERT_EQ(got.size(), 1u) << wire;
    // Line breaks come back as LF, whatever they were.
    std::string want = data;
    for (size_t i; (i = want.find("\r\n")) != std::string::npos;) want.replace(i, 2, "\n");
    for (char& ch : want) ch = ch == '\r' ? '\n' : ch;
    EXPECT_EQ(got[0].data, want) << wire;
    EXPECT_EQ(got[0].event, "delta");
    EXPECT_EQ(got[0].id, "id-1");
  }
}

TEST(SSEFormatTest, WireText) {
  EXPECT_EQ(FormatSSEEvent("", "a\nb"), "data: a\ndata: b\n\n");
  EXPECT_EQ(FormatSSEEvent("x\ny", "", "1\r2"), "event: xy\nid: 12\ndata:\n\n");
  EXPECT_EQ(FormatSSEComment("keep-alive"), ": keep-alive\n\n");
}

TEST(SSEWriterTest, SetsStreamHeadersAndFlushesEachEvent) {
  ResponseRecorder rec;
  rec.header().Set("Cache-Control", "no-store");
  SSEWriter w(rec);
  ASSERT_TRUE(w.Send("", "hi"));
  ASSERT_TRUE(w.Comment());
  ASSERT_TRUE(w.Retry(std::chrono::milliseconds(2000)));
  EXPECT_EQ(rec.code(), 200);
  EXPECT_TRUE(rec.flushed());
  EXPECT_EQ(rec.result_header().Get("Content-Type"), "text/event-stream");
  EXPECT_EQ(rec.result_header().Get("Cache-Control"), "no-store");
  EXPECT_EQ(rec.body(), "data: hi\n\n: keep-alive\n\nretry: 2000\n\n");
}

}  // namespace
}  // namespace deck::platform::http
