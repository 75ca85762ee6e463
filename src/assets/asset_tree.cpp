/*
 * Collects the embedded files below one folder into a map keyed by the rest of their path; find
 * matches exact keys and returns views, not copies.
 */
#include "assets/embedded.h"

namespace rv::assets {

Result<AssetTree> AssetTree::subTree(std::string_view root) {
  // The slash keeps "dist" from matching "dist2/".
  std::string prefix = std::string(root) + "/";
  AssetTree tree;
  for (const auto& f : embeddedFiles()) {
    if (f.path.starts_with(prefix)) tree.m_files.emplace(std::string(f.path.substr(prefix.size())), f.bytes);
  }
  if (tree.m_files.empty()) return failf("open {}: file does not exist", root);
  return tree;
}

std::optional<std::string_view> AssetTree::find(std::string_view path) const {
  auto it = m_files.find(path);
  if (it == m_files.end()) return std::nullopt;
  return it->second;
}

}  // namespace rv::assets
