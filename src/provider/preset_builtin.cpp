// The preset table carried inside the program: vendors' public API bases,
// documentation pages, key hints and default models. Edited by hand; the
// table's tests check every row against the document rules.
#include "provider/preset.h"

namespace deck::provider {

std::string_view BuiltinPresetJSON() {
  static constexpr std::string_view kDoc = R"json({
 "schema": 1,
 "version": 2026101302,
 "issuedAt": "2026-10-13T00:00:00Z",
 "modelFamilies": [
  {
   "id": "anthropic",
   "prefixes": [
    "anthropic",
    "claude"
   ]
  },
  {
   "id": "openai",
   "prefixes": [
    "openai",
    "gpt",
    "chatgpt",
    "codex",
    "o1",
    "o3",
    "o4"
   ]
  },
  {
   "id": "google",
   "prefixes": [
    "google",
    "gemini",
    "gemma"
   ]
  },
  {
   "id": "deepseek",
   "prefixes": [
    "deepseek"
   ]
  },
  {
   "id": "qwen",
   "prefixes": [
    "qwen",
    "qwq"
   ]
  },
  {
   "id": "moonshot",
   "prefixes": [
    "moonshot",
    "kimi"
   ]
  },
  {
   "id": "zhipu",
   "prefixes": [
    "glm",
    "zhipu"
   ]
  },
  {
   "id": "minimax",
   "prefixes": [
    "minimax",
    "abab"
   ]
  },
  {
   "id": "doubao",
   "prefixes": [
    "doubao"
   ]
  },
  {
   "id": "hunyuan",
   "prefixes": [
    "hunyuan"
   ]
  },
  {
   "id": "ernie",
   "prefixes": [
    "ernie"
   ]
  },
  {
   "id": "mistral",
   "prefixes": [
    "mistral",
    "codestral"
   ]
  },
  {
   "id": "xai",
   "prefixes": [
    "xai",
    "grok"
   ]
  },
  {
   "id": "meta",
   "prefixes": [
    "llama"
   ]
  }
 ],
 "presets": [
  {
   "id": "anthropic",
   "name": "Anthropic",
   "icon": "anthropic",
   "iconColor": "#D4915D",
   "category": "official",
   "baseUrl": "https://api.anthropic.com",
   "keyFormat": "sk-ant-...",
   "docsUrl": "https://docs.anthropic.com/en/api/overview",
   "models": "claude-sonnet-4-5,claude-opus-4-1,claude-haiku-4-5",
   "description": "Claude models straight from Anthropic",
   "freeTier": false,
   "needsProxy": true,
   "group": "anthropic",
   "region": "global",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "anthropic",
     "baseUrl": "https://api.anthropic.com"
    }
   ],
   "source": "https://docs.anthropic.com/en/api/messages"
  },
  {
   "id": "openai",
   "name": "OpenAI",
   "icon": "openai",
   "iconColor": "#00A67E",
   "category": "official",
   "baseUrl": "https://api.openai.com/v1",
   "keyFormat": "sk-...",
   "docsUrl": "https://platform.openai.com/docs/api-reference",
   "models": "gpt-4.1,gpt-4.1-mini,o4-mini,gpt-4o",
   "description": "GPT and o-series models from OpenAI",
   "freeTier": false,
   "needsProxy": true,
   "group": "openai",
   "region": "global",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.openai.com/v1"
    }
   ],
   "source": "https://platform.openai.com/docs/api-reference/chat"
  },
  {
   "id": "google",
   "name": "Google AI",
   "icon": "google",
   "iconColor": "#4285F4",
   "category": "official",
   "baseUrl": "https://generativelanguage.googleapis.com/v1beta",
   "keyFormat": "AIza...",
   "docsUrl": "https://ai.google.dev/gemini-api/docs",
   "models": "gemini-2.5-pro,gemini-2.5-flash,gemini-2.5-flash-lite",
   "description": "Gemini models through Google AI Studio keys",
   "freeTier": true,
   "needsProxy": true,
   "group": "google",
   "region": "global",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "gemini",
     "baseUrl": "https://generativelanguage.googleapis.com/v1beta"
    },
    {
     "protocol": "openai",
     "baseUrl": "https://generativelanguage.googleapis.com/v1beta/openai"
    }
   ],
   "source": "https://ai.google.dev/gemini-api/docs/openai"
  },
  {
   "id": "mistral",
   "name": "Mistral AI",
   "icon": "mistral",
   "iconColor": "#FF7000",
   "category": "official",
   "baseUrl": "https://api.mistral.ai/v1",
   "keyFormat": "...",
   "docsUrl": "https://docs.mistral.ai",
   "models": "mistral-large-latest,codestral-latest,mistral-small-latest",
   "description": "Mistral and Codestral models from Mistral AI",
   "freeTier": false,
   "needsProxy": true,
   "group": "mistral",
   "region": "global",
   "plan": "payg"
  },
  {
   "id": "xai",
   "name": "xAI",
   "icon": "xai",
   "iconColor": "#000000",
   "category": "official",
   "baseUrl": "https://api.x.ai/v1",
   "keyFormat": "xai-...",
   "docsUrl": "https://docs.x.ai",
   "models": "grok-4,grok-code-fast-1,grok-3-mini",
   "description": "Grok models from xAI",
   "freeTier": false,
   "needsProxy": true,
   "group": "xai",
   "region": "global",
   "plan": "payg"
  },
  {
   "id": "cohere",
   "name": "Cohere",
   "icon": "cohere",
   "iconColor": "#39594D",
   "category": "official",
   "baseUrl": "https://api.cohere.ai/compatibility/v1",
   "keyFormat": "...",
   "docsUrl": "https://docs.cohere.com",
   "models": "command-a-03-2025,command-r-plus",
   "description": "Command models through Cohere's OpenAI-compatible API",
   "freeTier": false,
   "needsProxy": true,
   "group": "cohere",
   "region": "global",
   "plan": "payg"
  },
  {
   "id": "deepseek",
   "name": "DeepSeek",
   "icon": "deepseek",
   "iconColor": "#1E88E5",
   "category": "china",
   "baseUrl": "https://api.deepseek.com",
   "keyFormat": "sk-...",
   "docsUrl": "https://api-docs.deepseek.com/zh-cn/",
   "models": "deepseek-chat,deepseek-reasoner",
   "description": "DeepSeek 官方 API,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "balanceKind": "deepseek",
   "group": "deepseek",
   "region": "cn",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.deepseek.com"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://api.deepseek.com/anthropic"
    }
   ],
   "source": "https://api-docs.deepseek.com/zh-cn/guides/anthropic_api"
  },
  {
   "id": "zhipu",
   "name": "Zhipu AI (智谱)",
   "icon": "zhipu",
   "iconColor": "#0F62FE",
   "category": "china",
   "baseUrl": "https://open.bigmodel.cn/api/paas/v4",
   "keyFormat": "...",
   "docsUrl": "https://docs.bigmodel.cn",
   "models": "glm-4.6,glm-4.5-air,glm-4.5v",
   "description": "智谱 GLM 开放平台,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "group": "zhipu",
   "region": "cn",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://open.bigmodel.cn/api/paas/v4"
    }
   ],
   "source": "https://docs.bigmodel.cn/cn/guide/develop/openai/introduction"
  },
  {
   "id": "kimi",
   "name": "Kimi (月之暗面)",
   "icon": "kimi",
   "iconColor": "#6366F1",
   "category": "china",
   "baseUrl": "https://api.moonshot.cn/v1",
   "keyFormat": "sk-...",
   "docsUrl": "https://platform.moonshot.cn/docs",
   "models": "kimi-k2-0905-preview,kimi-k2-turbo-preview,moonshot-v1-32k",
   "description": "月之暗面 Kimi 开放平台,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "balanceKind": "moonshot",
   "group": "kimi",
   "region": "cn",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.moonshot.cn/v1"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://api.moonshot.cn/anthropic"
    }
   ],
   "source": "https://platform.moonshot.cn/docs/guide/agent-support"
  },
  {
   "id": "qwen",
   "name": "Qwen (通义千问)",
   "icon": "alibaba",
   "iconColor": "#FF6A00",
   "category": "china",
   "baseUrl": "https://dashscope.aliyuncs.com/compatible-mode/v1",
   "keyFormat": "sk-...",
   "docsUrl": "https://help.aliyun.com/zh/model-studio/",
   "models": "qwen3-coder-plus,qwen-plus,qwen-max",
   "description": "阿里云百炼通义千问,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "group": "qwen",
   "region": "cn",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://dashscope.aliyuncs.com/compatible-mode/v1"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://dashscope.aliyuncs.com/apps/anthropic"
    }
   ],
   "source": "https://help.aliyun.com/zh/model-studio/claude-code"
  },
  {
   "id": "baidu",
   "name": "Ernie (文心一言)",
   "icon": "baidu",
   "iconColor": "#2932E1",
   "category": "china",
   "baseUrl": "https://qianfan.baidubce.com/v2",
   "keyFormat": "...",
   "docsUrl": "https://cloud.baidu.com/doc/qianfan-api/index.html",
   "models": "ernie-4.5-turbo-128k,ernie-x1-turbo-32k",
   "description": "百度千帆文心大模型",
   "freeTier": false,
   "needsProxy": false,
   "group": "baidu",
   "region": "cn",
   "plan": "payg"
  },
  {
   "id": "minimax",
   "name": "MiniMax",
   "icon": "minimax",
   "iconColor": "#FF6B6B",
   "category": "china",
   "baseUrl": "https://api.minimaxi.com/v1",
   "keyFormat": "...",
   "docsUrl": "https://platform.minimaxi.com/document",
   "models": "MiniMax-M2,MiniMax-Text-01",
   "description": "MiniMax 开放平台,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "group": "minimax",
   "region": "cn",
   "plan": "payg"
  },
  {
   "id": "doubao",
   "name": "Doubao (豆包)",
   "icon": "bytedance",
   "iconColor": "#3C8CE7",
   "category": "china",
   "baseUrl": "https://ark.cn-beijing.volces.com/api/v3",
   "keyFormat": "...",
   "docsUrl": "https://www.volcengine.com/docs/82379",
   "models": "doubao-seed-1-6-250615,doubao-1-5-pro-32k-250115",
   "description": "火山方舟豆包大模型,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "group": "doubao",
   "region": "cn",
   "plan": "payg"
  },
  {
   "id": "yi",
   "name": "Yi (零一万物)",
   "icon": "yi",
   "iconColor": "#1A73E8",
   "category": "china",
   "baseUrl": "https://api.lingyiwanwu.com/v1",
   "keyFormat": "...",
   "docsUrl": "https://platform.lingyiwanwu.com/docs",
   "models": "yi-lightning",
   "description": "零一万物开放平台",
   "freeTier": false,
   "needsProxy": false,
   "group": "yi",
   "region": "cn",
   "plan": "payg"
  },
  {
   "id": "stepfun",
   "name": "Step (阶跃星辰)",
   "icon": "stepfun",
   "iconColor": "#7C3AED",
   "category": "china",
   "baseUrl": "https://api.stepfun.com/v1",
   "keyFormat": "...",
   "docsUrl": "https://platform.stepfun.com/docs/overview/concept",
   "models": "step-2-16k,step-1-32k",
   "description": "阶跃星辰开放平台,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "group": "stepfun",
   "region": "cn",
   "plan": "payg"
  },
  {
   "id": "openrouter",
   "name": "OpenRouter",
   "icon": "openrouter",
   "iconColor": "#6366F1",
   "category": "proxy",
   "baseUrl": "https://openrouter.ai/api/v1",
   "keyFormat": "sk-or-...",
   "docsUrl": "https://openrouter.ai/docs",
   "models": "anthropic/claude-sonnet-4.5,openai/gpt-4.1,google/gemini-2.5-pro",
   "description": "One key for hundreds of models from many vendors",
   "freeTier": true,
   "needsProxy": true,
   "balanceKind": "openrouter",
   "group": "openrouter",
   "region": "global",
   "plan": "payg"
  },
  {
   "id": "together",
   "name": "Together AI",
   "icon": "together",
   "iconColor": "#0EA5E9",
   "category": "proxy",
   "baseUrl": "https://api.together.xyz/v1",
   "keyFormat": "...",
   "docsUrl": "https://docs.together.ai",
   "models": "meta-llama/Llama-3.3-70B-Instruct-Turbo,deepseek-ai/DeepSeek-V3,Qwen/Qwen3-Coder-480B-A35B-Instruct-FP8",
   "description": "Open models hosted by Together AI",
   "freeTier": false,
   "needsProxy": true,
   "group": "together",
   "region": "global",
   "plan": "payg"
  },
  {
   "id": "groq",
   "name": "Groq",
   "icon": "groq",
   "iconColor": "#F55036",
   "category": "proxy",
   "baseUrl": "https://api.groq.com/openai/v1",
   "keyFormat": "gsk_...",
   "docsUrl": "https://console.groq.com/docs",
   "models": "llama-3.3-70b-versatile,openai/gpt-oss-120b,moonshotai/kimi-k2-instruct",
   "description": "Very fast inference of open models on Groq LPUs",
   "freeTier": true,
   "needsProxy": true,
   "group": "groq",
   "region": "global",
   "plan": "payg"
  },
  {
   "id": "fireworks",
   "name": "Fireworks AI",
   "icon": "fireworks",
   "iconColor": "#FF6B35",
   "category": "proxy",
   "baseUrl": "https://api.fireworks.ai/inference/v1",
   "keyFormat": "fw_...",
   "docsUrl": "https://docs.fireworks.ai",
   "models": "accounts/fireworks/models/deepseek-v3,accounts/fireworks/models/qwen3-coder-480b-a35b-instruct",
   "description": "Open models served by Fireworks AI",
   "freeTier": false,
   "needsProxy": true,
   "group": "fireworks",
   "region": "global",
   "plan": "payg"
  },
  {
   "id": "siliconflow",
   "name": "SiliconFlow (硅基流动)",
   "icon": "siliconflow",
   "iconColor": "#8B5CF6",
   "category": "proxy",
   "baseUrl": "https://api.siliconflow.cn/v1",
   "keyFormat": "sk-...",
   "docsUrl": "https://docs.siliconflow.cn",
   "models": "deepseek-ai/DeepSeek-V3,Qwen/Qwen3-Coder-480B-A35B-Instruct,moonshotai/Kimi-K2-Instruct",
   "description": "硅基流动,国内一站式开源模型平台",
   "freeTier": false,
   "needsProxy": false,
   "balanceKind": "siliconflow",
   "group": "siliconflow",
   "region": "cn",
   "plan": "payg"
  },
  {
   "id": "kavra",
   "name": "Kavra (本平台)",
   "icon": "kavra",
   "iconColor": "#FF8C69",
   "category": "proxy",
   "baseUrl": "https://api.kavra.ai/v1",
   "keyFormat": "sk-...",
   "docsUrl": "https://docs.kavra.ai",
   "models": "deepseek-chat,claude-sonnet-4-20250514,gpt-4.1-mini",
   "description": "Kavra 统一网关 — 一次充值用所有模型",
   "freeTier": false,
   "needsProxy": false,
   "balanceKind": "newapi",
   "group": "kavra",
   "region": "cn",
   "plan": "payg"
  },
  {
   "id": "azure",
   "name": "Azure OpenAI",
   "icon": "azure",
   "iconColor": "#0078D4",
   "category": "cloud",
   "baseUrl": "https://{resource}.openai.azure.com/openai/deployments/{deployment}",
   "keyFormat": "...",
   "docsUrl": "https://learn.microsoft.com/azure/ai-services/openai/",
   "models": "gpt-4.1,gpt-4o,o4-mini",
   "description": "OpenAI models deployed in your Azure subscription",
   "freeTier": false,
   "needsProxy": false
  },
  {
   "id": "bedrock",
   "name": "AWS Bedrock",
   "icon": "aws",
   "iconColor": "#FF9900",
   "category": "cloud",
   "baseUrl": "https://bedrock-runtime.{region}.amazonaws.com",
   "keyFormat": "AKIA...",
   "docsUrl": "https://docs.aws.amazon.com/bedrock/",
   "models": "anthropic.claude-sonnet-4-20250514-v1:0,amazon.nova-pro-v1:0",
   "description": "Foundation models through Amazon Bedrock",
   "freeTier": false,
   "needsProxy": false
  },
  {
   "id": "vertex",
   "name": "Google Vertex AI",
   "icon": "google",
   "iconColor": "#34A853",
   "category": "cloud",
   "baseUrl": "https://{region}-aiplatform.googleapis.com/v1",
   "keyFormat": "(service account)",
   "docsUrl": "https://cloud.google.com/vertex-ai/docs",
   "models": "gemini-2.5-pro,gemini-2.5-flash",
   "description": "Gemini and partner models on Google Cloud Vertex AI",
   "freeTier": false,
   "needsProxy": false
  },
  {
   "id": "ollama",
   "name": "Ollama",
   "icon": "ollama",
   "iconColor": "#FFFFFF",
   "category": "self-hosted",
   "baseUrl": "http://localhost:11434/v1",
   "keyFormat": "ollama",
   "docsUrl": "https://github.com/ollama/ollama/blob/main/docs/openai.md",
   "models": "qwen2.5-coder,llama3.1,deepseek-r1",
   "description": "Models running locally in Ollama",
   "freeTier": false,
   "needsProxy": false
  },
  {
   "id": "lmstudio",
   "name": "LM Studio",
   "icon": "lmstudio",
   "iconColor": "#0A7AFF",
   "category": "self-hosted",
   "baseUrl": "http://localhost:1234/v1",
   "keyFormat": "lm-studio",
   "docsUrl": "https://lmstudio.ai/docs/app/api/endpoints/openai",
   "models": "(loaded model)",
   "description": "The model loaded in LM Studio's local server",
   "freeTier": false,
   "needsProxy": false
  },
  {
   "id": "vllm",
   "name": "vLLM",
   "icon": "vllm",
   "iconColor": "#E91E63",
   "category": "self-hosted",
   "baseUrl": "http://localhost:8000/v1",
   "keyFormat": "token-...",
   "docsUrl": "https://docs.vllm.ai/en/latest/serving/openai_compatible_server.html",
   "models": "(deployed model)",
   "description": "A model you serve yourself with vLLM",
   "freeTier": false,
   "needsProxy": false
  },
  {
   "id": "zhipu-coding",
   "name": "智谱 GLM 编码套餐",
   "icon": "zhipu",
   "iconColor": "#0F62FE",
   "category": "china",
   "baseUrl": "https://open.bigmodel.cn/api/coding/paas/v4",
   "keyFormat": "...",
   "docsUrl": "https://docs.bigmodel.cn/cn/coding-plan/overview",
   "models": "glm-4.6,glm-4.5-air",
   "description": "GLM 编码套餐专用端点,只能给受支持的编码工具用",
   "freeTier": false,
   "needsProxy": false,
   "group": "zhipu",
   "region": "cn",
   "plan": "coding",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://open.bigmodel.cn/api/coding/paas/v4"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://open.bigmodel.cn/api/anthropic"
    }
   ],
   "source": "https://docs.bigmodel.cn/cn/coding-plan/overview"
  },
  {
   "id": "zai",
   "name": "Z.ai (智谱海外)",
   "icon": "zhipu",
   "iconColor": "#0F62FE",
   "category": "official",
   "baseUrl": "https://api.z.ai/api/paas/v4",
   "keyFormat": "...",
   "docsUrl": "https://docs.z.ai",
   "models": "glm-4.6,glm-4.5-air",
   "description": "智谱海外站 Z.ai,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "group": "zai",
   "region": "global",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.z.ai/api/paas/v4"
    }
   ],
   "source": "https://docs.z.ai/guides/develop/openai/introduction"
  },
  {
   "id": "zai-coding",
   "name": "Z.ai GLM 编码套餐",
   "icon": "zhipu",
   "iconColor": "#0F62FE",
   "category": "official",
   "baseUrl": "https://api.z.ai/api/coding/paas/v4",
   "keyFormat": "...",
   "docsUrl": "https://docs.z.ai/devpack/overview",
   "models": "glm-4.6,glm-4.5-air",
   "description": "Z.ai GLM 编码套餐专用端点,与按量 Key 不通用",
   "freeTier": false,
   "needsProxy": false,
   "group": "zai",
   "region": "global",
   "plan": "coding",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.z.ai/api/coding/paas/v4"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://api.z.ai/api/anthropic"
    }
   ],
   "source": "https://docs.z.ai/devpack/overview"
  },
  {
   "id": "kimi-global",
   "name": "Kimi (海外按量)",
   "icon": "kimi",
   "iconColor": "#6366F1",
   "category": "official",
   "baseUrl": "https://api.moonshot.ai/v1",
   "keyFormat": "sk-...",
   "docsUrl": "https://platform.moonshot.ai/docs",
   "models": "kimi-k2-0905-preview,kimi-k2-turbo-preview",
   "description": "Kimi 海外开放平台,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "group": "kimi",
   "region": "global",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.moonshot.ai/v1"
    }
   ],
   "source": "https://platform.moonshot.ai/docs"
  },
  {
   "id": "kimi-code",
   "name": "Kimi Code 会员(国内)",
   "icon": "kimi",
   "iconColor": "#6366F1",
   "category": "china",
   "baseUrl": "https://api.kimi.com/coding/v1",
   "keyFormat": "sk-kimi-...",
   "docsUrl": "https://www.kimi.com/coding/docs/",
   "models": "kimi-for-coding",
   "description": "Kimi Code 会员专用端点,与开放平台 Key 不通用",
   "freeTier": false,
   "needsProxy": false,
   "group": "kimi",
   "region": "cn",
   "plan": "coding",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.kimi.com/coding/v1"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://api.kimi.com/coding"
    }
   ],
   "source": "https://www.kimi.com/coding/docs/"
  },
  {
   "id": "kimi-code-global",
   "name": "Kimi Code 会员(海外)",
   "icon": "kimi",
   "iconColor": "#6366F1",
   "category": "official",
   "baseUrl": "https://api.kimi.com/coding/v1",
   "keyFormat": "sk-kimi-...",
   "docsUrl": "https://www.kimi.com/coding/docs/en/",
   "models": "kimi-for-coding",
   "description": "Kimi Code 会员(海外)专用端点,与开放平台 Key 不通用",
   "freeTier": false,
   "needsProxy": false,
   "group": "kimi",
   "region": "global",
   "plan": "coding",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.kimi.com/coding/v1"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://api.kimi.com/coding"
    }
   ],
   "source": "https://www.kimi.com/coding/docs/en/"
  },
  {
   "id": "qwen-coding",
   "name": "百炼 编码套餐(国内)",
   "icon": "alibaba",
   "iconColor": "#FF6A00",
   "category": "china",
   "baseUrl": "https://coding.dashscope.aliyuncs.com/v1",
   "keyFormat": "sk-sp-...",
   "docsUrl": "https://help.aliyun.com/zh/model-studio/coding-plan",
   "models": "(以套餐页面列出的模型为准)",
   "description": "百炼编码套餐专用端点;套餐 Key(sk-sp-...)与按量计费 Key 不通用",
   "freeTier": false,
   "needsProxy": false,
   "group": "qwen",
   "region": "cn",
   "plan": "coding",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://coding.dashscope.aliyuncs.com/v1"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://coding.dashscope.aliyuncs.com/apps/anthropic"
    }
   ],
   "source": "https://help.aliyun.com/zh/model-studio/coding-plan"
  },
  {
   "id": "qwen-coding-intl",
   "name": "百炼 编码套餐(国际站)",
   "icon": "alibaba",
   "iconColor": "#FF6A00",
   "category": "official",
   "baseUrl": "https://coding-intl.dashscope.aliyuncs.com/v1",
   "keyFormat": "sk-sp-...",
   "docsUrl": "https://www.alibabacloud.com/help/en/model-studio/coding-plan",
   "models": "(以套餐页面列出的模型为准)",
   "description": "百炼国际站编码套餐专用端点,与按量 Key 不通用",
   "freeTier": false,
   "needsProxy": false,
   "group": "qwen",
   "region": "global",
   "plan": "coding",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://coding-intl.dashscope.aliyuncs.com/v1"
    }
   ],
   "source": "https://www.alibabacloud.com/help/en/model-studio/coding-plan"
  },
  {
   "id": "qwen-intl",
   "name": "Qwen (国际站按量)",
   "icon": "alibaba",
   "iconColor": "#FF6A00",
   "category": "official",
   "baseUrl": "https://dashscope-intl.aliyuncs.com/compatible-mode/v1",
   "keyFormat": "sk-...",
   "docsUrl": "https://www.alibabacloud.com/help/en/model-studio/",
   "models": "qwen3-coder-plus,qwen-plus,qwen-max",
   "description": "阿里云百炼国际站通义千问,按量计费",
   "freeTier": false,
   "needsProxy": false,
   "group": "qwen",
   "region": "global",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://dashscope-intl.aliyuncs.com/compatible-mode/v1"
    }
   ],
   "source": "https://www.alibabacloud.com/help/en/model-studio/"
  },
  {
   "id": "stepfun-plan",
   "name": "阶跃星辰 Step Plan 套餐",
   "icon": "stepfun",
   "iconColor": "#7C3AED",
   "category": "china",
   "baseUrl": "https://api.stepfun.com/step_plan/v1",
   "keyFormat": "...",
   "docsUrl": "https://platform.stepfun.com/docs/step-plan/overview",
   "models": "(以套餐页面列出的模型为准)",
   "description": "阶跃星辰 Step Plan 套餐专用端点,与按量 Key 不通用",
   "freeTier": false,
   "needsProxy": false,
   "group": "stepfun",
   "region": "cn",
   "plan": "coding",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.stepfun.com/step_plan/v1"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://api.stepfun.com/step_plan"
    }
   ],
   "source": "https://platform.stepfun.com/docs/step-plan/overview"
  },
  {
   "id": "doubao-coding",
   "name": "火山方舟 Coding Plan 套餐",
   "icon": "bytedance",
   "iconColor": "#3C8CE7",
   "category": "china",
   "baseUrl": "https://ark.cn-beijing.volces.com/api/coding/v3",
   "keyFormat": "...",
   "docsUrl": "https://www.volcengine.com/docs/82379/1925114",
   "models": "(以套餐页面列出的模型为准)",
   "description": "火山方舟 Coding Plan 套餐专用端点,与按量 Key 不通用",
   "freeTier": false,
   "needsProxy": false,
   "group": "doubao",
   "region": "cn",
   "plan": "coding",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://ark.cn-beijing.volces.com/api/coding/v3"
    },
    {
     "protocol": "anthropic",
     "baseUrl": "https://ark.cn-beijing.volces.com/api/coding"
    }
   ],
   "source": "https://www.volcengine.com/docs/82379/1925114"
  },
  {
   "id": "hunyuan",
   "name": "Hunyuan (腾讯混元)",
   "icon": "tencent",
   "iconColor": "#0052D9",
   "category": "china",
   "baseUrl": "https://api.hunyuan.cloud.tencent.com/v1",
   "keyFormat": "sk-...",
   "docsUrl": "https://cloud.tencent.com/document/product/1729",
   "models": "hunyuan-turbos-latest,hunyuan-t1-latest",
   "description": "腾讯混元大模型,OpenAI 兼容接口",
   "freeTier": false,
   "needsProxy": false,
   "group": "hunyuan",
   "region": "cn",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://api.hunyuan.cloud.tencent.com/v1"
    }
   ],
   "source": "https://cloud.tencent.com/document/product/1729/111007"
  },
  {
   "id": "spark",
   "name": "讯飞星火",
   "icon": "iflytek",
   "iconColor": "#0F6FFF",
   "category": "china",
   "baseUrl": "https://spark-api-open.xf-yun.com/v1",
   "keyFormat": "APIPassword",
   "docsUrl": "https://www.xfyun.cn/doc/spark/HTTP%E8%B0%83%E7%94%A8%E6%96%87%E6%A1%A3.html",
   "models": "4.0Ultra,generalv3.5,lite",
   "description": "讯飞星火大模型;密钥请填控制台里的 APIPassword",
   "freeTier": false,
   "needsProxy": false,
   "group": "spark",
   "region": "cn",
   "plan": "payg",
   "endpoints": [
    {
     "protocol": "openai",
     "baseUrl": "https://spark-api-open.xf-yun.com/v1"
    }
   ],
   "source": "https://www.xfyun.cn/doc/spark/HTTP%E8%B0%83%E7%94%A8%E6%96%87%E6%A1%A3.html"
  }
 ]
})json";
  return kDoc;
}

}  // namespace deck::provider
