// The front end, built by Vite and embedded in the executable at build time.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace rv::assets {

struct EmbeddedFile {
  std::string_view path;  // "frontend/dist/index.html"
  std::string_view bytes;
};

// Every embedded file, sorted by path. The bytes live for the whole process.
std::vector<EmbeddedFile> embeddedFiles();

// A read-only tree rooted at one folder of the embedded files.
class AssetTree {
public:
  // Fails when no embedded file lies under root.
  static Result<AssetTree> subTree(std::string_view root);
  std::optional<std::string_view> find(std::string_view path) const;
  size_t size() const { return m_files.size(); }

private:
  std::map<std::string, std::string_view, std::less<>> m_files;
};

}  // namespace rv::assets
