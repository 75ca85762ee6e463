/*
 * Turns the embedded layout.json into one constant table of caption styles, waveform figures and
 * platform presets, and computes pixel insets from a safe zone. The first call to templateLayout()
 * parses the text; later calls return the same object, so pointers and references taken from it
 * stay valid while the program runs.
 */
#include "templates/layout.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/json.h"

extern "C" {
extern const char rv_layout_begin[];
extern const char rv_layout_end[];
}

namespace rv::templates {

namespace {

TemplateLayout parseLayout(std::string_view text) {
  TemplateLayout out;
  try {
    const Json j = Json::parse(text);
    // at() throws on a missing key, so an incomplete file ends in the catch below instead of
    // leaving a field at its default.
    out.textMargin = j.at("text").at("margin").get<int>();
    const Json& styles = j.at("captionStyles");
    auto style = [&](const char* name) {
      const Json& s = styles.at(name);
      return CaptionStyle{s.at("fontSize").get<int>(), s.at("bold").get<bool>()};
    };
    out.tiktok = style("tiktok");
    out.reels = style("reels");
    out.minimal = style("minimal");
    out.subtitle = style("subtitle");
    const Json& w = j.at("waveform");
    // Filled by position: the values must follow the order of the members in WaveformLayout, and
    // the same holds for PlatformPreset and SafeZone below. Two swapped doubles would still
    // compile.
    out.waveform = {w.at("barsLeft").get<double>(),        w.at("barsRight").get<double>(),
                    w.at("barsTop").get<double>(),         w.at("barsBottom").get<double>(),
                    w.at("barGap").get<double>(),          w.at("coverScale").get<double>(),
                    w.at("titleSizeDivisor").get<int>(),   w.at("titleSizeMin").get<int>(),
                    w.at("visualOpacity").get<double>()};
    for (const Json& p : j.at("platforms")) {
      const Json& z = p.at("safe");
      out.platforms.push_back({p.at("id").get<std::string>(), p.at("label").get<std::string>(),
                               p.at("width").get<int>(), p.at("height").get<int>(), p.at("maxSeconds").get<double>(),
                               {z.at("top").get<double>(), z.at("bottom").get<double>(), z.at("left").get<double>(),
                                z.at("right").get<double>()}});
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[Templates] The embedded layout.json is malformed: %s\n", e.what());
    std::abort();
  }
  return out;
}

}  // namespace

const CaptionStyle& TemplateLayout::captionStyle(std::string_view name) const {
  if (name == "reels") return reels;
  if (name == "minimal") return minimal;
  if (name == "subtitle") return subtitle;
  return tiktok;
}

const PlatformPreset* TemplateLayout::platform(std::string_view id) const {
  for (const auto& p : platforms)
    if (p.id == id) return &p;
  return nullptr;
}

SafeInsets safeInsets(const SafeZone& zone, int width, int height) {
  // Rounding up counts a partly covered pixel as covered. The 1e-9 undoes floating-point excess:
  // 0.07 of 100 comes out just above 7 and must give 7, not 8.
  auto px = [](double share, int size) { return static_cast<int>(std::ceil(share * size - 1e-9)); };
  return {px(zone.top, height), px(zone.bottom, height), px(zone.left, width), px(zone.right, width)};
}

std::string_view templateLayoutJson() {
  return {rv_layout_begin, static_cast<size_t>(rv_layout_end - rv_layout_begin)};
}

const TemplateLayout& templateLayout() {
  static const TemplateLayout layout = parseLayout(templateLayoutJson());
  return layout;
}

}  // namespace rv::templates
