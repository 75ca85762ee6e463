// The layout rules shared by the renderer and the Templates screen's live
// previews: layout.json in this folder, embedded in the executable and
// imported by the front end, so both draw with the same numbers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// The regions a platform's interface covers, as fractions of the frame's
// height (top, bottom) and width (left, right).
struct SafeZone {
  double top = 0, bottom = 0, left = 0, right = 0;
};

// A platform's format: its frame, its length limit and its safe zone. The
// figures and where each comes from are in layout.json ("platforms").
struct PlatformPreset {
  std::string id;     // "tiktok", "youtube", "x", … (the command line's --formats)
  std::string label;  // "TikTok", …
  int width = 0;
  int height = 0;
  double maxSeconds = 0;
  SafeZone safe;
};

// Insets in pixels of a frame: where a template's text may go.
struct SafeInsets {
  int top = 0, bottom = 0, left = 0, right = 0;
  bool operator==(const SafeInsets&) const = default;
};
// The zone on a W x H frame, rounded up to whole pixels.
SafeInsets safeInsets(const SafeZone& zone, int width, int height);

struct TemplateLayout {
  int textMargin = 80;
  CaptionStyle tiktok, reels, minimal, subtitle;
  WaveformLayout waveform;
  std::vector<PlatformPreset> platforms;  // in the table's order

  // The style by name; an unknown name is "tiktok".
  [[nodiscard]] const CaptionStyle& captionStyle(std::string_view name) const;
  // The preset by id; nullptr for an unknown one.
  [[nodiscard]] const PlatformPreset* platform(std::string_view id) const;
};

// Parsed once; the embedded file is checked by the tests, so a malformed
// one is a build fault and aborts with a message.
[[nodiscard]] const TemplateLayout& templateLayout();

// The embedded file's text.
[[nodiscard]] std::string_view templateLayoutJson();

}  // namespace rv::templates
