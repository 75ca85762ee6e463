// The one table of media types, by file extension (lower-cased, from the last
// '.' after the last '/' or '\'). Media files and the embedded front-end
// tree share it; only media types are ever answered for media files, so a
// local .html or .js file is never served as a page or a script.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace rv {

// "video/mp4", "image/png", …; "application/octet-stream" when the extension
// is not a media type or there is none.
std::string MediaMimeType(std::string_view path);

// The table's media type of path when it is one of `accepted`, else
// `fallback`: for a peer that takes only some types.
std::string MediaMimeTypeAmong(std::string_view path, std::initializer_list<std::string_view> accepted,
                               std::string_view fallback);

// Every type of the table (pages, scripts, styles, fonts and media), text
// types with "; charset=utf-8"; "application/octet-stream" when unknown.
std::string_view assetMimeType(std::string_view path);

}  // namespace rv
