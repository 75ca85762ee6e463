#include "templates/layout.h"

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
    out.waveform = {w.at("barsLeft").get<double>(),        w.at("barsRight").get<double>(),
                    w.at("barsTop").get<double>(),         w.at("barsBottom").get<double>(),
                    w.at("barGap").get<double>(),          w.at("coverScale").get<double>(),
                    w.at("titleSizeDivisor").get<int>(),   w.at("titleSizeMin").get<int>(),
                    w.at("visualOpacity").get<double>()};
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

std::string_view templateLayoutJson() {
  return {rv_layout_begin, static_cast<size_t>(rv_layout_end - rv_layout_begin)};
}

const TemplateLayout& templateLayout() {
  static const TemplateLayout layout = parseLayout(templateLayoutJson());
  return layout;
}

}  // namespace rv::templates
