#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include "base/strings.h"
#include "hub/deploy/deploy.h"

namespace deck::hub::deploy {
namespace {

constexpr std::string_view kPrefix = "Ab3dE6gH9-";

class Artefacts : public ::testing::Test {
 protected:
  void SetUp() override { SetDefaultPostgresPasswordPrefix(std::string(kPrefix)); }
  void TearDown() override { SetDefaultPostgresPasswordPrefix(""); }
};

const char* const kGoldenCompose = R"(# kavra-gantry deploy bundle for tenant: acme
# The image defaults to the published kavra-gantry main tag; set HubImage / ImageRef to pin a digest.
# Then run: docker compose up -d
version: "3.8"

services:
  gantry:
    image: ghcr.io/kavra-ai/kavra-gantry:main
    container_name: gantry-acme
    restart: unless-stopped
    environment:
      - TENANT_SLUG=acme
      - INITIAL_ROOT_TOKEN=hub_tok
      - SQL_DSN=postgres://gantry:Ab3dE6gH9-acme@postgres:5432/gantry?sslmode=disable
      - REDIS_CONN_STRING=redis://redis:6379
    depends_on:
      - postgres
      - redis
    expose:
      - "3000"

  postgres:
    image: postgres:16-alpine
    container_name: postgres-acme
    restart: unless-stopped
    environment:
      - POSTGRES_USER=gantry
      - POSTGRES_PASSWORD=Ab3dE6gH9-acme
      - POSTGRES_DB=gantry
    volumes:
      - pgdata:/var/lib/postgresql/data

  redis:
    image: redis:7-alpine
    container_name: redis-acme
    restart: unless-stopped

  nginx:
    image: nginx:1.27-alpine
    container_name: nginx-acme
    restart: unless-stopped
    depends_on:
      - gantry
    ports:
      - "80:80"
    command:
      - /bin/sh
      - -c
      - "echo 'server { listen 80; server_name _; location / { proxy_pass http://gantry:3000; proxy_set_header Host $$host; proxy_set_header X-Real-IP $$remote_addr; } }' > /etc/nginx/conf.d/default.conf && exec nginx -g 'daemon off;'"

volumes:
  pgdata:
)";

const char* const kGoldenManifest = R"(# kavra-gantry k8s manifest for tenant: acme
# Replace the gantry image below with the real kavra-gantry image reference,
# then run: kubectl apply -f gantry-acme.yaml
apiVersion: v1
kind: Namespace
metadata:
  name: gantry-acme
  labels:
    app.kubernetes.io/name: gantry
    kavra.ai/tenant: acme
---
apiVersion: apps/v1
kind: Deployment
metadata:
  name: gantry
  namespace: gantry-acme
spec:
  replicas: 1
  selector:
    matchLabels:
      app: gantry
      kavra.ai/tenant: acme
  template:
    metadata:
      labels:
        app: gantry
        kavra.ai/tenant: acme
    spec:
      containers:
        - name: gantry
          image: ghcr.io/kavra-ai/kavra-gantry:main
          ports:
            - containerPort: 3000
          env:
            - name: TENANT_SLUG
              value: "acme"
            - name: INITIAL_ROOT_TOKEN
              value: "hub_tok"
---
apiVersion: v1
kind: Service
metadata:
  name: gantry
  namespace: gantry-acme
spec:
  selector:
    app: gantry
    kavra.ai/tenant: acme
  ports:
    - protocol: TCP
      port: 80
      targetPort: 3000
)";

TEST_F(Artefacts, SlugAndTokenOnlyRenderTheDefaults) {
  // Blanks around the slug and token are not part of any name.
  auto a = RenderArtifacts({.TenantSlug = "  acme ", .AdminToken = " hub_tok\t"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->DockerCompose, kGoldenCompose);
  EXPECT_EQ(a->K8sManifest, kGoldenManifest);
  EXPECT_EQ(a->HubImage, kDefaultHubImage);
  EXPECT_FALSE(UsesPlaceholderImage(&*a));
  EXPECT_FALSE(UsesPlaceholderImage(nullptr));
}

TEST_F(Artefacts, DocumentsReadBackAsTheirStructure) {
  auto a = RenderArtifacts({.DisplayName = "Acme Shop: EU (prod)", .TenantSlug = "acme-eu", .AdminToken = "hub_1.a-B",
                            .HubImage = "registry.example/gantry@sha256:abc", .Domain = "*.hub.example.com"});
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_TRUE(HasPrefix(a->DockerCompose,
                        "# kavra-gantry deploy bundle for tenant: acme-eu (Acme Shop: EU (prod))\n"));
  EXPECT_TRUE(HasPrefix(a->K8sManifest, "# kavra-gantry k8s manifest for tenant: acme-eu (Acme Shop: EU (prod))\n"));
  const YAML::Node compose = YAML::Load(a->DockerCompose);
  const YAML::Node svc = compose["services"];
  ASSERT_EQ(svc.size(), 4u);
  for (const char* name : {"gantry", "postgres", "redis", "nginx"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(svc[name]["container_name"].as<std::string>(), std::string(name) + "-acme-eu");
    EXPECT_EQ(svc[name]["restart"].as<std::string>(), "unless-stopped");
  }
  EXPECT_EQ(svc["gantry"]["image"].as<std::string>(), "registry.example/gantry@sha256:abc");
  EXPECT_EQ(svc["gantry"]["environment"][1].as<std::string>(), "INITIAL_ROOT_TOKEN=hub_1.a-B");
  const std::string nginx = svc["nginx"]["command"][2].as<std::string>();
  EXPECT_TRUE(Contains(nginx, "server_name *.hub.example.com;"));
  EXPECT_TRUE(Contains(nginx, "Host $$host;"));
  EXPECT_TRUE(compose["volumes"]["pgdata"].IsDefined());

  const std::vector<YAML::Node> docs = YAML::LoadAll(a->K8sManifest);
  ASSERT_EQ(docs.size(), 3u);
  EXPECT_EQ(docs[0]["metadata"]["name"].as<std::string>(), "gantry-acme-eu");
  EXPECT_EQ(docs[1]["metadata"]["namespace"].as<std::string>(), "gantry-acme-eu");
  EXPECT_EQ(docs[1]["spec"]["template"]["metadata"]["labels"]["kavra.ai/tenant"].as<std::string>(), "acme-eu");
  EXPECT_EQ(docs[1]["spec"]["template"]["spec"]["containers"][0]["env"][1]["value"].as<std::string>(), "hub_1.a-B");
  EXPECT_EQ(docs[2]["spec"]["ports"][0]["targetPort"].as<int>(), 3000);
}

TEST_F(Artefacts, RefusesWhatWouldBreakTheRenderedText) {
  struct Case {
    ArtifactInputs in;
    std::string want;
  };
  const ArtifactInputs ok{.DisplayName = "Acme", .TenantSlug = "acme", .AdminToken = "hub_tok"};
  auto with = [&](auto change) {
    ArtifactInputs in = ok;
    change(in);
    return in;
  };
  const std::vector<Case> cases = {
      {with([](auto& i) { i.TenantSlug = ""; }), "render artifacts: TenantSlug is required (keys all resource names)"},
      {with([](auto& i) { i.AdminToken = "  "; }), "render artifacts: AdminToken is required (seeds gantry root admin)"},
      {with([](auto& i) { i.TenantSlug = "acme'; touch x; '"; }),
       R"(invalid tenant slug "acme'; touch x; '": use lower-case letters, digits and hyphens)"},
      {with([](auto& i) { i.TenantSlug = "a/../../etc"; }),
       R"(invalid tenant slug "a/../../etc": use lower-case letters, digits and hyphens)"},
      {with([](auto& i) { i.TenantSlug = "Acme"; }), R"(invalid tenant slug "Acme": use lower-case letters, digits and hyphens)"},
      {with([](auto& i) { i.TenantSlug = "-acme"; }), R"(invalid tenant slug "-acme": use lower-case letters, digits and hyphens)"},
      {with([](auto& i) { i.TenantSlug = std::string(57, 'a'); }),
       "invalid tenant slug \"" + std::string(57, 'a') + "\": use lower-case letters, digits and hyphens"},
      {with([](auto& i) { i.DisplayName = "Acme\nEOF_COMPOSE\nrm -rf /"; }),
       R"(invalid display name "Acme\nEOF_COMPOSE\nrm -rf /")"},
      {with([](auto& i) { i.DisplayName = "Acme\u2028x"; }), R"(invalid display name "Acme\u2028x")"},
      {with([](auto& i) { i.HubImage = "img\r\n"; }), ""},  // trailing blanks are trimmed away
      {with([](auto& i) { i.HubImage = "img\rx"; }), R"(invalid image reference "img\rx")"},
      {with([](auto& i) { i.AdminToken = "tok$en"; }), R"(invalid admin token "***")"},
      {with([](auto& i) { i.AdminToken = "to'k"; }), R"(invalid admin token "***")"},
      {with([](auto& i) { i.Domain = "hub.example.com; }"; }), R"(invalid domain "hub.example.com; }")"},
      {with([](auto& i) { i.Domain = "*."; }), R"(invalid domain "*.")"},
      {with([](auto& i) { i.Domain = "*.Hub-1.example.com"; }), ""},
      {with([](auto& i) { i.Domain = "_"; }), ""},
      {with([](auto& i) { i.TenantSlug = std::string(56, 'a'); }), ""},
      {with([](auto& i) { i.TenantSlug = "a"; }), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    auto a = RenderArtifacts(c.in);
    if (c.want.empty()) {
      EXPECT_TRUE(a) << a.error().message();
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error().message(), c.want);
    }
  }
}

TEST_F(Artefacts, NothingRendersWithoutThePasswordPrefix) {
  SetDefaultPostgresPasswordPrefix("");
  auto a = RenderArtifacts({.TenantSlug = "acme", .AdminToken = "t"});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "render artifacts: the database password prefix is not set");
}

TEST(DeployKinds, ParseAndNew) {
  auto k = ParseKind("  SeaLOS ");
  ASSERT_TRUE(k);
  EXPECT_EQ(*k, "sealos");
  auto bad = ParseKind(" gcp ");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), R"(unknown deploy kind " gcp " (allowed: manual, sealos, aliyun))");
  auto upper = New("SEALOS");
  ASSERT_FALSE(upper);
  EXPECT_EQ(upper.error().message(), "unknown deploy kind: SEALOS");
  for (std::string_view kind : {KindManual, KindSealos, KindAliyun}) {
    auto p = New(kind);
    ASSERT_TRUE(p);
    EXPECT_EQ((*p)->kind(), kind);
  }
}

TEST(ManualProvider, ChecksTheURLAndToken) {
  auto p = New(KindManual);
  ASSERT_TRUE(p);
  struct Case {
    std::string url, token, want;
  };
  for (const Case& c : std::vector<Case>{
           {"", "t", "manual deploy: HubURL is required"},
           {"ftp://hub.example.com", "t", R"(manual deploy: HubURL scheme must be http or https, got "ftp")"},
           {"http://", "t", "manual deploy: HubURL must include a host"},
           {"https://hub.example.com", " ", "manual deploy: AdminToken is required"},
           {"http://[::1", "t", "manual deploy: invalid HubURL \"http://[::1\": *"},
       }) {
    SCOPED_TRACE(c.url);
    auto r = (*p)->Provision(Context(), {.Manual = {.HubURL = c.url, .AdminToken = c.token}});
    ASSERT_FALSE(r);
    if (HasSuffix(c.want, "*")) {
      EXPECT_TRUE(HasPrefix(r.error().message(), c.want.substr(0, c.want.size() - 1))) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
  auto r = (*p)->Provision(Context(), {.Kind = "aliyun", .DisplayName = " Acme ",
                                       .Manual = {.HubURL = " HTTPS://hub.example.com/// ", .AdminToken = " tok ",
                                                  .TenantSlug = " acme "}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Kind, "manual");
  EXPECT_EQ(r->HubURL, "HTTPS://hub.example.com");
  EXPECT_EQ(r->AdminToken, "tok");
  EXPECT_EQ(r->TenantSlug, "acme");
  EXPECT_EQ(r->DisplayName, "Acme");
  EXPECT_TRUE(r->Notes.empty());
  EXPECT_FALSE(r->Artifacts);
  EXPECT_FALSE(r->Instructions);
}

TEST_F(Artefacts, GuidedProvidersHandOutFilesAndSteps) {
  for (std::string_view kind : {KindSealos, KindAliyun}) {
    SCOPED_TRACE(kind);
    auto p = New(kind);
    ASSERT_TRUE(p);
    auto none = (*p)->Provision(Context(), {.Manual = {.AdminToken = "t"}});
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().message(), std::string(kind) + " guided deploy: TenantSlug is required to render artifacts");
    auto noToken = (*p)->Provision(Context(), {.Manual = {.TenantSlug = "acme"}});
    ASSERT_FALSE(noToken);
    EXPECT_EQ(noToken.error().message(), std::string(kind) + " guided deploy: AdminToken is required to seed the new hub");
    auto badName = (*p)->Provision(Context(), {.DisplayName = "a\nb", .Manual = {.AdminToken = "t", .TenantSlug = "acme"}});
    ASSERT_FALSE(badName);
    EXPECT_EQ(badName.error().message(), std::string(kind) + R"( guided deploy: invalid display name "a\nb")");

    auto r = (*p)->Provision(Context(), {.Manual = {.HubURL = "https://given.example", .AdminToken = "t", .TenantSlug = "acme"}});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->Kind, kind);
    EXPECT_EQ(r->HubURL, "");  // nothing runs yet
    ASSERT_TRUE(r->Instructions);
    ASSERT_EQ(r->Instructions->size(), 6u);
    EXPECT_EQ(r->Notes, Join(*r->Instructions, "\n"));
    ASSERT_TRUE(r->Artifacts);
    EXPECT_TRUE(Contains(r->Artifacts->DockerCompose, "container_name: gantry-acme"));

    auto ph = (*p)->Provision(Context(), {.Manual = {.AdminToken = "t", .TenantSlug = "acme"},
                                          .ImageRef = "ghcr.io/x/kavra-gantry:REPLACE_WITH_PROVIDED_TAG"});
    ASSERT_TRUE(ph);
    EXPECT_TRUE(UsesPlaceholderImage(&*ph->Artifacts));
    EXPECT_EQ(ph->Instructions, r->Instructions);
    EXPECT_EQ(ph->Notes, r->Notes +
                             "\n\n[!] The generated artifacts reference a PLACEHOLDER image "
                             "(ghcr.io/x/kavra-gantry:REPLACE_WITH_PROVIDED_TAG). Replace it with the real kavra-gantry "
                             "image reference provided to you before running them.");
  }
  EXPECT_EQ(SealosSteps()[0], "1. 登录 Sealos 控制台 (https://cloud.sealos.run)，进入「应用管理 / App Launchpad」。");
  EXPECT_EQ(AliyunSteps()[5], SealosSteps()[5]);
}

}  // namespace
}  // namespace deck::hub::deploy
