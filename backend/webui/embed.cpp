#include "webui/embed.hpp"

namespace pellor::webui {

namespace detail {
// Generated at build time from web/dist (see embed.cmake); false when there was none.
bool EmbeddedAssets(http::StaticTree& tree);
}  // namespace detail

std::shared_ptr<const http::StaticTree> DistTree(const http::StaticTree& assets) {
  auto dist = assets.Sub("dist");
  if (!dist || !dist->Find("index.html")) return nullptr;
  return std::make_shared<const http::StaticTree>(std::move(*dist));
}

std::shared_ptr<const http::StaticTree> FS() {
  static const std::shared_ptr<const http::StaticTree> tree = [] {
    http::StaticTree assets;
    if (!detail::EmbeddedAssets(assets)) return std::shared_ptr<const http::StaticTree>();
    return DistTree(assets);
  }();
  return tree;
}

}  // namespace pellor::webui
