// The vendor registry and the capability-tag table.
#include "base/strings.h"
#include "modelcatalog/modelcatalog.h"

namespace deck::modelcatalog {

namespace {

struct capabilityRule {
  const char* tag;
  std::vector<const char*> keywords;
};

const std::vector<capabilityRule>& capabilityRules() {
  static const std::vector<capabilityRule> rules = {
      {"reasoning", {"reasoner", "-r1", "o1", "o3", "qwq", "thinking"}},
      {"vision", {"vision", "-vl", "vl-"}},
      {"cheap", {"mini", "nano", "flash", "lite", "haiku", "small"}},
  };
  return rules;
}

const providerMeta* winner(std::string_view name) {
  const std::string lower = ToLower(name);
  const providerMeta* best = nullptr;
  size_t best_len = 0;
  for (const auto& [key, meta] : Registry()) {
    for (const auto& alias : meta.Aliases) {
      if (alias.size() > best_len && Contains(lower, alias)) {
        best = &meta;
        best_len = alias.size();
      }
    }
  }
  return best;
}

}  // namespace

const std::vector<std::pair<std::string, providerMeta>>& Registry() {
  static const std::vector<std::pair<std::string, providerMeta>> rows = {
      {"deepseek", {"DeepSeek", "domestic", {"deepseek"}}},
      {"alibaba", {"Alibaba", "domestic", {"qwen", "qwq", "tongyi"}}},
      {"zhipu", {"Zhipu", "domestic", {"glm", "chatglm", "zai-"}}},
      {"moonshot", {"Moonshot", "domestic", {"moonshot", "kimi"}}},
      {"01ai", {"01.AI", "domestic", {"yi-"}}},
      {"baidu", {"Baidu", "domestic", {"ernie", "wenxin"}}},
      {"minimax", {"MiniMax", "domestic", {"abab", "minimax"}}},
      {"bytedance", {"ByteDance", "domestic", {"doubao", "seed-oss", "bytedance"}}},
      {"tencent", {"Tencent", "domestic", {"hunyuan", "tencent"}}},
      {"stepfun", {"StepFun", "domestic", {"step-", "stepfun"}}},
      {"anthropic", {"Anthropic", "international", {"claude"}}},
      {"openai", {"OpenAI", "international", {"gpt", "o1", "o3", "o4"}}},
      {"google", {"Google", "international", {"gemini", "gemma", "palm"}}},
      {"meta", {"Meta", "international", {"llama", "muse-spark"}}},
      {"mistral",
       {"Mistral", "international", {"mistral", "mixtral", "codestral", "ministral", "magistral", "devstral", "pixtral"}}},
      {"xai", {"xAI", "international", {"grok"}}},
      {"cohere", {"Cohere", "international", {"command-r", "command"}}},
  };
  return rows;
}

std::string VendorOf(std::string_view name) {
  const providerMeta* m = winner(name);
  return m ? m->DisplayName : "Other";
}

std::vector<std::string> TagsOf(std::string_view name) {
  const providerMeta* m = winner(name);
  std::vector<std::string> tags{m ? m->Region : "international"};
  const std::string lower = ToLower(name);
  for (const auto& rule : capabilityRules()) {
    for (const char* kw : rule.keywords) {
      if (Contains(lower, kw)) {
        tags.emplace_back(rule.tag);
        break;
      }
    }
  }
  return tags;
}

}  // namespace deck::modelcatalog
