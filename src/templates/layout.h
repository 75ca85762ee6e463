// The layout rules shared by the renderer and the Templates screen's live
// previews: layout.json in this folder, embedded in the executable and
// imported by the front end, so both draw with the same numbers.
#pragma once

#include <string_view>

namespace rv::templates {

struct CaptionStyle {
  int fontSize = 64;
  bool bold = true;
};

struct WaveformLayout {
  double barsLeft = 0, barsRight = 0, barsTop = 0, barsBottom = 0;  // fractions of the frame
  double barGap = 0;         // fraction of a bar's pitch left empty
  double coverScale = 0.5;   // the cover fits in this share of the frame
  int titleSizeDivisor = 18;
  int titleSizeMin = 32;
  double visualOpacity = 0.9;
};

struct TemplateLayout {
  int textMargin = 80;
  CaptionStyle tiktok, reels, minimal, subtitle;
  WaveformLayout waveform;

  // The style by name; an unknown name is "tiktok".
  [[nodiscard]] const CaptionStyle& captionStyle(std::string_view name) const;
};

// Parsed once; the embedded file is checked by the tests, so a malformed
// one is a build fault and aborts with a message.
[[nodiscard]] const TemplateLayout& templateLayout();

// The embedded file's text.
[[nodiscard]] std::string_view templateLayoutJson();

}  // namespace rv::templates
