#include "nimbrook_core/store_target.hpp"

#include "nimbrook_core/local_artifact_store.hpp"
#include "nimbrook_core/object_artifact_store.hpp"

namespace nimbrook_core::store_target {

Result<std::unique_ptr<ArtifactStore>> artifact_store_from_target(const std::string& target) {
  static constexpr std::string_view kScheme = "s3://";
  if (target.starts_with(kScheme)) {
    std::string_view rest = std::string_view(target).substr(kScheme.size());
    const std::size_t slash = rest.find('/');
    const std::string_view bucket = rest.substr(0, slash);
    if (bucket.empty()) {
      return fail(ArtifactStoreError::other("s3 target " + quote(target) +
                                            " has no bucket; expected s3://bucket[/prefix]"));
    }
    std::string_view prefix = slash == std::string_view::npos ? std::string_view()
                                                              : rest.substr(slash + 1);
    while (!prefix.empty() && prefix.front() == '/') prefix.remove_prefix(1);
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    auto store = ObjectArtifactStore::from_env(std::string(bucket), std::string(prefix));
    if (!store) return fail(std::move(store.error()));
    return std::unique_ptr<ArtifactStore>(std::move(*store));
  }
  if (is_url(target)) {
    return fail(ArtifactStoreError::other(
        "unsupported target scheme in " + quote(target) +
        "; expected a local directory path or s3://bucket/prefix"));
  }
  return std::unique_ptr<ArtifactStore>(std::make_unique<LocalArtifactStore>(target, false));
}

}  // namespace nimbrook_core::store_target
