#include "dlengine/errors.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "base/fmt.h"

namespace deck::dlengine {
namespace {

TEST(ErrorKindTest, FindsTheKindThroughWrapsAndPlainText) {
  deck::Error port = MakeError(kKindPort, "无法分配引擎端口", deck::Error("bind: address in use"));
  struct Case {
    const char* name;
    std::optional<deck::Error> err;
    std::string want;
  };
  const Case cases[] = {
      {"no error", std::nullopt, ""},
      {"record itself", port, "dl-port"},
      {"wrapped twice", Errorf("start: %w", Errorf("engine: %w", port)), "dl-port"},
      {"plain text of a known kind", deck::Error("dl-incompatible: agent protocol version 7, want 8"), "dl-incompatible"},
      {"longer word before the colon", deck::Error("dl-portal: x"), ""},
      {"kind outside the known list in text", deck::Error("dl-weights: bad link"), ""},
      {"known kind without colon", deck::Error("dl-busy"), ""},
      {"text that only mentions a kind", deck::Error("engine said dl-busy: no"), ""},
      {"plain text wrapping a record keeps the record's kind",
       deck::Error("dl-busy: outer", MakeError(kKindSpawn, "无法启动下载引擎进程")), "dl-spawn"},
  };
  for (const auto& c : cases) EXPECT_EQ(ErrorKind(c.err), c.want) << c.name;
}

TEST(ErrorTest, TextCarriesKindMessageAndCause) {
  Error with = NewError(kKindSpawn, "引擎进程立即退出", deck::Error("exit status 1"));
  EXPECT_EQ(with.Text(), "dl-spawn: 引擎进程立即退出: exit status 1");
  Error without = NewError(kKindSpawn, "引擎进程立即退出");
  EXPECT_EQ(without.Text(), "dl-spawn: 引擎进程立即退出");
  // Carried as a deck::Error the text stays and the cause is still reachable.
  deck::Error cause("root cause");
  deck::Error carried = NewError(kKindExtract, "解压后校验失败", cause).ToError();
  EXPECT_EQ(carried.message(), "dl-extract: 解压后校验失败: root cause");
  EXPECT_TRUE(Is(carried, cause));
  ASSERT_NE(AsError(carried), nullptr);
  ASSERT_TRUE(AsError(carried)->Unwrap().has_value());
  EXPECT_TRUE(*AsError(carried)->Unwrap() == cause);
}

TEST(ErrorTest, InfoLeavesOutEmptyHintAndPortOwner) {
  EXPECT_EQ(NewError(kKindBusy, "引擎未运行,请先启动下载引擎").Info().ToJSON().dump(),
            R"({"kind":"dl-busy","message":"引擎未运行,请先启动下载引擎"})");
  Error port = NewError(kKindPort, "无法启动 bridge 中继");
  port.PortOwner = "nginx";
  port.Hint = "h";
  EXPECT_EQ(port.Info().ToJSON().dump(), R"({"kind":"dl-port","message":"无法启动 bridge 中继","hint":"h","portOwner":"nginx"})");
  EXPECT_FALSE(InfoOf(std::nullopt).has_value());
  EXPECT_EQ(InfoOf(port)->PortOwner, "nginx");
}

TEST(AsDlErrorTest, KeepsOwnRecordsAndWrapsEverythingElse) {
  EXPECT_FALSE(asDlError(std::nullopt, kKindSpawn).has_value());

  deck::Error own = MakeError(kKindTimeout, "等待引擎就绪超时");
  auto kept = asDlError(own, kKindSpawn);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Kind, "dl-timeout");
  EXPECT_EQ(kept->Message, "等待引擎就绪超时");

  // Only the error itself is tested, not what it wraps.
  deck::Error wrapped = Errorf("outer: %w", own);
  auto fresh = asDlError(wrapped, kKindSpawn);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Kind, "dl-spawn");
  EXPECT_EQ(fresh->Message, "outer: dl-timeout: 等待引擎就绪超时");
  ASSERT_TRUE(fresh->Err);
  EXPECT_TRUE(*fresh->Err == wrapped);
}

}  // namespace
}  // namespace deck::dlengine
