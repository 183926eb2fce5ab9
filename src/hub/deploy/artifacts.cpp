// The deploy kinds, their providers, the checks of what is rendered and the
// two artefacts.
#include <mutex>

#include "base/fmt.h"
#include "base/strings.h"
#include "base/url.h"
#include "hub/deploy/deploy.h"

namespace deck::hub::deploy {

namespace {

std::mutex& prefixMu() {
  static std::mutex mu;
  return mu;
}
std::string& prefixValue() {
  static std::string v;
  return v;
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool slugChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// C0 and C1 controls, DEL and the Unicode line and paragraph separators: each
// would end a YAML comment or a here-document line.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const DecodedRune d = DecodeRune(s, i);
    const char32_t r = d.rune;
    if (r < 0x20 || r == 0x7F || (r >= 0x80 && r <= 0x9F) || r == 0x2028 || r == 0x2029) return true;
    i += d.size > 0 ? d.size : 1;
  }
  return false;
}

bool validDomain(std::string_view d) {
  if (d == "_") return true;
  if (HasPrefix(d, "*.")) d.remove_prefix(2);
  if (d.empty()) return false;
  for (char c : d) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool validToken(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

Error invalid(std::string_view field, std::string_view value) { return Errorf("invalid %s %q", field, value); }

// The values every rendered text may hold, checked after the required ones.
deck::Result<void> checkRendered(const ArtifactInputs& in) {
  if (auto r = checkTenantSlug(in.TenantSlug); !r) return r;
  // The token is a secret: the refusal does not repeat it.
  if (!validToken(in.AdminToken)) return Fail(invalid("admin token", "***"));
  if (hasControl(in.DisplayName)) return Fail(invalid("display name", in.DisplayName));
  if (hasControl(in.HubImage)) return Fail(invalid("image reference", in.HubImage));
  if (!in.Domain.empty() && !validDomain(in.Domain)) return Fail(invalid("domain", in.Domain));
  return {};
}

std::string tenantLine(const ArtifactInputs& in) {
  std::string s = in.TenantSlug;
  if (!in.DisplayName.empty()) s += " (" + in.DisplayName + ")";
  return s;
}

std::string renderCompose(const ArtifactInputs& in) {
  const std::string& slug = in.TenantSlug;
  std::string s;
  s += "# kavra-gantry deploy bundle for tenant: " + tenantLine(in) + "\n";
  s += "# The image defaults to the published kavra-gantry main tag; set HubImage / ImageRef to pin a digest.\n";
  s += "# Then run: docker compose up -d\n";
  s += "version: \"3.8\"\n";
  s += "\n";
  s += "services:\n";
  s += "  gantry:\n";
  s += "    image: " + in.HubImage + "\n";
  s += "    container_name: gantry-" + slug + "\n";
  s += "    restart: unless-stopped\n";
  s += "    environment:\n";
  s += "      - TENANT_SLUG=" + slug + "\n";
  s += "      - INITIAL_ROOT_TOKEN=" + in.AdminToken + "\n";
  s += "      - SQL_DSN=postgres://gantry:" + in.PostgresPassword + "@postgres:5432/gantry?sslmode=disable\n";
  s += "      - REDIS_CONN_STRING=redis://redis:6379\n";
  s += "    depends_on:\n";
  s += "      - postgres\n";
  s += "      - redis\n";
  s += "    expose:\n";
  s += "      - \"3000\"\n";
  s += "\n";
  s += "  postgres:\n";
  s += "    image: postgres:16-alpine\n";
  s += "    container_name: postgres-" + slug + "\n";
  s += "    restart: unless-stopped\n";
  s += "    environment:\n";
  s += "      - POSTGRES_USER=gantry\n";
  s += "      - POSTGRES_PASSWORD=" + in.PostgresPassword + "\n";
  s += "      - POSTGRES_DB=gantry\n";
  s += "    volumes:\n";
  s += "      - pgdata:/var/lib/postgresql/data\n";
  s += "\n";
  s += "  redis:\n";
  s += "    image: redis:7-alpine\n";
  s += "    container_name: redis-" + slug + "\n";
  s += "    restart: unless-stopped\n";
  s += "\n";
  s += "  nginx:\n";
  s += "    image: nginx:1.27-alpine\n";
  s += "    container_name: nginx-" + slug + "\n";
  s += "    restart: unless-stopped\n";
  s += "    depends_on:\n";
  s += "      - gantry\n";
  s += "    ports:\n";
  s += "      - \"80:80\"\n";
  // Compose expands "$" itself; the doubled ones reach nginx as its own variables.
  s += "    command:\n";
  s += "      - /bin/sh\n";
  s += "      - -c\n";
  s += "      - \"echo 'server { listen 80; server_name " + in.Domain +
       "; location / { proxy_pass http://gantry:3000; proxy_set_header Host $$host; "
       "proxy_set_header X-Real-IP $$remote_addr; } }' > /etc/nginx/conf.d/default.conf && "
       "exec nginx -g 'daemon off;'\"\n";
  s += "\n";
  s += "volumes:\n";
  s += "  pgdata:\n";
  return s;
}

std::string renderManifest(const ArtifactInputs& in) {
  const std::string& slug = in.TenantSlug;
  const std::string ns = "gantry-" + slug;
  const std::string label = std::string(kTenantLabelKey) + ": " + slug;
  std::string s;
  s += "# kavra-gantry k8s manifest for tenant: " + tenantLine(in) + "\n";
  s += "# Replace the gantry image below with the real kavra-gantry image reference,\n";
  s += "# then run: kubectl apply -f gantry-" + slug + ".yaml\n";
  s += "apiVersion: v1\n";
  s += "kind: Namespace\n";
  s += "metadata:\n";
  s += "  name: " + ns + "\n";
  s += "  labels:\n";
  s += "    app.kubernetes.io/name: gantry\n";
  s += "    " + label + "\n";
  s += "---\n";
  s += "apiVersion: apps/v1\n";
  s += "kind: Deployment\n";
  s += "metadata:\n";
  s += "  name: gantry\n";
  s += "  namespace: " + ns + "\n";
  s += "spec:\n";
  s += "  replicas: 1\n";
  s += "  selector:\n";
  s += "    matchLabels:\n";
  s += "      app: gantry\n";
  s += "      " + label + "\n";
  s += "  template:\n";
  s += "    metadata:\n";
  s += "      labels:\n";
  s += "        app: gantry\n";
  s += "        " + label + "\n";
  s += "    spec:\n";
  s += "      containers:\n";
  s += "        - name: gantry\n";
  s += "          image: " + in.HubImage + "\n";
  s += "          ports:\n";
  s += "            - containerPort: 3000\n";
  s += "          env:\n";
  s += "            - name: TENANT_SLUG\n";
  s += "              value: \"" + slug + "\"\n";
  s += "            - name: INITIAL_ROOT_TOKEN\n";
  s += "              value: \"" + in.AdminToken + "\"\n";
  s += "---\n";
  s += "apiVersion: v1\n";
  s += "kind: Service\n";
  s += "metadata:\n";
  s += "  name: gantry\n";
  s += "  namespace: " + ns + "\n";
  s += "spec:\n";
  s += "  selector:\n";
  s += "    app: gantry\n";
  s += "    " + label + "\n";
  s += "  ports:\n";
  s += "    - protocol: TCP\n";
  s += "      port: 80\n";
  s += "      targetPort: 3000\n";
  return s;
}

class manualProvider final : public Provider {
 public:
  Kind kind() const override { return Kind(KindManual); }
  deck::Result<Result> Provision(const Context&, const Inputs& in) const override {
    const std::string raw = trimmed(in.Manual.HubURL);
    if (raw.empty()) return Fail(Error("manual deploy: HubURL is required"));
    const std::string url(TrimRight(raw, "/"));
    auto parsed = ParseURL(url);
    if (!parsed) return Fail(Errorf("manual deploy: invalid HubURL %q: %w", url, parsed.error()));
    const std::string scheme = ToLowerASCII(parsed->scheme);
    if (scheme != "http" && scheme != "https") {
      return Fail(Errorf("manual deploy: HubURL scheme must be http or https, got %q", scheme));
    }
    if (parsed->host.empty()) return Fail(Error("manual deploy: HubURL must include a host"));
    const std::string token = trimmed(in.Manual.AdminToken);
    if (token.empty()) return Fail(Error("manual deploy: AdminToken is required"));
    Result r;
    r.Kind = kind();
    r.HubURL = url;
    r.AdminToken = token;
    r.TenantSlug = trimmed(in.Manual.TenantSlug);
    r.DisplayName = trimmed(in.DisplayName);
    return r;
  }
};

class guidedProvider final : public Provider {
 public:
  guidedProvider(std::string_view kind, const std::vector<std::string>& steps) : kind_(kind), steps_(steps) {}
  Kind kind() const override { return kind_; }
  deck::Result<Result> Provision(const Context&, const Inputs& in) const override {
    return buildGuidedResult(kind_, steps_, in);
  }

 private:
  Kind kind_;
  const std::vector<std::string>& steps_;
};

}  // namespace

void SetDefaultPostgresPasswordPrefix(std::string prefix) {
  std::lock_guard lock(prefixMu());
  prefixValue() = std::move(prefix);
}

std::string DefaultPostgresPasswordPrefix() {
  std::lock_guard lock(prefixMu());
  return prefixValue();
}

deck::Result<Kind> ParseKind(std::string_view text) {
  const std::string k = ToLowerASCII(TrimSpace(text));
  if (k == KindManual || k == KindSealos || k == KindAliyun) return k;
  return Fail(Errorf("unknown deploy kind %q (allowed: manual, sealos, aliyun)", text));
}

deck::Result<std::unique_ptr<Provider>> New(std::string_view kind) {
  if (kind == KindManual) return std::unique_ptr<Provider>(std::make_unique<manualProvider>());
  if (kind == KindSealos) return std::unique_ptr<Provider>(std::make_unique<guidedProvider>(KindSealos, SealosSteps()));
  if (kind == KindAliyun) return std::unique_ptr<Provider>(std::make_unique<guidedProvider>(KindAliyun, AliyunSteps()));
  return Fail(Errorf("unknown deploy kind: %s", kind));
}

bool UsesPlaceholderImage(const Artifacts* a) { return a && Contains(a->HubImage, kPlaceholderMarker); }

bool ValidTenantSlug(std::string_view slug) {
  if (slug.empty() || slug.size() > 56) return false;
  if (!slugChar(slug.front()) || !slugChar(slug.back())) return false;
  for (char c : slug) {
    if (!slugChar(c) && c != '-') return false;
  }
  return true;
}

deck::Result<void> checkTenantSlug(std::string_view slug) {
  if (ValidTenantSlug(slug)) return {};
  return Fail(Errorf("invalid tenant slug %q: use lower-case letters, digits and hyphens", slug));
}

deck::Result<ArtifactInputs> normalize(ArtifactInputs in) {
  for (std::string* f : {&in.DisplayName, &in.TenantSlug, &in.AdminToken, &in.HubImage, &in.Domain,
                         &in.PostgresPassword}) {
    *f = trimmed(*f);
  }
  if (in.TenantSlug.empty()) return Fail(Error("render artifacts: TenantSlug is required (keys all resource names)"));
  if (in.AdminToken.empty()) return Fail(Error("render artifacts: AdminToken is required (seeds gantry root admin)"));
  if (auto r = checkRendered(in); !r) return Fail(r.error());
  if (in.HubImage.empty()) in.HubImage = std::string(kDefaultHubImage);
  if (in.Domain.empty()) in.Domain = "_";
  if (in.PostgresPassword.empty()) {
    const std::string prefix = DefaultPostgresPasswordPrefix();
    if (prefix.empty()) return Fail(Error("render artifacts: the database password prefix is not set"));
    in.PostgresPassword = prefix + in.TenantSlug;
  } else if (!validToken(in.PostgresPassword)) {
    return Fail(invalid("database password", "***"));
  }
  return in;
}

deck::Result<Artifacts> RenderArtifacts(const ArtifactInputs& raw) {
  auto in = normalize(raw);
  if (!in) return Fail(in.error());
  Artifacts a;
  a.DockerCompose = renderCompose(*in);
  a.K8sManifest = renderManifest(*in);
  a.HubImage = in->HubImage;
  return a;
}

const std::vector<std::string>& SealosSteps() {
  static const std::vector<std::string> steps = {
      "1. 登录 Sealos 控制台 (" + std::string(kSealosConsoleURL) + ")，进入「应用管理 / App Launchpad」。",
      "2. 新建应用，镜像填入生成的 docker-compose / k8s 清单中的 gantry 镜像引用。",
      "3. 用「YAML 模式」粘贴本步骤生成的 K8sManifest（已按租户 slug 命名空间隔离）。",
      "4. 暴露 3000 端口，开启外网访问，记录 Sealos 分配的公网域名。",
      "5. 等待 Pod 进入 Running，再回到 Deck 填入该域名作为 Hub URL。",
      "6. 在向导最后一步运行「验证」(Verifier) 确认 /api/status 返回 200。",
  };
  return steps;
}

const std::vector<std::string>& AliyunSteps() {
  static const std::vector<std::string> steps = {
      "1. 在阿里云 ECS 控制台开一台实例（建议 2C4G 起，Ubuntu 22.04），并放行安全组 80/443 端口。",
      "2. SSH 登录实例，安装 Docker 与 docker compose 插件。",
      "3. 将本步骤生成的 DockerCompose 保存为 docker-compose.yml，替换其中的 gantry 镜像引用。",
      "4. 运行 `docker compose up -d`，待 gantry/postgres/redis/nginx 全部 Up。",
      "5. 将域名解析到 ECS 公网 IP（或直接用公网 IP），回到 Deck 填入作为 Hub URL。",
      "6. 在向导最后一步运行「验证」(Verifier) 确认 /api/status 返回 200。",
  };
  return steps;
}

deck::Result<Result> buildGuidedResult(const Kind& kind, const std::vector<std::string>& steps, const Inputs& in) {
  const std::string slug = trimmed(in.Manual.TenantSlug);
  if (slug.empty()) return Fail(Errorf("%s guided deploy: TenantSlug is required to render artifacts", kind));
  const std::string token = trimmed(in.Manual.AdminToken);
  if (token.empty()) return Fail(Errorf("%s guided deploy: AdminToken is required to seed the new hub", kind));
  ArtifactInputs ai;
  ai.DisplayName = in.DisplayName;
  ai.TenantSlug = slug;
  ai.AdminToken = token;
  ai.HubImage = in.ImageRef;
  ai.Domain = in.Domain;
  auto art = RenderArtifacts(ai);
  if (!art) return Fail(Errorf("%s guided deploy: %w", kind, art.error()));
  std::string notes = Join(steps, "\n");
  if (UsesPlaceholderImage(&*art)) {
    notes += "\n\n[!] The generated artifacts reference a PLACEHOLDER image (" + art->HubImage +
             "). Replace it with the real kavra-gantry image reference provided to you before running them.";
  }
  Result r;
  r.Kind = kind;
  r.AdminToken = token;
  r.TenantSlug = slug;
  r.DisplayName = trimmed(in.DisplayName);
  r.Notes = std::move(notes);
  r.Artifacts = std::move(*art);
  r.Instructions = steps;
  return r;
}

}  // namespace deck::hub::deploy
