/*
 * Pins down how a render request turns into a plan: defaults, limits, exact error texts, the order
 * in which checks fail, and the paths the plan ends up holding. The fixture's helper passes a
 * RenderRequest to validateRequest with an output folder of its own. Many tests then reduce the
 * result to one string, "<ok>" or the error message, and compare it with a table row. The property
 * readers, asset helpers and name generator are also called directly, so a failure there can be
 * told apart from one in the whole validation. Messages are mostly compared in full, so rewording
 * one in the validator means changing it here too.
 */
#include "templates/plan.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <regex>

#include "core/service.h"
#include "template_test_support.h"

namespace rv::templates {
namespace {

using tpltest::TempDir;
namespace fs = std::filesystem;

// A request validated against a fresh output folder.
class ValidateTest : public ::testing::Test {
protected:
  // The "out" folder is not created here; validateRequest makes it, and tests later rely on it
  // existing. The request is taken by value, so a test can change one field and validate the same
  // request again. Repeated calls within a test share the folder.
  Result<RenderPlan> validate(RenderRequest r) { return validateRequest(r, m_dir.file("out")); }
  // Folding success and failure into one string lets accepted and refused inputs share a single
  // expect column.
  std::string errorOf(RenderRequest r) {
    auto p = validate(std::move(r));
    return p ? std::string("<ok>") : p.error().message();
  }
  // TextOverlay is the default because it validates without assets or props, so whatever a test
  // then sets is the sole reason for a failure.
  RenderRequest request(std::string id = "TextOverlay") {
    RenderRequest r;
    r.templateId = std::move(id);
    return r;
  }
  // GoogleTest builds a new fixture object for each test, so files left by one test are not seen
  // by the next.
  TempDir m_dir;
};

// The position of an entry is part of what is checked, not just its presence. The size check is an
// ASSERT because the indexing below would run past the end of a shorter list.
TEST(Catalogue, FourTemplatesInOrder) {
  const auto& c = catalogue();
  ASSERT_EQ(c.size(), 4u);
  // Comparing the dumped text also fixes the key order (id, label, description, not alphabetical)
  // and shows that no further key is written.
  EXPECT_EQ(Json(c[0]).dump(),
            R"({"id":"TextOverlay","label":"Text Overlay","description":"Animated text over a color or image background."})");
  EXPECT_EQ(c[1].id, "AnimatedCaption");
  EXPECT_EQ(c[1].label, "Animated Caption");
  EXPECT_EQ(c[1].description, "Burned-in captions over video.");
  EXPECT_EQ(c[2].id, "KenBurnsSlideshow");
  EXPECT_EQ(c[2].label, "Slideshow (Ken Burns)");
  EXPECT_EQ(c[2].description, "Image slideshow with pan, zoom, and transitions.");
  EXPECT_EQ(c[3].id, "WaveformVisualizer");
  EXPECT_EQ(c[3].label, "Waveform Visualizer");
  EXPECT_EQ(c[3].description, "Audio waveform with an optional cover image.");
}

// Unset fields take their defaults: 180 frames at 30 fps give the 6.0 seconds expected below.
TEST_F(ValidateTest, OnlyTemplateIdGivesTheDefaults) {
  auto p = validate(request());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->templateId, "TextOverlay");
  EXPECT_EQ(p->width, 1920);
  EXPECT_EQ(p->height, 1080);
  EXPECT_EQ(p->fps, 30);
  EXPECT_EQ(p->durationInFrames, 180);
  EXPECT_DOUBLE_EQ(p->durationSeconds, 6.0);
  EXPECT_EQ(p->quality, "medium");
  // Defaults for props are not written into the plan. It keeps an empty object, and the reader
  // called at the end of this test supplies the default text when asked.
  EXPECT_TRUE(p->props.is_object());
  EXPECT_TRUE(p->props.empty());
  EXPECT_TRUE(p->assets.empty());
  // The generated name depends on the clock, so only its shape is matched: eight date digits, six
  // time digits and three for milliseconds. The exact digits are checked in the DefaultOutputName
  // test.
  std::string name = fs::path(p->outputPath).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(TextOverlay-\d{8}-\d{6}\.\d{3}\.mp4)"))) << name;
  // The plan holds a resolved path, so the expected folder has to be resolved too, or the test
  // would fail where the temporary directory is reached through a link.
  EXPECT_EQ(fs::path(p->outputPath).parent_path(), fs::canonical(m_dir.file("out")));
  auto text = stringProp(p->props, "text", "Hello from Reelvane", 1, 500);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "Hello from Reelvane");
}

// Either field may name the template, and both may be given if they agree. The WaveformVisualizer
// row proves agreement indirectly: it gets past the id check and fails on the missing audio. Ids
// are case-sensitive, and a quote inside an unknown id is escaped in the message.
TEST_F(ValidateTest, TemplateIdAndCompositionId) {
  struct Case {
    std::string templateId, compositionId, expect;
  };
  const Case cases[] = {
      {"TextOverlay", "AnimatedCaption", "templateId and compositionId disagree"},
      {"", "AnimatedCaption", "<ok>"},
      {"WaveformVisualizer", "WaveformVisualizer", "WaveformVisualizer requires audioPath"},
      {"", "", "unknown template \"\""},
      {"textoverlay", "", "unknown template \"textoverlay\""},
      {"Bad\"Id", "", "unknown template \"Bad\\\"Id\""},
  };
  for (const auto& c : cases) {
    RenderRequest r;
    r.templateId = c.templateId;
    r.compositionId = c.compositionId;
    EXPECT_EQ(errorOf(r), c.expect) << c.templateId << "/" << c.compositionId;
  }
}

// Zero means "use the default" for that dimension alone, so 0x720 becomes 1920x720, while negative
// values are refused rather than treated as unset. The bad rows sit next to the limits: 4098 is
// the first even number above 4096, 14 the first even one below 16, and 1081 is in range but odd.
TEST_F(ValidateTest, FrameSize) {
  const std::string bad = "width and height must be even and within 16x16 to 4096x4096";
  struct Case {
    int64_t w, h;
    std::string expect;
    int wantW, wantH;
  };
  const Case cases[] = {
      {4096, 16, "<ok>", 4096, 16}, {16, 4096, "<ok>", 16, 4096}, {0, 0, "<ok>", 1920, 1080},
      {0, 720, "<ok>", 1920, 720},  {4098, 16, bad},              {15, 16, bad},
      {1080, 1081, bad},            {14, 16, bad},                {-2, 16, bad},
      {16, -1080, bad},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.width = c.w, r.height = c.h;
    auto p = validate(r);
    EXPECT_EQ(p ? std::string("<ok>") : p.error().message(), c.expect) << c.w << "x" << c.h;
    // A plan exists only on success, so the wanted sizes are read only there, and refused rows
    // leave them at zero.
    if (p) {
      EXPECT_EQ(std::pair(p->width, p->height), std::pair(c.wantW, c.wantH));
    }
  }
}

// The one-hour limit is counted in frames and so scales with fps: 30 * 3600 = 108000 and 120 *
// 3600 = 432000, with one frame more refused. A zero duration means six seconds at the requested
// rate, not a fixed 180 frames, so 24 fps gives 144.
TEST_F(ValidateTest, FpsAndDuration) {
  const std::string badFps = "fps must be between 1 and 120";
  const std::string badDur = "durationInFrames must be between one frame and one hour";
  struct Case {
    int64_t fps, frames;
    std::string expect;
    int wantFps, wantFrames;
  };
  const Case cases[] = {
      {30, 108000, "<ok>", 30, 108000}, {30, 108001, badDur},    {120, 432000, "<ok>", 120, 432000},
      {120, 432001, badDur},            {0, 0, "<ok>", 30, 180}, {24, 0, "<ok>", 24, 144},
      {1, 1, "<ok>", 1, 1},             {121, 1, badFps},        {-1, 1, badFps},
      {30, -5, badDur},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.fps = c.fps, r.durationInFrames = c.frames;
    auto p = validate(r);
    EXPECT_EQ(p ? std::string("<ok>") : p.error().message(), c.expect) << c.fps << "/" << c.frames;
    if (p) {
      EXPECT_EQ(p->fps, c.wantFps);
      EXPECT_EQ(p->durationInFrames, c.wantFrames);
      // The cast keeps this a floating-point division; with two ints, a row that is not a whole
      // number of seconds would be truncated.
      EXPECT_DOUBLE_EQ(p->durationSeconds, static_cast<double>(c.wantFrames) / c.wantFps);
    }
  }
}

// An empty string selects the default, h264 or medium. Other values must match exactly, including
// case, so "H264" and "High" are refused.
TEST_F(ValidateTest, CodecAndQuality) {
  struct Case {
    std::string codec, quality, expect, wantQuality;
  };
  const Case cases[] = {
      {"", "", "<ok>", "medium"},
      {"h264", "high", "<ok>", "high"},
      {"", "fast", "<ok>", "fast"},
      {"H264", "", "codec must be h264"},
      {"hevc", "", "codec must be h264"},
      {"", "High", "quality must be high, medium, or fast"},
      {"", "slow", "quality must be high, medium, or fast"},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.codec = c.codec, r.quality = c.quality;
    auto p = validate(r);
    EXPECT_EQ(p ? std::string("<ok>") : p.error().message(), c.expect) << c.codec << "/" << c.quality;
    if (p) {
      EXPECT_EQ(p->quality, c.wantQuality);
    }
  }
}

// This is the strict naming rule. The rows accept a stem that starts with a letter or digit and
// goes on with letters, digits, dots, underscores or hyphens, followed by a lower-case .mp4.
// Separators of both kinds, spaces and a bare ".mp4" are refused.
TEST_F(ValidateTest, OutputNames) {
  const std::string bad = "outputName must be a simple .mp4 filename";
  // One 'a' and 127 'b' make 128 characters, the longest stem accepted here. The table puts one
  // more 'a' in front to get 129, which is refused.
  const std::string stem128 = "a" + std::string(127, 'b');
  struct Case {
    std::string name, expect;
  };
  const Case cases[] = {
      {"clip.mp4", "<ok>"},
      {stem128 + ".mp4", "<ok>"},
      {"A.b_c-d.mp4", "<ok>"},
      {"0.mp4", "<ok>"},
      {"a" + stem128 + ".mp4", bad},
      {"my clip.mp4", bad},
      {"-clip.mp4", bad},
      {".clip.mp4", bad},
      {"clip.MP4", bad},
      {"clip.mov", bad},
      {"sub\\clip.mp4", bad},
      {"sub/clip.mp4", bad},
      {"../clip.mp4", bad},
      {"clip.mp4/", bad},
      {".mp4", bad},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.outputName = c.name;
    auto p = validate(r);
    EXPECT_EQ(p ? std::string("<ok>") : p.error().message(), c.expect) << c.name;
    if (p) {
      EXPECT_EQ(fs::path(p->outputPath).filename().string(), c.name);
    }
  }
}

// The command line's names: any one file name ending in .mp4. The window's
// rule above is unchanged for the same names.
TEST_F(ValidateTest, AnyFileNameOutputs) {
  // The length limit covers the whole name in bytes: 251 + 4 for ".mp4" is 255 and passes, 252 + 4
  // is 256 and fails. The extension may be upper case here. The name ".." contains no separator,
  // so it is the extension check that refuses it. Messages show a broken byte as \xff and a
  // newline as \n, which keeps the error itself printable.
  struct Named {
    std::string name, expect;
  } cases[] = {
      {"My Video (final).mp4", "<ok>"},
      {"caf\xC3\xA9 \xE2\x80\x93 #1, [draft] & more!.MP4", "<ok>"},
      {".clip.mp4", "<ok>"},
      {"-clip.mp4", "<ok>"},
      {std::string(251, 'x') + ".mp4", "<ok>"},
      {std::string(252, 'x') + ".mp4", "the output name is longer than 255 bytes"},
      {"sub/clip.mp4", "the output name \"sub/clip.mp4\" must be a file name, not a path"},
      {"../clip.mp4", "the output name \"../clip.mp4\" must be a file name, not a path"},
      {"clip.mov", "the output name \"clip.mov\" must end in .mp4"},
      {"..", "the output name \"..\" must end in .mp4"},
      {"bad\xFF.mp4", "the output name \"bad\\xff.mp4\" is not UTF-8 text"},
      {"line\nbreak.mp4", "the output name \"line\\nbreak.mp4\" must not contain control characters"},
  };
  for (const auto& c : cases) {
    auto r = request();
    r.outputName = c.name;
    r.outputNames = OutputNames::AnyFileName;
    auto p = validate(r);
    EXPECT_EQ(p ? std::string("<ok>") : p.error().message(), c.expect) << c.name;
    if (p) EXPECT_EQ(fs::path(p->outputPath).filename().string(), c.name);
    // The same request is validated again under the strict rule, which must refuse each name the
    // looser rule has just accepted. This keeps the two modes from drifting together.
    r.outputNames = OutputNames::Simple;
    if (c.expect == "<ok>") EXPECT_FALSE(validate(r)) << c.name;
  }
}

// The name is built from local time, so the zone is pinned to UTC; otherwise the expected digits
// would depend on the machine running the test.
TEST(DefaultOutputName, LocalDateAndMilliseconds) {
  const char* old = std::getenv("TZ");
  // The value is copied because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  // Makes the C library read TZ again, so that the new zone is the one in use for the conversions
  // below.
  tzset();
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so this is 31 January 2025, 14:25:01.
  tm.tm_year = 2025 - 1900, tm.tm_mon = 0, tm.tm_mday = 31, tm.tm_hour = 14, tm.tm_min = 25, tm.tm_sec = 1;
  // timegm reads the fields as UTC, matching the zone set above. The added 123 ms must appear as
  // ".123", and the second call, with no fraction, must still print three digits, ".000".
  auto t = std::chrono::system_clock::from_time_t(timegm(&tm)) + std::chrono::milliseconds(123);
  EXPECT_EQ(defaultOutputName("TextOverlay", t), "TextOverlay-20250131-142501.123.mp4");
  EXPECT_EQ(defaultOutputName("AnimatedCaption", std::chrono::system_clock::from_time_t(timegm(&tm))),
            "AnimatedCaption-20250131-142501.000.mp4");
  // Testing the pointer rather than the saved string tells an unset TZ from one set to an empty
  // string. The checks above are EXPECTs, which do not return early, so a failed one still reaches
  // this restore and later tests in the process keep their zone.
  if (old) setenv("TZ", saved.c_str(), 1);
  else unsetenv("TZ");
  tzset();
}

TEST_F(ValidateTest, OutputFolderAndLinks) {
  // A symbolic link where the output would go is refused, even a dangling one.
  fs::create_directories(m_dir.file("out"));
  // The link's target is never created. A check that follows links would find nothing there and
  // let the name through, so the link itself has to be examined.
  fs::create_symlink(m_dir.file("elsewhere.mp4"), m_dir.file("out/link.mp4"));
  auto r = request();
  r.outputName = "link.mp4";
  EXPECT_EQ(errorOf(r), "outputName must not refer to a symbolic link");

  // An existing regular file passes here (the export step refuses it later).
  tpltest::writeText(m_dir.file("out/exists.mp4"), "x");
  r.outputName = "exists.mp4";
  EXPECT_EQ(errorOf(r), "<ok>");

  // The folder itself is created with its parents and resolved through links.
  fs::create_symlink(m_dir.file("real"), m_dir.file("linked"));
  // The link was made before its target; by the time of validation the target exists and the link
  // resolves. The request names linked/a/b, and the plan must hold real/a/b.
  fs::create_directories(m_dir.file("real"));
  auto p = validateRequest(request(), m_dir.file("linked/a/b"));
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(fs::path(p->outputPath).parent_path(), fs::canonical(m_dir.file("real")) / "a" / "b");

  // A folder that cannot be created.
  tpltest::writeText(m_dir.file("plainfile"), "x");
  // A regular file stands where a parent folder is needed, so creating the directory fails
  // whatever the user's permissions are.
  auto bad = validateRequest(request(), m_dir.file("plainfile/out"));
  ASSERT_FALSE(bad);
  // Only the prefix is compared, because the rest describes the system's error and can differ
  // between platforms.
  EXPECT_TRUE(bad.error().message().starts_with("create output directory: ")) << bad.error().message();
}

// Up to the last step the request carries two faults at once, and the message shows which check
// runs first. Each step then repairs the reported fault and adds one for a later check. The
// sequence proved is template, size, fps, codec, output name, assets, props; a reordering in the
// validator fails at the step where two checks have changed places.
TEST_F(ValidateTest, OrderOfChecks) {
  // The first failing check wins: size before fps before codec before name.
  auto r = request("Nope");
  r.width = 3;
  EXPECT_EQ(errorOf(r), "unknown template \"Nope\"");
  r.templateId = "TextOverlay";
  r.fps = 500;
  EXPECT_EQ(errorOf(r), "width and height must be even and within 16x16 to 4096x4096");
  r.width = 0;
  r.codec = "vp9";
  EXPECT_EQ(errorOf(r), "fps must be between 1 and 120");
  r.fps = 0;
  r.outputName = "bad name";
  EXPECT_EQ(errorOf(r), "codec must be h264");
  r.codec = "";
  r.assets["nope"] = "/x.png";
  EXPECT_EQ(errorOf(r), "outputName must be a simple .mp4 filename");
  r.outputName = "";
  r.props = Json{{"fontSize", "big"}};
  EXPECT_EQ(errorOf(r), "asset \"nope\" is not valid for TextOverlay");
  r.assets.clear();
  EXPECT_EQ(errorOf(r), "fontSize must be between 24 and 220");
}

// ---- Property readers -----------------------------------------------------------

TEST(PropertyReaders, TypesAndRanges) {
  // The readers return different value types, so each is wrapped as a function from props to
  // string, which lets one table hold them all.
  struct Case {
    const char* what;
    std::function<std::string(const Json&)> read;
    Json props;
    std::string expect;  // the value read, or the error
  };
  // A value read successfully gets a leading "=", so an empty title ("=") cannot be mistaken for
  // an error or for an empty expectation. fmt prints a whole double without a fraction, which is
  // why font size 220 shows as "=220".
  auto str = [](auto r) { return r ? fmt::format("={}", *r) : r.error().message(); };
  auto text = [&](const Json& p) { return str(stringProp(p, "text", "Hello from Reelvane", 1, 500)); };
  auto title = [&](const Json& p) { return str(stringProp(p, "title", "", 0, 200)); };
  // Both limits are inclusive: 220 is accepted and 23.9 refused. Numeric text and booleans are not
  // converted; they get the same range message as a number outside the limits.
  auto fontSize = [&](const Json& p) { return str(numberProp(p, "fontSize", 96, 24, 220)); };
  auto smoothing = [&](const Json& p) { return str(numberProp(p, "smoothing", 0.7, 0.1, 0.95)); };
  // An integer is judged by value, not by JSON type, so 64.0 reads as 64 and 64.5 is refused. The
  // range is checked first: 300.5 breaks both rules and reports the range.
  auto barCount = [&](const Json& p) { return str(integerProp(p, "barCount", 64, 16, 256)); };
  auto weight = [&](const Json& p) {
    return str(enumProp(p, "fontWeight", "800", {"400", "600", "700", "800", "900"}));
  };
  // Null is an error for a boolean, while for text, numbers and colours it counts as absent and
  // gives the default.
  auto gradient = [&](const Json& p) { return str(booleanProp(p, "gradient", false)); };
  auto kenBurns = [&](const Json& p) { return str(booleanProp(p, "kenBurns", true)); };
  auto colour = [&](const Json& p) { return str(colorProp(p, "backgroundColor", "#0d1117")); };
  // NaN compares false with both limits, so a check written as "below the minimum or above the
  // maximum" would let it pass. JSON text has no way to write NaN or infinity, so these values are
  // put into the props directly.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"text absent", text, Json::object(), "=Hello from Reelvane"},
      {"text null", text, {{"text", nullptr}}, "=Hello from Reelvane"},
      {"text empty", text, {{"text", ""}}, "text must contain 1 to 500 characters"},
      {"text 500 code points", text, {{"text", std::string(250, 'a') + [] {
                                         // Each appended pair of bytes is one character, so with
                                         // the 250 'a' the text has 500 code points in 750 bytes.
                                         // It passes only if the limit counts code points rather
                                         // than bytes.
                                         std::string s;
                                         for (int i = 0; i < 250; ++i) s += "\xC3\xA9";
                                         return s;
                                       }()}},
       ""},
      {"text 501", text, {{"text", std::string(501, 'a')}}, "text must contain 1 to 500 characters"},
      {"text number", text, {{"text", 5}}, "text must contain 1 to 500 characters"},
      {"title empty is fine", title, {{"title", ""}}, "="},
      {"fontSize text", fontSize, {{"fontSize", "96"}}, "fontSize must be between 24 and 220"},
      {"fontSize bool", fontSize, {{"fontSize", true}}, "fontSize must be between 24 and 220"},
      {"fontSize low", fontSize, {{"fontSize", 23.9}}, "fontSize must be between 24 and 220"},
      {"fontSize edge", fontSize, {{"fontSize", 220}}, "=220"},
      {"fontSize NaN", fontSize, {{"fontSize", nan}}, "fontSize must be between 24 and 220"},
      {"fontSize inf", fontSize, {{"fontSize", inf}}, "fontSize must be between 24 and 220"},
      {"fontSize null", fontSize, {{"fontSize", nullptr}}, "=96"},
      {"smoothing 0.96", smoothing, {{"smoothing", 0.96}}, "smoothing must be between 0.1 and 0.95"},
      {"smoothing 0.95", smoothing, {{"smoothing", 0.95}}, "=0.95"},
      {"barCount fraction", barCount, {{"barCount", 64.5}}, "barCount must be an integer"},
      {"barCount 64.0", barCount, {{"barCount", 64.0}}, "=64"},
      {"barCount range first", barCount, {{"barCount", 300.5}}, "barCount must be between 16 and 256"},
      {"fontWeight number", weight, {{"fontWeight", 800}}, "fontWeight must be one of 400, 600, 700, 800, 900"},
      {"fontWeight 600", weight, {{"fontWeight", "600"}}, "=600"},
      {"gradient null", gradient, {{"gradient", nullptr}}, "gradient must be a boolean"},
      {"gradient text", gradient, {{"gradient", "true"}}, "gradient must be a boolean"},
      {"gradient true", gradient, {{"gradient", true}}, "=true"},
      {"kenBurns absent", kenBurns, Json::object(), "=true"},
      {"colour upper", colour, {{"backgroundColor", "#ABCDEF"}}, "=#abcdef"},
      {"colour short", colour, {{"backgroundColor", "#abc"}}, "backgroundColor must be a six-digit hex color"},
      {"colour long", colour, {{"backgroundColor", "#aabbccdd"}}, "backgroundColor must be a six-digit hex color"},
      {"colour no hash", colour, {{"backgroundColor", "abcdef"}}, "backgroundColor must be a six-digit hex color"},
      {"colour null", colour, {{"backgroundColor", nullptr}}, "=#0d1117"},
  };
  for (const auto& c : cases) {
    std::string got = c.read(c.props);
    // An empty expectation means that any successful read will do; it spares the table from
    // repeating the 500-character text.
    if (c.expect.empty()) EXPECT_TRUE(got.starts_with("=")) << c.what << ": " << got;
    else EXPECT_EQ(got, c.expect) << c.what;
  }
}

// The message lists the choices in the order the caller passed them, so reordering that list
// changes the user-visible text.
TEST(PropertyReaders, EnumIsCaseSensitiveAndJoinsTheList) {
  Json p = {{"style", "TikTok"}};
  auto r = enumProp(p, "style", "tiktok", {"tiktok", "reels", "minimal", "subtitle"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "style must be one of tiktok, reels, minimal, subtitle");
}

// Digits of either case are accepted and alpha is set to 255. The refused strings are one digit
// short, lack the hash, end in a space, hold a non-hex digit, or are empty. The error names no
// property, unlike the one from colorProp.
TEST(ParseColor, Channels) {
  auto c = parseColor("#0D1117");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Rgba{0x0d, 0x11, 0x17, 255}));
  for (const char* bad : {"#0d111", "0d1117", "#0d1117 ", "#gg1117", ""}) {
    auto e = parseColor(bad);
    ASSERT_FALSE(e) << bad;
    EXPECT_EQ(e.error().message(), "invalid color");
  }
}

// ---- Props per template -------------------------------------------------------

TEST_F(ValidateTest, TemplateProps) {
  TempDir media;
  std::string png = media.file("a.png"), wav = media.file("a.wav");
  tpltest::writeText(png, "png");
  tpltest::writeText(wav, "wav");
  // Words are joined by two spaces, so words(3) is "w0  w1  w2". This checks that a run of spaces
  // separates words once: splitting at each single space would turn 50 words into 99 pieces and
  // fail the limit of 50.
  auto words = [](int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? "  " : "") + std::string("w") + std::to_string(i);
    return s;
  };
  struct Case {
    std::string id;
    Json props;
    std::map<std::string, std::string> assets;
    std::string expect;
  };
  // Some rows cover more than a single range. The transition must be strictly shorter than the
  // time per image: 1 against 1 fails, 0.9 against 1 passes, and 2 alone passes because the
  // default time per image is longer. With two bad colours the background is reported first. A
  // caption of spaces passes, since its length is what counts, and unknown props are ignored.
  const Case cases[] = {
      {"TextOverlay", {{"text", nullptr}, {"gradient", false}}, {}, "<ok>"},
      {"TextOverlay", {{"gradient", nullptr}}, {}, "gradient must be a boolean"},
      {"TextOverlay", {{"unknownProp", "ignored"}}, {}, "<ok>"},
      {"TextOverlay", {{"textColor", "#FFF"}}, {}, "textColor must be a six-digit hex color"},
      {"TextOverlay", {{"backgroundColor", "red"}, {"textColor", "#FFF"}}, {},
       "backgroundColor must be a six-digit hex color"},
      {"AnimatedCaption", {{"caption", words(50)}}, {}, "<ok>"},
      {"AnimatedCaption", {{"caption", words(51)}}, {}, "caption must contain at most 50 words"},
      {"AnimatedCaption", {{"caption", "     "}}, {}, "<ok>"},
      {"AnimatedCaption", {{"caption", ""}}, {}, "caption must contain 1 to 2000 characters"},
      {"AnimatedCaption", {{"caption", std::string(2001, 'x')}}, {}, "caption must contain 1 to 2000 characters"},
      {"AnimatedCaption", {{"caption", "a"}, {"wordDuration", 2}}, {}, "wordDuration must be between 3 and 30"},
      {"AnimatedCaption", {{"caption", "a"}, {"wordDuration", 7.5}}, {}, "wordDuration must be an integer"},
      {"AnimatedCaption", {{"caption", "a"}, {"position", "center"}}, {},
       "position must be one of top, middle, bottom"},
      {"AnimatedCaption", {{"caption", "a"}, {"baseColor", "#12345"}}, {}, "baseColor must be a six-digit hex color"},
      {"KenBurnsSlideshow", Json::object(), {}, "KenBurnsSlideshow requires at least one image"},
      {"KenBurnsSlideshow", {{"secondsPerImage", 1}, {"transitionDuration", 1}}, {{"images.0", png}},
       "transitionDuration must be shorter than secondsPerImage"},
      {"KenBurnsSlideshow", {{"secondsPerImage", 1}, {"transitionDuration", 0.9}}, {{"images.0", png}}, "<ok>"},
      {"KenBurnsSlideshow", {{"transitionDuration", 2}}, {{"images.0", png}}, "<ok>"},
      {"KenBurnsSlideshow", {{"secondsPerImage", 2}, {"transitionDuration", 2}}, {{"images.0", png}},
       "transitionDuration must be shorter than secondsPerImage"},
      {"KenBurnsSlideshow", {{"zoomAmount", 0.51}}, {{"images.0", png}}, "zoomAmount must be between 0 and 0.5"},
      {"KenBurnsSlideshow", {{"transitionType", "wipe"}}, {{"images.0", png}},
       "transitionType must be one of fade, slide"},
      {"WaveformVisualizer", Json::object(), {}, "WaveformVisualizer requires audioPath"},
      {"WaveformVisualizer", {{"mode", "circle"}, {"title", std::string(200, 't')}}, {{"audioPath", wav}}, "<ok>"},
      {"WaveformVisualizer", {{"title", std::string(201, 't')}}, {{"audioPath", wav}},
       "title must contain 0 to 200 characters"},
      {"WaveformVisualizer", {{"amplitude", 0.4}}, {{"audioPath", wav}}, "amplitude must be between 0.5 and 6"},
  };
  for (const auto& c : cases) {
    auto r = request(c.id);
    r.props = c.props;
    r.assets = c.assets;
    // The props are cut to 80 characters because some captions here run to 2001 and would swamp
    // the failure message.
    EXPECT_EQ(errorOf(r), c.expect) << c.id << " " << c.props.dump().substr(0, 80);
  }
}

// Validation checks a colour but leaves its spelling alone, and keeps keys it does not know. Code
// that uses a plan must therefore read colours through colorProp to get the lower-case form with
// defaults applied.
TEST_F(ValidateTest, PropsKeptAsReceivedAndColoursNormalisedByTheReader) {
  auto r = request();
  r.props = {{"backgroundColor", "#ABCDEF"}, {"extra", {1, 2}}};
  auto p = validate(r);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->props, r.props);
  auto c = colorProp(p->props, "backgroundColor", "#0d1117");
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, "#abcdef");
}

// ---- Assets -----------------------------------------------------------------

TEST(AssetExtension, Table) {
  // The check works on the path text alone, so none of these files need to exist. The key selects
  // the accepted extensions, which are compared without regard to case. The extension must belong
  // to the last path component, and a backslash also ends a component: "/a.png/photo" and
  // "/a.png\photo" both count as having none.
  struct Case {
    std::string key, path;
    bool ok;
  };
  const Case cases[] = {
      {"imagePath", "/a/PHOTO.JPG", true},     {"imagePath", "/a/photo.gif", false},
      {"imagePath", "/a/b.webp", true},        {"imagePath", "/a/b.jpeg", true},
      {"coverImage", "/a/b.png", true},        {"images.3", "/a/b.Png", true},
      {"videoPath", "/a/b.MKV", true},         {"videoPath", "/a/b.png", false},
      {"videoPath", "/a/b.webm", true},        {"audioPath", "/a/b.flac", true},
      {"audioPath", "/a/b.OGG", true},         {"audioPath", "/a/b.mp4", false},
      {"imagePath", "/a.png/photo", false},    {"imagePath", "/a.png\\photo", false},
      {"imagePath", "/a/noextension", false},  {"imagePath", "/a/trailingdot.", false},
  };
  for (const auto& c : cases) EXPECT_EQ(assetExtensionAllowed(c.key, c.path), c.ok) << c.key << " " << c.path;
}

TEST(IndexedAssets, OrderedByNumber) {
  // The map sorts keys as text, which puts "images.10" before "images.2", so the function has to
  // order them by number. Keys whose suffix is not plain digits, signed ones included, are skipped
  // here without an error; validateAssets is what reports such keys.
  std::map<std::string, std::string> a = {{"images.10", "ten"}, {"images.2", "two"}, {"images.0", "zero"},
                                          {"images.x", "bad"},  {"images.", "bad"},  {"images.-1", "bad"},
                                          {"audioPath", "au"},  {"images.+1", "bad"}};
  EXPECT_EQ(indexedAssets(a, "images."), (std::vector<std::string>{"zero", "two", "ten"}));
  EXPECT_TRUE(indexedAssets({}, "images.").empty());
}

TEST_F(ValidateTest, AssetChecks) {
  TempDir media;
  std::string png = media.file("photo.png");
  tpltest::writeText(png, "png");
  tpltest::writeText(media.file("PHOTO.JPG"), "jpg");
  tpltest::writeText(media.file("photo.gif"), "gif");
  // The directory, and the named pipe made below, carry an accepted extension, so it is the file
  // type check that must refuse them. Opening a pipe for reading can block until a writer appears,
  // so the type has to be known before any ordinary open.
  fs::create_directories(media.file("folder.png"));
  fs::create_symlink(png, media.file("link.png"));
  ::mkfifo(media.file("pipe.png").c_str(), 0600);

  struct Case {
    std::string id, key, path, expect;
  };
  // The key is judged before the path: a good PNG under videoPath is reported as not valid for the
  // template. An empty path fails as not absolute. An index need not start at zero, as the lone
  // "images.7" shows.
  const Case cases[] = {
      {"TextOverlay", "imagePath", png, "<ok>"},
      {"TextOverlay", "imagePath", media.file("PHOTO.JPG"), "<ok>"},
      {"TextOverlay", "imagePath", media.file("photo.gif"), "asset \"imagePath\" has an unsupported file type"},
      {"TextOverlay", "videoPath", png, "asset \"videoPath\" is not valid for TextOverlay"},
      {"TextOverlay", "imagePath", "relative/photo.png", "asset \"imagePath\" must be an absolute path"},
      {"TextOverlay", "imagePath", "", "asset \"imagePath\" must be an absolute path"},
      {"TextOverlay", "imagePath", media.file("missing.png"), "asset \"imagePath\" must be a readable regular file"},
      {"TextOverlay", "imagePath", media.file("folder.png"), "asset \"imagePath\" must be a readable regular file"},
      {"TextOverlay", "imagePath", media.file("pipe.png"), "asset \"imagePath\" must be a readable regular file"},
      {"KenBurnsSlideshow", "images.", png, "asset \"images.\" must use a non-negative image index"},
      {"KenBurnsSlideshow", "image.0", png, "asset \"image.0\" is not valid for KenBurnsSlideshow"},
      {"KenBurnsSlideshow", "images.x", png, "asset \"images.x\" must use a non-negative image index"},
      {"KenBurnsSlideshow", "images.-1", png, "asset \"images.-1\" must use a non-negative image index"},
      {"KenBurnsSlideshow", "images.7", png, "<ok>"},
      {"KenBurnsSlideshow", "imagePath", png, "asset \"imagePath\" is not valid for KenBurnsSlideshow"},
      {"AnimatedCaption", "coverImage", png, "asset \"coverImage\" is not valid for AnimatedCaption"},
      {"WaveformVisualizer", "images.0", png, "asset \"images.0\" is not valid for WaveformVisualizer"},
  };
  // validateAssets is called directly with a single entry, so the message can come from nothing
  // but this key and path, and a template's other needs do not interfere.
  for (const auto& c : cases) {
    auto r = validateAssets(c.id, {{c.key, c.path}});
    EXPECT_EQ(r ? std::string("<ok>") : r.error().message(), c.expect) << c.id << " " << c.key << " " << c.path;
  }

  // A link is followed for the checks and resolved in the plan.
  auto r = validateAssets("TextOverlay", {{"imagePath", media.file("link.png")}});
  ASSERT_TRUE(r) << r.error().message();
  // The target is resolved here as well, since the temporary folder may itself lie behind a link.
  EXPECT_EQ(r->at("imagePath"), fs::canonical(png).string());
}

// Indices 0 and 2 with no 1 between them are accepted: the numbers give an order, not a count, and
// the result is two consecutive images.
TEST_F(ValidateTest, SlideshowImagesInIndexOrder) {
  TempDir media;
  tpltest::writeText(media.file("two.png"), "2");
  tpltest::writeText(media.file("zero.png"), "0");
  auto r = request("KenBurnsSlideshow");
  r.assets = {{"images.2", media.file("two.png")}, {"images.0", media.file("zero.png")}};
  auto p = validate(r);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(indexedAssets(p->assets, "images."),
            (std::vector<std::string>{fs::canonical(media.file("zero.png")).string(),
                                      fs::canonical(media.file("two.png")).string()}));
}

// ---- Request decoding ---------------------------------------------------------

TEST(RenderRequestJson, StrictTypes) {
  // Decoding checks types only, so "/x.png" does not have to exist; paths are examined later, in
  // validation. A whole number written as 1280.0 is accepted as an integer, and a null outputName
  // is the same as leaving it out, giving the empty string that selects a generated name.
  auto ok = Json::parse(R"({"templateId":"TextOverlay","width":1280.0,"height":720,"props":{"a":1},
                            "assets":{"imagePath":"/x.png"},"outputName":null})");
  RenderRequest r = ok.get<RenderRequest>();
  EXPECT_EQ(r.templateId, "TextOverlay");
  EXPECT_EQ(r.width, 1280);
  EXPECT_EQ(r.height, 720);
  EXPECT_EQ(r.props, Json({{"a", 1}}));
  EXPECT_EQ(r.assets.at("imagePath"), "/x.png");
  EXPECT_EQ(r.outputName, "");

  // These strings are all well-formed JSON, so the exception comes from the conversion, not the
  // parser. The wrong types are a quoted number, a fractional fps, a numeric id, an array for
  // props, a number as an asset path, and an array in place of the whole request.
  for (const char* bad : {R"({"width":"1920"})", R"({"fps":29.97})", R"({"templateId":5})", R"({"props":[1]})",
                          R"({"assets":{"imagePath":3}})", R"([1])"}) {
    EXPECT_THROW((void)Json::parse(bad).get<RenderRequest>(), nlohmann::json::exception) << bad;
  }
}

}  // namespace
}  // namespace rv::templates
