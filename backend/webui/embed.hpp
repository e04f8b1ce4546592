// The web client's build output carried inside the executable.
//
//   if (auto tree = webui::FS()) cfg.Static = tree;   // else: serve the fallback page
#pragma once

#include <memory>

#include "platform/http/fileserver.hpp"

namespace pellor::webui {

// The subtree "dist" of the embedded assets ("index.html" at its top), or nullptr when the
// executable carries no usable client.
std::shared_ptr<const http::StaticTree> FS();

// The subtree "dist" of `assets` when it holds "index.html", else nullptr (what FS applies to
// the embedded assets).
std::shared_ptr<const http::StaticTree> DistTree(const http::StaticTree& assets);

}  // namespace pellor::webui
