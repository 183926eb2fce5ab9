// The twelve servers carried in the program, as the JSON array the listing
// decodes.
#include "mcpmarket/catalog.h"

namespace deck::mcpmarket {

std::string_view BuiltinManifest() {
  return R"json([
  {
    "id": "github", "qualifiedName": "@modelcontextprotocol/server-github", "name": "GitHub",
    "description": "Work with GitHub repositories, issues and pull requests through the GitHub API.",
    "category": "vcs", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-github",
    "configSchema": {"type": "object", "properties": {"GITHUB_PERSONAL_ACCESS_TOKEN": {"type": "string",
      "description": "A GitHub personal access token with the scopes the agent needs"}},
      "required": ["GITHUB_PERSONAL_ACCESS_TOKEN"]},
    "capabilities": ["tools"], "stars": 5200, "verified": true,
    "homepage": "https://github.com/modelcontextprotocol/servers-archived/tree/main/src/github", "builtin": true
  },
  {
    "id": "filesystem", "qualifiedName": "@modelcontextprotocol/server-filesystem", "name": "Filesystem",
    "description": "Read, write and search files inside the folders you allow.",
    "category": "files", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-filesystem",
    "configSchema": {"type": "object", "properties": {"allowedPaths": {"type": "array",
      "description": "Folders the server may read and write"}}, "required": []},
    "capabilities": ["tools", "resources"], "stars": 4800, "verified": true,
    "homepage": "https://github.com/modelcontextprotocol/servers/tree/main/src/filesystem", "builtin": true
  },
  {
    "id": "postgres", "qualifiedName": "@modelcontextprotocol/server-postgres", "name": "PostgreSQL",
    "description": "Inspect the schema of a PostgreSQL database and run read-only queries.",
    "category": "database", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-postgres",
    "configSchema": {"type": "object", "properties": {"connectionString": {"type": "string",
      "description": "A postgresql:// connection URL"}}, "required": ["connectionString"]},
    "capabilities": ["tools", "resources"], "stars": 3600, "verified": true,
    "homepage": "https://github.com/modelcontextprotocol/servers-archived/tree/main/src/postgres", "builtin": true
  },
  {
    "id": "sqlite", "qualifiedName": "@modelcontextprotocol/server-sqlite", "name": "SQLite",
    "description": "Query and change a local SQLite database file.",
    "category": "database", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-sqlite",
    "configSchema": {"type": "object", "properties": {"dbPath": {"type": "string",
      "description": "Path of the database file"}}, "required": ["dbPath"]},
    "capabilities": ["tools", "resources"], "stars": 2900, "verified": true,
    "homepage": "https://github.com/modelcontextprotocol/servers-archived/tree/main/src/sqlite", "builtin": true
  },
  {
    "id": "playwright", "qualifiedName": "@executeautomation/playwright-mcp-server", "name": "Playwright",
    "description": "Drive a real browser: open pages, click, fill in forms and take screenshots.",
    "category": "browser", "author": "executeautomation",
    "installCommand": "npx -y @executeautomation/playwright-mcp-server",
    "configSchema": {}, "capabilities": ["tools"], "stars": 2400, "verified": true,
    "homepage": "https://github.com/executeautomation/mcp-playwright", "builtin": true
  },
  {
    "id": "fetch", "qualifiedName": "@modelcontextprotocol/server-fetch", "name": "Fetch",
    "description": "Fetch a web page and hand it to the agent as Markdown.",
    "category": "web", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-fetch",
    "configSchema": {}, "capabilities": ["tools"], "stars": 3100, "verified": true,
    "homepage": "https://github.com/modelcontextprotocol/servers/tree/main/src/fetch", "builtin": true
  },
  {
    "id": "brave-search", "qualifiedName": "@modelcontextprotocol/server-brave-search", "name": "Brave Search",
    "description": "Search the web and local businesses with the Brave Search API.",
    "category": "search", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-brave-search",
    "configSchema": {"type": "object", "properties": {"BRAVE_API_KEY": {"type": "string",
      "description": "A Brave Search API key"}}, "required": ["BRAVE_API_KEY"]},
    "capabilities": ["tools"], "stars": 2700, "verified": true,
    "homepage": "https://github.com/modelcontextprotocol/servers-archived/tree/main/src/brave-search", "builtin": true
  },
  {
    "id": "slack", "qualifiedName": "@modelcontextprotocol/server-slack", "name": "Slack",
    "description": "Read channels and threads of a Slack workspace and post messages.",
    "category": "communication", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-slack",
    "configSchema": {"type": "object", "properties": {
      "SLACK_BOT_TOKEN": {"type": "string", "description": "The bot token (xoxb-...) of a Slack app"},
      "SLACK_TEAM_ID": {"type": "string", "description": "The workspace id (T...)"}},
      "required": ["SLACK_BOT_TOKEN", "SLACK_TEAM_ID"]},
    "capabilities": ["tools"], "stars": 2100, "verified": true,
    "homepage": "https://github.com/modelcontextprotocol/servers-archived/tree/main/src/slack", "builtin": true
  },
  {
    "id": "linear", "qualifiedName": "@linear/mcp-server", "name": "Linear",
    "description": "Find, create and update Linear issues and projects.",
    "category": "project-management", "author": "linear",
    "installCommand": "npx -y @linear/mcp-server",
    "configSchema": {"type": "object", "properties": {"LINEAR_API_KEY": {"type": "string",
      "description": "A Linear personal API key"}}, "required": ["LINEAR_API_KEY"]},
    "capabilities": ["tools"], "stars": 1900, "verified": true,
    "homepage": "https://linear.app/docs/mcp", "builtin": true
  },
  {
    "id": "notion", "qualifiedName": "@modelcontextprotocol/server-notion", "name": "Notion",
    "description": "Search, read and edit the pages and databases of a Notion workspace.",
    "category": "productivity", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-notion",
    "configSchema": {"type": "object", "properties": {"NOTION_API_KEY": {"type": "string",
      "description": "The secret of a Notion integration"}}, "required": ["NOTION_API_KEY"]},
    "capabilities": ["tools", "resources"], "stars": 1700, "verified": true,
    "homepage": "https://developers.notion.com/docs/mcp", "builtin": true
  },
  {
    "id": "memory", "qualifiedName": "@modelcontextprotocol/server-memory", "name": "Memory",
    "description": "Keep facts about people, projects and preferences in a local knowledge graph.",
    "category": "memory", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-memory",
    "configSchema": {}, "capabilities": ["tools", "resources"], "stars": 4100, "verified": true,
    "homepage": "https://github.com/modelcontextprotocol/servers/tree/main/src/memory", "builtin": true
  },
  {
    "id": "sequential-thinking", "qualifiedName": "@modelcontextprotocol/server-sequential-thinking",
    "name": "Sequential Thinking",
    "description": "Let the agent work through a problem as a sequence of revisable thoughts.",
    "category": "reasoning", "author": "modelcontextprotocol",
    "installCommand": "npx -y @modelcontextprotocol/server-sequential-thinking",
    "configSchema": {}, "capabilities": ["tools"], "stars": 3400, "verified": true,
    "homepage": "https://github.com/modelcontextprotocol/servers/tree/main/src/sequentialthinking", "builtin": true
  }
])json";
}

}  // namespace deck::mcpmarket
