// PNG encoding through libpng. libpng reports errors by longjmp, so the part
// that runs under setjmp holds no C++ object with a destructor; everything
// it needs is prepared by the caller.
#include <png.h>
#include <zlib.h>

#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <vector>

#include "templates/raster.h"

namespace rv::templates {

namespace {

struct PngErrorState {
  char message[256];
};

void onPngError(png_structp png, png_const_charp msg) {
  auto* state = static_cast<PngErrorState*>(png_get_error_ptr(png));
  std::snprintf(state->message, sizeof state->message, "%s", msg ? msg : "libpng error");
  png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Returns true on success; on failure state->message says why.
bool encodeRows(FILE* file, png_bytep* rows, int width, int height, PngErrorState* state) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, state, onPngError, onPngWarning);
  if (!png) {
    std::snprintf(state->message, sizeof state->message, "out of memory");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(state->message, sizeof state->message, "out of memory");
    return false;
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file);
  // The files are read once by FFmpeg and deleted: speed matters more than size.
  png_set_compression_level(png, 1);
  png_set_compression_strategy(png, Z_DEFAULT_STRATEGY);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE, PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

Result<void> writePng(const std::string& path, const Canvas& canvas) {
  FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return fail(errnoError("open " + path, errno));
  std::vector<png_bytep> rows(static_cast<size_t>(canvas.height));
  for (int y = 0; y < canvas.height; ++y)
    rows[static_cast<size_t>(y)] =
        const_cast<png_bytep>(canvas.pixels.data() + static_cast<size_t>(y) * canvas.width * 4);
  PngErrorState state{};
  bool ok = encodeRows(file, rows.data(), canvas.width, canvas.height, &state);
  if (!ok) {
    std::fclose(file);
    return fail(Error(fmt::format("write {}: {}", path, state.message), ErrorCode::Io));
  }
  if (std::fflush(file) != 0 || std::ferror(file)) {
    int err = errno;
    std::fclose(file);
    return fail(errnoError("write " + path, err));
  }
  if (std::fclose(file) != 0) return fail(errnoError("close " + path, errno));
  return {};
}

}  // namespace rv::templates
