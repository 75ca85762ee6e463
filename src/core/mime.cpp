/*
 * Answers which MIME type belongs to a path by looking up its extension in one constant table. The
 * public functions all go through lookup, which scans the rows for an exact match. The media flag
 * then decides whether MediaMimeType may give the row's type, while assetMimeType gives the type
 * of any row. Nothing here changes after start, so calls need no order and no lock.
 */
#include "core/mime.h"

#include <cctype>
#include <utility>

namespace rv {

namespace {

struct MimeEntry {
  std::string_view ext;
  std::string_view type;
  // False makes MediaMimeType answer kUnknown for the row. This holds for .svg too, although its
  // type is an image type.
  bool media;
};

constexpr MimeEntry kTable[] = {
    {".mp4", "video/mp4", true},
    {".mov", "video/quicktime", true},
    {".webm", "video/webm", true},
    {".mkv", "video/x-matroska", true},
    {".avi", "video/x-msvideo", true},
    {".mp3", "audio/mpeg", true},
    {".wav", "audio/wav", true},
    {".aac", "audio/aac", true},
    {".m4a", "audio/mp4", true},
    {".ogg", "audio/ogg", true},
    {".flac", "audio/flac", true},
    {".png", "image/png", true},
    {".jpg", "image/jpeg", true},
    {".jpeg", "image/jpeg", true},
    {".gif", "image/gif", true},
    {".webp", "image/webp", true},
    {".html", "text/html; charset=utf-8", false},
    {".js", "text/javascript; charset=utf-8", false},
    {".mjs", "text/javascript; charset=utf-8", false},
    {".css", "text/css; charset=utf-8", false},
    {".json", "application/json", false},
    {".map", "application/json", false},
    {".svg", "image/svg+xml", false},
    {".ico", "image/x-icon", false},
    {".woff2", "font/woff2", false},
    {".woff", "font/woff", false},
    {".txt", "text/plain; charset=utf-8", false},
};

constexpr std::string_view kUnknown = "application/octet-stream";

// Reads backwards and stops at a separator, so "/a.b/clip" gives an empty string, which matches no
// row, and "x.tar.MP4" gives ".mp4".
std::string extensionOf(std::string_view path) {
  std::string ext;
  for (size_t i = path.size(); i > 0; --i) {
    char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') {
      ext = path.substr(i - 1);
      break;
    }
  }
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the cast.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

const MimeEntry* lookup(std::string_view path) {
  const std::string ext = extensionOf(path);
  for (const auto& e : kTable)
    if (e.ext == ext) return &e;
  return nullptr;
}

}  // namespace

std::string MediaMimeType(std::string_view path) {
  const MimeEntry* e = lookup(path);
  return std::string(e && e->media ? e->type : kUnknown);
}

std::string MediaMimeTypeAmong(std::string_view path, std::initializer_list<std::string_view> accepted,
                               std::string_view fallback) {
  std::string type = MediaMimeType(path);
  for (std::string_view t : accepted)
    if (type == t) return type;
  return std::string(fallback);
}

// The view points into constant data and stays valid after path is gone.
std::string_view assetMimeType(std::string_view path) {
  const MimeEntry* e = lookup(path);
  return e ? e->type : kUnknown;
}

}  // namespace rv
