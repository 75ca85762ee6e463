/*
 * Returns a view of the icon bytes lying between two external symbols, without copying.
 */
#include "app/app_icon.h"

extern "C" const char rv_app_icon_begin[];
extern "C" const char rv_app_icon_end[];

namespace rv::app {

std::string_view appIconPng() {
  return std::string_view(rv_app_icon_begin, static_cast<size_t>(rv_app_icon_end - rv_app_icon_begin));
}

}  // namespace rv::app
