// The version rule and the upload: every local check first, then the signed
// archive to the hub, whose answer must carry the archive's digest.
#include <nlohmann/json.hpp>

#include "base/fmt.h"
#include "base/strings.h"
#include "hub/admin/admin.h"
#include "resellerpack/resellerpack.h"

namespace deck::resellerpack {

using nlohmann::ordered_json;

namespace {

bool versionChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '+' || c == '-';
}

}  // namespace

void to_json(ordered_json& j, const PublishResult& v) {
  j = ordered_json{{"version", v.Version}, {"sha256", v.SHA256}, {"size", v.Size}, {"updatedAt", v.UpdatedAt},
                   {"packUrl", v.PackURL}};
}

void to_json(ordered_json& j, const RemoteMeta& v) {
  j = ordered_json::object();
  j["published"] = v.Published;
  if (!v.Version.empty()) j["version"] = v.Version;
  if (!v.SHA256.empty()) j["sha256"] = v.SHA256;
  if (v.Size != 0) j["size"] = v.Size;
  if (v.UpdatedAt != 0) j["updatedAt"] = v.UpdatedAt;
}

const Error& ErrVersionGrammar() {
  static const Error& e = *new Error("版本号只能含字母、数字和 . _ + -(1-64 位)");
  return e;
}

std::optional<Error> ValidateVersion(std::string_view version, bool from_manifest) {
  const bool ok = !version.empty() && version.size() <= 64 &&
                  std::all_of(version.begin(), version.end(), versionChar);
  if (ok) return std::nullopt;
  if (from_manifest) {
    return Errorf("%w。资料包 teampack.yaml 里的版本 %q 不符合,请在「发布版本号」里填一个合规的版本(如 1.0.0),或修改 teampack.yaml",
                  ErrVersionGrammar(), version);
  }
  return Errorf("%w,当前填写的是 %q;请改写后再发布", ErrVersionGrammar(), version);
}

Result<PublishResult> Publish(const Context& ctx, const UploadFunc& upload, const SignFunc& sign,
                              std::string_view slug_in, std::string_view version_in, const Built* built) {
  if (built == nullptr || built->Archive.empty()) return Fail(Error("没有可发布的资料包,请先预览并修正阻断项"));
  if (!upload || !sign) return Fail(Error("发布通道未配置"));
  const std::string slug(TrimSpace(slug_in));
  if (slug.empty()) return Fail(Error("未配置租户标识(slug),请先在经销商设置里补全"));
  std::string version(TrimSpace(version_in));
  bool fromManifest = false;
  if (version.empty()) {
    version = built->Version;
    fromManifest = true;
  }
  if (auto e = ValidateVersion(version, fromManifest)) return Fail(*e);
  if (static_cast<int64_t>(built->Archive.size()) > kMaxArchiveBytes) {
    return Fail(Error("资料包超过 Hub 上限,请删减内容"));
  }
  auto sig = sign(built->Archive);
  if (!sig) return Fail(sig.error());
  auto meta = upload(ctx, slug, version, built->Archive, *sig);
  if (!meta) {
    const auto* he = meta.error().As<hub::admin::HubError>();
    if (he != nullptr && he->HTTPStatus == 400) {
      return Fail(Errorf("Hub 拒绝了这份资料包,请按原因修正后重新发布: %w", meta.error()));
    }
    return Fail(Errorf("上传到 Hub 失败,请检查网络与管理员令牌后重试: %w", meta.error()));
  }
  // An answer without any of its fields is no answer.
  if (meta->Version.empty() && meta->SHA256.empty() && meta->Size == 0 && meta->UpdatedAt == 0) {
    return Fail(Error("Hub 没有返回发布结果,请稍后用「查看线上版本」确认"));
  }
  const std::string got(Trim(ToLowerASCII(TrimSpace(meta->SHA256)), "\""));
  if (got != built->SHA256) {
    return Fail(Error("已上传,但 Hub 回传的校验值与本地不一致,线上内容可能不完整。请重新发布一次"));
  }
  return PublishResult{meta->Version, meta->SHA256, meta->Size, meta->UpdatedAt, ""};
}

}  // namespace deck::resellerpack
