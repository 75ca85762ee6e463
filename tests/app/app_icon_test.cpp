/*
 * Decodes the built-in icon with gdk-pixbuf and checks its dimensions, pixel layout and
 * transparent corner.
 */
#include "app/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

namespace rv::app {
namespace {

TEST(AppIcon, IsA1024PixelRgbaPng) {
  std::string_view png = appIconPng();
  // Also keeps substr(1, 3) in range; that skips the signature's non-ASCII first byte.
  ASSERT_GT(png.size(), 8u);
  EXPECT_EQ(png.substr(1, 3), "PNG");
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  ASSERT_NE(loader, nullptr);
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), &error);
  // A loader must be closed even after a failed write, but an already set GError must not be
  // passed again.
  ok = gdk_pixbuf_loader_close(loader, ok ? &error : nullptr) && ok;
  ASSERT_TRUE(ok) << (error ? error->message : "");
  GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 1024);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 1024);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(icon), 8);
  // Transparent corners: the icon is a rounded tile, not a full square.
  const guchar* pixels = gdk_pixbuf_get_pixels(icon);
  // Byte 3 is the first pixel's alpha.
  EXPECT_EQ(pixels[3], 0);
  g_object_unref(loader);
}

}  // namespace
}  // namespace rv::app
