#include "bundle/redaction.h"

#include <gtest/gtest.h>

#include <functional>

namespace deck::bundle {
namespace {

Bundle base() {
  Bundle b;
  b.V = 1;
  b.Kind = "kavra-deck-bundle";
  b.Name = "b";
  b.Items.resize(1);
  b.Items[0].Type = "prompt";
  b.Items[0].Name = "p";
  b.Items[0].Content = "hello";
  return b;
}

Item server(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
  Item it;
  it.Type = "mcp";
  it.Name = "m";
  it.Server = MCPServer{"stdio", "npx", std::move(args), "", std::move(env)};
  return it;
}

using R = std::vector<Redaction>;

// Each case edits a bundle, redacts it with the identity {host "deckbox",
// user "annika"} and checks one field and the records.
TEST(Redact, Table) {
  struct Case {
    const char* what;
    std::function<void(Bundle&)> edit;
    std::function<std::string(const Bundle&)> field;
    std::string want;
    R records;
  };
  auto args = [](const Bundle& b) {
    std::string s;
    for (const auto& a : b.Items[0].Server->Args) s += (s.empty() ? "" : " ") + a;
    return s;
  };
  const Case cases[] = {
      {"nothing to do", [](Bundle&) {}, [](const Bundle& b) { return b.Items[0].Content; }, "hello", {}},
      {"url credentials in the description",
       [](Bundle& b) { b.Description = "see https://ann:pw@git.example.com/x"; },
       [](const Bundle& b) { return b.Description; }, "see https://git.example.com/x",
       {{-1, "description", "url-credentials"}}},
      {"author cut to 40 after the text pass",
       [](Bundle& b) { b.Author = "  " + std::string(41, 'a') + " "; }, [](const Bundle& b) { return b.Author; },
       std::string(40, 'a'), {}},
      {"ref with a space", [](Bundle& b) { b.Ref = "a b"; }, [](const Bundle& b) { return b.Ref; }, "",
       {{-1, "ref", "invalid-ref"}}},
      {"ref of 33", [](Bundle& b) { b.Ref = std::string(33, 'r'); }, [](const Bundle& b) { return b.Ref; }, "",
       {{-1, "ref", "invalid-ref"}}},
      {"ref kept", [](Bundle& b) { b.Ref = "friend_2-x"; }, [](const Bundle& b) { return b.Ref; }, "friend_2-x", {}},
      {"identity in the name and content",
       [](Bundle& b) { b.Name = "deckbox tools"; b.Items[0].Content = "ask annika or ann@example.org"; },
       [](const Bundle& b) { return b.Name + "|" + b.Items[0].Content; }, "<host> tools|ask <user> or <email>",
       {{-1, "name", "hostname"}, {0, "content", "email"}, {0, "content", "username"}}},
      {"structured config",
       [](Bundle& b) { b.Items[0].Config = "{\"apiKey\": \"abc\", \"max_tokens\": 5}"; },
       [](const Bundle& b) { return b.Items[0].Config; }, "{\"apiKey\": \"<redacted>\", \"max_tokens\": 5}",
       {{0, "config", "secret-key"}}},
      {"list pass, one record for the list",
       [](Bundle& b) { b.Items[0].Tags = {"annika", "x", "Annika"}; },
       [](const Bundle& b) { return b.Items[0].Tags[0] + b.Items[0].Tags[2]; }, "<user><user>",
       {{0, "tags", "username"}}},
      {"paths",
       [](Bundle& b) { b.Items[0].Paths = {{"claude", "~/annika/CLAUDE.md", ""}}; },
       [](const Bundle& b) { return b.Items[0].Paths[0].Path; }, "~/<user>/CLAUDE.md", {{0, "paths", "username"}}},
      {"source facts", [](Bundle& b) { b.Items[0].SourceFacts = R"({"os":"linux"})"; },
       [](const Bundle& b) { return b.Items[0].SourceFacts; }, "", {{0, "sourceFacts", "machine-facts"}}},
      {"source facts null", [](Bundle& b) { b.Items[0].SourceFacts = "null"; },
       [](const Bundle& b) { return b.Items[0].SourceFacts; }, "", {}},
      {"value after a secret flag", [](Bundle& b) { b.Items[0] = server({"--api-key", "abc", "--token", "-x"}); },
       args, "--api-key <redacted> --token -x", {{0, "server.args", "arg-secret"}}},
      {"flag with equals", [](Bundle& b) { b.Items[0] = server({"--token=abc", "--auth=${TOKEN}", "-y"}); }, args,
       "--token=<redacted> --auth=${TOKEN} -y", {{0, "server.args", "arg-secret"}}},
      {"environment entry given as an argument",
       [](Bundle& b) { b.Items[0] = server({"-e", "DB_PASSWORD=x1", "-e", "LOG_LEVEL=debug", "-e", "API_KEY=$KEY"}); },
       args, "-e DB_PASSWORD=<redacted> -e LOG_LEVEL=debug -e API_KEY=$KEY", {{0, "server.args", "arg-secret"}}},
      {"argument through the text pass", [](Bundle& b) { b.Items[0] = server({"/home/annika/srv"}); }, args, "~/srv",
       {{0, "server.args", "home-path"}}},
      {"environment",
       [](Bundle& b) { b.Items[0] = server({}, {{"API_KEY", "plain"}, {"HOME_DIR", "/home/x/y"}, {"PORT", "1"}}); },
       [](const Bundle& b) { return b.Items[0].Server->Env.at("API_KEY") + " " + b.Items[0].Server->Env.at("HOME_DIR"); },
       "<redacted> ~/y", {{0, "server.env.API_KEY", "secret-key"}, {0, "server.env.HOME_DIR", "home-path"}}},
      {"records sorted by item, field and reason",
       [](Bundle& b) {
         b.Items.push_back(b.Items[0]);
         b.Items[1].Description = "annika@example.org deckbox";
         b.Items[0].Name = "deckbox";
         b.Description = "deckbox";
       },
       [](const Bundle& b) { return b.Items[1].Description; }, "<email> <host>",
       {{-1, "description", "hostname"}, {0, "name", "hostname"}, {1, "description", "email"},
        {1, "description", "hostname"}}},
  };
  const Identity id{{"deckbox"}, {"annika"}};
  for (const auto& c : cases) {
    Bundle b = base();
    c.edit(b);
    const Bundle before = b;
    auto [out, records] = Redact(b, id);
    EXPECT_EQ(b, before) << c.what << ": the input changed";
    EXPECT_EQ(c.field(out), c.want) << c.what;
    EXPECT_EQ(records, c.records) << c.what;
  }
}

}  // namespace
}  // namespace deck::bundle
