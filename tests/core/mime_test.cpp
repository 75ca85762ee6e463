/*
 * Pins two extension-to-type tables by running each path through the lookup and comparing the
 * whole string. MediaMimeType covers video, audio and raster images and falls back to
 * application/octet-stream, while assetMimeType also knows page, script, style and font types. The
 * same extension can therefore differ: .svg is octet-stream as media and image/svg+xml as an
 * asset.
 */
#include "core/mime.h"

#include <gtest/gtest.h>

namespace rv {
namespace {

TEST(MediaMimeType, Table) {
  // Only the last extension of the last path component counts, in either letter case. a.tar.png is
  // a PNG, a.mp4. ends in an empty extension, and /dir.mp4/file has none because its dot belongs
  // to the directory. Backslashes separate components as well.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"a.mp4", "video/mp4"},          {"a.MOV", "video/quicktime"},   {"a.webm", "video/webm"},
      {"a.mkv", "video/x-matroska"},   {"a.avi", "video/x-msvideo"},   {"a.mp3", "audio/mpeg"},
      {"a.wav", "audio/wav"},          {"a.aac", "audio/aac"},         {"a.m4a", "audio/mp4"},
      {"a.ogg", "audio/ogg"},          {"a.flac", "audio/flac"},       {"a.png", "image/png"},
      {"/x/a.JPG", "image/jpeg"},      {"a.jpeg", "image/jpeg"},       {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},        {"a.txt", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {"/dir.mp4/file", "application/octet-stream"},
      {"C:\\v.mp4\\file", "application/octet-stream"}, {"C:\\v\\clip.Mp4", "video/mp4"},
      {"a.tar.png", "image/png"},      {"a.mp4.", "application/octet-stream"},
      {"", "application/octet-stream"},
      // Page and script types are never answered for media files.
      {"page.html", "application/octet-stream"}, {"x.js", "application/octet-stream"},
      {"a.svg", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaMimeType(c.path), c.want) << c.path;
}

TEST(AssetMimeType, Table) {
  // Text types carry a charset, JSON does not. /a.js.map goes by .map and so answers as JSON, not
  // as script.
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/assets/a.js", "text/javascript; charset=utf-8"},
      {"/assets/a.mjs", "text/javascript; charset=utf-8"}, {"/assets/a.css", "text/css; charset=utf-8"},
      {"/a.json", "application/json"},          {"/a.js.map", "application/json"},
      {"/logo.png", "image/png"},               {"/logo.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},         {"/f.woff2", "font/woff2"},
      {"/f.woff", "font/woff"},                 {"/legal/NOTICE.txt", "text/plain; charset=utf-8"},
      {"/clip.mp4", "video/mp4"},               {"/LICENSE", "application/octet-stream"},
      {"/a.exe", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(assetMimeType(c.path), c.want) << c.path;
}

}  // namespace
}  // namespace rv
