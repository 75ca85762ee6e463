// The command line's pure parts: arguments, the item list, the job share,
// reading an item and the progress texts.
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

#include <fmt/format.h>

#include "cli/cli.h"
#include "core/files.h"
#include "templates/plan.h"
#include "templates/text_util.h"

namespace rv::cli {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxJobs = 64;
// FFmpeg threads one job uses well: libx264 at 1080p keeps about four busy;
// the caption and overlay filters add little.
constexpr unsigned kUsefulThreadsPerJob = 4;

// Gives every usage error the code Invalid, the same one loadItem uses for an unreadable request.
Error usage(std::string message) { return Error(std::move(message), ErrorCode::Invalid); }

// An empty path stays empty, so "not given" is not turned into the base folder, and an absolute
// one is returned as written. With base /work/jobs, "../a.png" becomes /work/a.png; the ".." is
// removed by text alone, without following links.
std::string absoluteFrom(const fs::path& base, const std::string& path) {
  if (path.empty()) return path;
  fs::path p(path);
  if (p.is_absolute()) return path;
  return (base / p).lexically_normal().string();
}

// stat follows links, so a link to a folder counts as one. A missing path gives false and is then
// treated as a file by the callers.
bool isDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string usageText() {
  return "Usage: reelvane render [options] REQUEST.json|FOLDER...\n"
         "       reelvane image-video [options] OPTIONS.json|FOLDER...\n"
         "       reelvane replace-audio [options] OPTIONS.json|FOLDER...\n"
         "       reelvane transcribe [-o OUT.srt|.vtt|.json] [--language L] [--model M] IN\n"
         "       reelvane verify [--json] FILE...\n"
         "\n"
         "Renders template requests (the JSON the Templates screen sends) or runs the\n"
         "Image + Audio and Audio exports (their option records) without the\n"
         "window. A folder stands for the .json files in it. Relative paths inside a\n"
         "file are taken from that file's folder. Each video gets its provenance\n"
         "receipt and archived inputs beside it, as from the window.\n"
         "\n"
         "Options:\n"
         "  -o, --output PATH  the output file of one item, or the output folder of several\n"
         "                     (render default: the window's template output folder)\n"
         "  -j, --jobs N       items run side by side (default: from the processor count)\n"
         "      --formats LIST render each request in these platform formats in one job\n"
         "                     (tiktok, instagram-reels, instagram-feed, stories,\n"
         "                     youtube-shorts, youtube, x, linkedin, facebook-cover)\n"
         "      --json         progress as one JSON object per line on standard output\n"
         "  -v, --verbose      copy the log to standard error\n"
         "  -h, --help         show this help\n"
         "      --version      show the version\n"
         "\n"
         "Exit status: 0 all done, 1 an item failed, 2 a bad request or usage,\n"
         "130 interrupted (nothing is left behind).\n";
}

// Takes the command from the first argument, then options and inputs in any mix. Later values
// replace earlier ones, and the checks that depend on several options wait until the loop is done.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  size_t i = 0;
  if (i < args.size()) {
    const std::string& first = args[i];
    // A command word is stepped over here, while --help, -h and --version are left in place for
    // the loop below to read.
    if (first == "render") o.command = Command::Render, ++i;
    else if (first == "image-video") o.command = Command::ImageVideo, ++i;
    else if (first == "replace-audio") o.command = Command::ReplaceAudio, ++i;
    else if (first != "--help" && first != "-h" && first != "--version")
      return fail(usage(fmt::format("unknown command {}", first)));
  }
  bool onlyFiles = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An empty argument and a lone "-" count as inputs, as does everything after "--", so a file
    // named "-x.json" can be given.
    if (onlyFiles || a.empty() || a[0] != '-' || a == "-") {
      o.inputs.push_back(a);
      continue;
    }
    // Advances i, so the loop does not see the value again. The next argument is taken whatever it
    // looks like: "-o -v" sets the output to "-v". The reference a still names the option itself,
    // for the error texts.
    auto value = [&](std::string_view name) -> Result<std::string> {
      if (i + 1 >= args.size()) return fail(usage(fmt::format("{} needs a value", name)));
      return args[++i];
    };
    if (a == "--") {
      onlyFiles = true;
    } else if (a == "-h" || a == "--help") {
      o.help = true;
    } else if (a == "--version") {
      o.version = true;
    } else if (a == "--json") {
      o.json = true;
    } else if (a == "-v" || a == "--verbose") {
      o.verbose = true;
    } else if (a == "-o" || a == "--output" || a.starts_with("--output=")) {
      if (a.starts_with("--output=")) {
        o.output = a.substr(9);
      } else {
        RV_TRY(o.output, value(a));
      }
      if (o.output.empty()) return fail(usage(fmt::format("{} needs a path", a)));
    } else if (a == "--formats" || a.starts_with("--formats=")) {
      std::string text;
      if (a.starts_with("--formats=")) text = a.substr(10);
      else {
        RV_TRY(text, value(a));
      }
      // A second --formats replaces the first list instead of adding to it.
      o.formats.clear();
      // Splits at commas and drops empty parts: "tiktok,,x" gives tiktok and x. Without a further
      // comma the part ends at text.size(), and start then moves past it, which ends the loop. The
      // names themselves are not checked here.
      for (size_t start = 0; start <= text.size();) {
        size_t comma = std::min(text.find(',', start), text.size());
        if (comma > start) o.formats.push_back(text.substr(start, comma - start));
        start = comma + 1;
      }
      if (o.formats.empty()) return fail(usage("--formats needs a list of formats, such as tiktok,youtube,x"));
    } else if (a == "-j" || a == "--jobs" || a.starts_with("--jobs=") || (a.starts_with("-j") && a.size() > 2)) {
      // Accepts "--jobs=4", "-j4" and "-j 4"; "-j=4" leaves "=4", which is refused as a number.
      std::string text;
      if (a.starts_with("--jobs=")) text = a.substr(7);
      else if (a.starts_with("-j") && a.size() > 2) text = a.substr(2);
      else {
        RV_TRY(text, value(a));
      }
      int n = 0;
      // from_chars skips no spaces and takes no plus sign, and end has to reach the end of the
      // text, so "4x" and an empty value fail. A number too large for int sets ec.
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
      if (ec != std::errc() || end != text.data() + text.size() || n < 1 || n > kMaxJobs)
        return fail(usage(fmt::format("-j needs a number from 1 to {}", kMaxJobs)));
      o.jobs = n;
    } else {
      return fail(usage(fmt::format("unknown option {}", a)));
    }
  }
  if (!o.help && !o.version && o.inputs.empty()) return fail(usage("no request files given"));
  if (!o.formats.empty() && o.command != Command::Render) return fail(usage("--formats is for render only"));
  return o;
}

// Keeps the order of the inputs and does not remove duplicates: a file given by name and again
// through its folder is listed twice.
Result<std::vector<std::string>> collectItems(const std::vector<std::string>& inputs) {
  std::vector<std::string> items;
  const fs::path cwd = fs::current_path();
  for (const auto& input : inputs) {
    std::string path = absoluteFrom(cwd, input);
    // A path that does not exist is listed as well; the error appears when loadItem reads it.
    if (!isDirectory(path)) {
      items.push_back(path);
      continue;
    }
    std::vector<std::string> found;
    std::error_code ec;
    // Uses the error_code forms so that a folder that cannot be read gives a usage error after the
    // loop, not an exception. An entry whose type cannot be read is skipped, as is a folder named
    // like "a.json".
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() != ".json") continue;
      std::error_code typeError;
      if (it->is_regular_file(typeError)) found.push_back(it->path().string());
    }
    if (ec) return fail(usage(fmt::format("read folder {}: {}", input, ec.message())));
    // One folder without requests fails the whole run, even when other inputs have items.
    if (found.empty()) return fail(usage(fmt::format("{} has no .json files", input)));
    // Directory order is unspecified, so sorting makes runs repeatable. It compares text:
    // "10.json" comes before "2.json".
    std::sort(found.begin(), found.end());
    items.insert(items.end(), found.begin(), found.end());
  }
  if (items.empty()) return fail(usage("no request files given"));
  return items;
}

// With 16 cores, 10 items and nothing requested, 16 / 4 gives 4 jobs of 4 threads each. With 8
// requested but only 3 items, it is 3 jobs of 16 / 3 = 5 threads.
JobShare jobShare(int requested, size_t items, unsigned cores) {
  if (cores == 0) cores = 1;
  JobShare s;
  s.jobs = requested > 0 ? requested : static_cast<int>(std::max(1u, cores / kUsefulThreadsPerJob));
  // More jobs than items would leave workers idle and make each thread share too small. An empty
  // list counts as one item, so jobs stays at least 1.
  s.jobs = static_cast<int>(std::min<size_t>(static_cast<size_t>(s.jobs), std::max<size_t>(items, 1)));
  s.threadsPerJob = s.jobs > 1 ? std::max(1, static_cast<int>(cores) / s.jobs) : 0;
  return s;
}

void applyDerivedDuration(Json& request) {
  // Missing, null and a numeric 0 all count as not given. A value of another type, such as a
  // string, is left as it is.
  auto frames = request.find("durationInFrames");
  if (frames == request.end() || frames->is_null() || (frames->is_number() && frames->get<double>() == 0))
    if (auto derived = derivedDurationInFrames(request)) request["durationInFrames"] = *derived;
}

std::optional<int64_t> derivedDurationInFrames(const Json& request) {
  auto text = [&](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  // templateId wins; compositionId is read only when templateId is missing, empty or not a string.
  const std::string id = !text("templateId").empty() ? text("templateId") : text("compositionId");
  const Json props = request.contains("props") && request["props"].is_object() ? request["props"] : Json::object();
  const Json assets = request.contains("assets") && request["assets"].is_object() ? request["assets"] : Json::object();
  // Falls back when the property is missing or not a finite number; zero and negative values are
  // used as given.
  auto number = [&](const char* key, double fallback) {
    auto it = props.find(key);
    return it != props.end() && it->is_number() && std::isfinite(it->get<double>()) ? it->get<double>() : fallback;
  };
  double seconds = 0;
  if (id == "AnimatedCaption") {
    // Over a video or a sound the media's length decides (the render probes
    // it), as on the Templates screen; else the cues do.
    if (assets.contains("videoPath") || assets.contains("audioPath")) return std::nullopt;
    if (assets.contains("subtitlePath")) return std::nullopt;  // the cues decide
    auto caption = props.find("caption");
    const size_t words = caption != props.end() && caption->is_string() ? templates::captionWords(caption->get<std::string>()).size() : 0;
    // wordDuration is counted in thirtieths of a second whatever the request's fps. 20 words x 8 +
    // 30 = 190, or 6.33 s; a single word gives 38 / 30 = 1.27 s, raised to 2 s.
    seconds = std::max(2.0, (static_cast<double>(words) * number("wordDuration", 8) + 30) / 30);
  } else if (id == "KenBurnsSlideshow") {
    size_t images = 0;
    for (const auto& [key, value] : assets.items()) images += key.starts_with("images.") && value.is_string();
    // The pictures in props are counted only when assets names none, so the same pictures listed
    // in both places are not counted twice.
    if (auto list = props.find("images"); images == 0 && list != props.end() && list->is_array())
      for (const auto& v : *list) images += v.is_string() && !v.get<std::string>().empty();
    const double n = static_cast<double>(std::max<size_t>(1, images));
    // Each of the n - 1 transitions overlaps two pictures and shortens the total: 5 pictures of 3
    // s with 0.6 s transitions last 15 - 2.4 = 12.6 s.
    seconds = std::max(2.0, n * number("secondsPerImage", 3) - (n - 1) * number("transitionDuration", 0.6));
  } else {
    return std::nullopt;
  }
  auto fps = request.find("fps");
  const double rate = fps != request.end() && fps->is_number() && fps->get<double>() > 0 ? fps->get<double>() : 30;
  // Rounded to whole frames: 12.6 s at 24 fps is 302.4, so 302.
  return static_cast<int64_t>(std::max(rate, std::round(seconds * rate)));
}

// Expects an absolute path, as collectItems returns it, because the request's relative paths are
// joined to its folder. The output option is resolved against the working directory instead.
Result<LoadedItem> loadItem(Command command, const std::string& path, const std::string& output, bool single,
                            const std::string& defaultRenderDir) {
  auto text = readFile(path);
  if (!text) return fail(Error(text.error().message(), ErrorCode::Invalid).wrap("read request"));
  LoadedItem item;
  // The bridge's depth limit: a deeply nested file would exhaust the stack.
  auto request = parseJson(*text);
  // Builds a new error so that its code is Invalid whatever code the parser gave.
  if (!request) return fail(Error(fmt::format("parse request: {}", request.error().message()), ErrorCode::Invalid));
  item.request = std::move(*request);
  if (!item.request.is_object()) return fail("parse request: not a JSON object", ErrorCode::Invalid);

  const fs::path folder = fs::path(path).parent_path();
  const fs::path cwd = fs::current_path();
  const std::string stem = fs::path(path).stem().string();
  Json& r = item.request;
  // A missing key or a value that is not a string is left untouched.
  auto resolveKey = [&](Json& object, const std::string& key) {
    auto it = object.find(key);
    if (it != object.end() && it->is_string()) *it = absoluteFrom(folder, it->get<std::string>());
  };

  if (command == Command::Render) {
    if (auto assets = r.find("assets"); assets != r.end() && assets->is_object())
      for (auto& [key, value] : assets->items())
        if (value.is_string()) value = absoluteFrom(folder, value.get<std::string>());
    item.outputDir = defaultRenderDir;
    if (!output.empty()) {
      std::string out = absoluteFrom(cwd, output);
      // One item and a path that is neither an existing folder nor ends in a slash name a file:
      // from /work, "-o clips/a.mp4" gives the folder /work/clips and the name a.mp4. In the other
      // cases the path is the folder and the request's own name stays.
      if (single && !output.ends_with('/') && !isDirectory(out)) {
        fs::path p(out);
        item.outputDir = p.parent_path().string();
        r["outputName"] = p.filename().string();
      } else {
        item.outputDir = out;
      }
    }
    auto name = r.find("outputName");
    // Checked after the output option was applied, so a name from there wins. Otherwise intro.json
    // gives intro.mp4, and a stem that makes no valid file name leaves the request unnamed.
    bool unnamed = name == r.end() || name->is_null() || (name->is_string() && name->get<std::string>().empty());
    if (unnamed && templates::checkOutputFileName(stem + ".mp4")) r["outputName"] = stem + ".mp4";
    applyDerivedDuration(r);
    return item;
  }

  // outputPath is taken from the item's folder here, and replaced below when an output was given
  // on the command line.
  for (const char* key : {"imagePath", "audioPath", "videoPath", "outputPath"}) resolveKey(r, key);
  if (!output.empty()) {
    std::string out = absoluteFrom(cwd, output);
    if (single && !output.ends_with('/') && !isDirectory(out)) {
      r["outputPath"] = out;
    } else {
      // With an output folder only the file name of the request's own path survives: "x/b.mp4"
      // with -o /out becomes /out/b.mp4. Without one, intro.json gives /out/intro.mp4.
      auto given = r.find("outputPath");
      std::string name = given != r.end() && given->is_string() && !given->get<std::string>().empty()
                             ? baseName(given->get<std::string>())
                             : stem + ".mp4";
      r["outputPath"] = (fs::path(out) / name).string();
    }
  }
  return item;
}

std::string formatClock(double seconds) {
  // Written as a negation so that NaN reads as 0 too, like negative numbers.
  if (!(seconds > 0)) seconds = 0;
  // Rounds before splitting, so 59.6 shows as 1:00 and not as 0:60; 3725 shows as 1:02:05.
  auto total = static_cast<long long>(std::llround(seconds));
  long long h = total / 3600, m = total / 60 % 60, s = total % 60;
  if (h > 0) return fmt::format("{}:{:02}:{:02}", h, m, s);
  return fmt::format("{}:{:02}", m, s);
}

std::optional<double> remainingSeconds(double fraction, double elapsedSeconds) {
  // Very early figures would give wild estimates. The negated comparisons also turn NaN away.
  if (!(fraction > 0.005) || !(elapsedSeconds > 0.2)) return std::nullopt;
  if (fraction >= 1) return 0.0;
  // Assumes the rate so far holds: a quarter done after 10 s leaves 10 x 0.75 / 0.25 = 30 s.
  return elapsedSeconds * (1 - fraction) / fraction;
}

std::string progressBar(double fraction, double elapsedSeconds, int width) {
  // NaN is replaced first because clamp would let it through to the integer casts below. width
  // must not be negative, as it sets the string lengths.
  fraction = std::clamp(std::isfinite(fraction) ? fraction : 0.0, 0.0, 1.0);
  // Cut off, not rounded, so the bar is full only at 1: 0.999 fills 29 of 30 places and reads 99%.
  int filled = static_cast<int>(fraction * width);
  std::string bar = "[" + std::string(static_cast<size_t>(filled), '#') +
                    std::string(static_cast<size_t>(width - filled), '-') + "]";
  auto left = remainingSeconds(fraction, elapsedSeconds);
  return fmt::format("{} {:3}%  {} elapsed  {} left", bar, static_cast<int>(fraction * 100),
                     formatClock(elapsedSeconds), left ? formatClock(*left) : std::string("-:--"));
}

}  // namespace rv::cli
