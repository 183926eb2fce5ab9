#include "bind/bind.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include "base/files.h"

namespace deck::bind {
namespace {

struct Item {
  std::string name;
  int count = 0;
  std::optional<std::string> note;
  static constexpr std::string_view kTsName = "Item";
  static constexpr auto Fields() {
    return std::tuple{Field("name", &Item::name), Field("count", &Item::count), Field("note", &Item::note)};
  }
};

struct Basket {
  std::string owner;
  std::vector<Item> items;
  std::map<std::string, double> prices;
  static constexpr std::string_view kTsName = "Basket";
  static constexpr auto Fields() {
    return std::tuple{Field("owner", &Basket::owner), Field("items", &Basket::items),
                      Field("prices", &Basket::prices)};
  }
};

// A record that brings its own JSON functions.
struct Point {
  int x = 0;
  int y = 0;
};
void to_json(Json& j, const Point& p) { j = Json{{"x", p.x}, {"y", p.y}}; }
void from_json(const Json& j, Point& p) {
  p.x = j.at("x").get<int>();
  p.y = j.at("y").get<int>();
}

// Same TypeScript name as Item, different C++ type.
struct OtherItem {
  std::string id;
  static constexpr std::string_view kTsName = "Item";
  static constexpr auto Fields() { return std::tuple{Field("id", &OtherItem::id)}; }
};

}  // namespace

template <>
struct TsRecord<Point> {
  static constexpr std::string_view kName = "Point";
  static std::string Declaration() { return "export interface Point {\n  x: number\n  y: number\n}\n"; }
};

namespace {

Json Args(std::string_view text) { return Json::parse(text); }

BindingTable SampleTable() {
  BindingTable t;
  EXPECT_TRUE(t.Register("Add", [](int a, int64_t b) { return a + b; }, {"a", "b"}));
  EXPECT_TRUE(t.Register("Greet", [](const std::string& who, bool loud) -> Result<std::string> {
    if (who.empty()) return Fail("greet: nobody to greet");
    return loud ? "HELLO " + who : "hello " + who;
  }));
  EXPECT_TRUE(t.Register("Total", [](const Basket& b) {
    double sum = 0;
    for (const auto& it : b.items) sum += it.count * (b.prices.contains(it.name) ? b.prices.at(it.name) : 0);
    return sum;
  }));
  EXPECT_TRUE(t.Register("Echo", [](Basket b) { return b; }));
  EXPECT_TRUE(t.Register("Small", [](uint8_t v) { return static_cast<int>(v); }));
  EXPECT_TRUE(t.Register("Raw", [](Json v) { return Json{{"got", v}}; }));
  EXPECT_TRUE(t.Register("Move", [](Point p) { return Point{p.x + 1, p.y + 1}; }));
  EXPECT_TRUE(t.Register("Tags", [](std::vector<std::optional<std::string>> tags) { return tags.size(); }));
  EXPECT_TRUE(t.Register("Save", [](bool ok) -> Result<void> {
    if (!ok) return Fail("save: refused");
    return {};
  }));
  EXPECT_TRUE(t.Register("Ping", [] {}));
  EXPECT_TRUE(t.Register("Boom", []() -> int { throw std::runtime_error("kaput"); }));
  return t;
}

TEST(BindingTable, CallsDecodeAndEncode) {
  BindingTable t = SampleTable();
  struct Case {
    std::string method;
    std::string args;
    std::string want;  // the encoded result
  };
  const Case cases[] = {
      {"Add", "[2, 40]", "42"},
      // JavaScript sends 3 for 3.0 anyway; an integral float is still an integer.
      {"Add", "[2.0, -5]", "-3"},
      {"Greet", R"(["ann", true])", R"("HELLO ann")"},
      // null leaves the zero value, as Go does.
      {"Greet", R"(["ann", null])", R"("hello ann")"},
      {"Total", R"([{"owner":"o","items":[{"name":"a","count":2},{"NAME":"b","count":1}],"prices":{"a":1.5,"b":4}}])",
       "7.0"},
      // Declared field order, absent fields as defaults, unknown keys dropped.
      {"Echo", R"([{"items":[{"count":1,"name":"x","extra":true}],"owner":"me"}])",
       R"({"owner":"me","items":[{"name":"x","count":1,"note":null}],"prices":{}})"},
      {"Small", "[255]", "255"},
      {"Raw", R"([{"k":[1,"two"]}])", R"({"got":{"k":[1,"two"]}})"},
      {"Move", R"([{"x":1,"y":2}])", R"({"x":2,"y":3})"},
      {"Tags", R"([["a", null, "b"]])", "3"},
      {"Save", "[true]", "null"},
      {"Ping", "[]", "null"},
  };
  for (const auto& c : cases) {
    auto got = t.Call(c.method, Args(c.args));
    ASSERT_TRUE(got) << c.method << " " << c.args << ": " << got.error().message();
    EXPECT_EQ(got->dump(), Json::parse(c.want).dump()) << c.method << " " << c.args;
  }
}

TEST(BindingTable, ErrorTexts) {
  BindingTable t = SampleTable();
  struct Case {
    std::string method;
    std::string args;
    std::string want;
  };
  const Case cases[] = {
      {"Nope", "[]", R"(unknown method "Nope")"},
      {"Add", "[1]", "method Add: want 2 arguments, got 1"},
      {"Ping", "[1]", "method Ping: want 0 arguments, got 1"},
      {"Add", R"({"a":1})", "method Add: arguments must be an array"},
      {"Add", R"([1, "2"])", "method Add: argument 2: want integer, got string"},
      {"Add", "[1.5, 2]", "method Add: argument 1: want integer, got number 1.5"},
      {"Add", "[3000000000, 2]", "method Add: argument 1: number 3000000000 out of range"},
      {"Small", "[256]", "method Small: argument 1: number 256 out of range"},
      {"Small", "[-1]", "method Small: argument 1: number -1 out of range"},
      {"Greet", "[1, true]", "method Greet: argument 1: want string, got number"},
      {"Greet", R"(["a", "yes"])", "method Greet: argument 2: want boolean, got string"},
      {"Total", "[[]]", "method Total: argument 1: want object, got array"},
      {"Total", R"([{"items":[{"name":"a"},{"name":7}]}])",
       "method Total: argument 1: items[1].name: want string, got number"},
      {"Total", R"([{"prices":{"a":"cheap"}}])", R"(method Total: argument 1: prices["a"]: want number, got string)"},
      {"Tags", R"([["a", 2]])", "method Tags: argument 1: [1]: want string, got number"},
      // The method's own error text reaches the caller unchanged.
      {"Greet", R"(["", false])", "greet: nobody to greet"},
      {"Save", "[false]", "save: refused"},
      {"Boom", "[]", "method Boom: kaput"},
  };
  for (const auto& c : cases) {
    auto got = t.Call(c.method, Args(c.args));
    ASSERT_FALSE(got) << c.method << " " << c.args << " gave " << got->dump();
    EXPECT_EQ(got.error().message(), c.want) << c.method << " " << c.args;
  }
}

TEST(BindingTable, RegistersEachNameOnce) {
  BindingTable t;
  ASSERT_TRUE(t.Register("A", [] { return 1; }));
  auto again = t.Register("A", [] { return 2; });
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), R"(bind: method "A" registered twice)");
  EXPECT_EQ(t.Call("A", Json::array())->dump(), "1");

  auto names = t.Register("B", [](int, int) {}, {"only"});
  ASSERT_FALSE(names);
  EXPECT_FALSE(t.Has("B"));
}

TEST(BindingTable, TypeScriptDeclarations) {
  BindingTable t = SampleTable();
  auto ts = t.TypeScript();
  ASSERT_TRUE(ts) << ts.error().message();
  EXPECT_EQ(*ts, R"(// Code generated from the back-end's binding table when the program is built. DO NOT EDIT.

export interface Basket {
  owner: string
  items: Item[]
  prices: Record<string, number>
}

export interface Item {
  name: string
  count: number
  note: string | null
}

export interface Point {
  x: number
  y: number
}

export interface DeckMethods {
  Add(a: number, b: number): number
  Boom(): number
  Echo(arg1: Basket): Basket
  Greet(arg1: string, arg2: boolean): string
  Move(arg1: Point): Point
  Ping(): void
  Raw(arg1: unknown): unknown
  Save(arg1: boolean): void
  Small(arg1: number): number
  Tags(arg1: (string | null)[]): number
  Total(arg1: Basket): number
}
)");
  auto methods = t.Methods();
  ASSERT_EQ(methods.size(), 11u);
  EXPECT_EQ(methods[0].name, "Add");
  EXPECT_EQ(methods[0].arg_names, (std::vector<std::string>{"a", "b"}));
}

TEST(BindingTable, TypeScriptNameClash) {
  BindingTable t;
  ASSERT_TRUE(t.Register("A", [](Item i) { return i; }));
  ASSERT_TRUE(t.Register("B", [] { return OtherItem{}; }));
  auto ts = t.TypeScript();
  ASSERT_FALSE(ts);
  EXPECT_EQ(ts.error().message(), R"(bind: TypeScript name "Item" used by two different types)");
}

TEST(WriteIfChanged, RewritesOnlyOnChange) {
  char tmpl[] = "/tmp/bind-test-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string path = dir + "/out.ts";

  auto first = WriteIfChanged(path, "one");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  auto same = WriteIfChanged(path, "one");
  ASSERT_TRUE(same);
  EXPECT_FALSE(*same);
  struct stat after {};
  ASSERT_EQ(::stat(path.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not replaced
  auto changed = WriteIfChanged(path, "two");
  ASSERT_TRUE(changed);
  EXPECT_TRUE(*changed);
  EXPECT_EQ(*ReadFile(path), "two");

  EXPECT_FALSE(WriteIfChanged(dir + "/missing/out.ts", "x"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace deck::bind
