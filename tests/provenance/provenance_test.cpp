/*
 * Checks that an exported media file is published together with a record of where it came from.
 * Preparing an export makes a staging folder beside the destination, archives and hashes the
 * inputs there and points the arguments at the copies; a test then writes the staged output,
 * commit renames archive, receipt and media into place, and close clears the staging folder and
 * releases file access. The fixture gives each test its own input and output folders. Failures are
 * provoked through planted files or the beforeRename hook, and the folders are then compared with
 * their earlier state.
 */
#include "provenance/provenance.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/files.h"
#include "core/hash.h"
#include "core/process.h"

namespace fs = std::filesystem;
using namespace rv;
using namespace rv::provenance;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace {

// The stream is a temporary, so the file is flushed and closed when the statement ends and the
// next line can read or hash it. Existing content is replaced.
void writeText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
// A missing file reads as an empty string, so tests that care about existence check it separately.
std::string readText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// Debian's programs, found on PATH.
std::string program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "/usr/bin:/bin";
  // Walks PATH entry by entry. With "/usr/local/bin:/usr/bin" the colon is at 14, so the first
  // entry is the 14 characters before it and removing 15 leaves "/usr/bin". There find gives npos,
  // substr takes all that is left, and the loop ends after that entry.
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Nothing matched: a plausible path is returned anyway, so the failure appears where the test
  // runs the program.
  return "/usr/bin/" + name;
}

// The struct starts zeroed, so a file that cannot be examined reads as mode 0, which matches no
// mode expected here.
unsigned modeOf(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

class ProvenanceTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "rv-provenance-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    // Resolves symbolic links in the temporary directory's own path, so paths built from root
    // compare equal to ones the code under test may have resolved.
    root = fs::canonical(tmpl);
    in = root / "in";
    out = root / "out";
    fs::create_directories(in);
    fs::create_directories(out);
  }
  void TearDown() override {
    fs::remove_all(root);
  }

  // Stands in for FFmpeg where the test is about the records, not the media.
  static void fakeRun(const MediaExport& exp, const std::string& bytes) { writeText(exp.stagedOutput(), bytes); }

  // Looks only at the top level of the output folder, where staging folders are made for
  // destinations directly inside it.
  std::vector<std::string> stagingFolders() {
    std::vector<std::string> found;
    for (auto& e : fs::directory_iterator(out))
      if (e.path().filename().string().starts_with(".reelvane-export-")) found.push_back(e.path());
    return found;
  }
  // Everything in the output folder (names), to prove "destination unchanged".
  std::set<std::string> outputListing() {
    // Paths are relative and taken recursively, so a file left inside a subfolder shows up too.
    // Only names are compared; tests that care about content read the file as well.
    std::set<std::string> s;
    for (auto& e : fs::recursive_directory_iterator(out)) s.insert(fs::relative(e.path(), out).string());
    return s;
  }
  Json receiptOf(const fs::path& media) { return Json::parse(readText(media.string() + ".provenance.json")); }

  fs::path root, in, out;
};

TEST(MediaHash, KnownDigestsAndLargeFiles) {
  auto dir = fs::temp_directory_path() / ("rv-hash-" + randomHex(6));
  fs::create_directories(dir);
  writeText(dir / "abc", "abc");
  writeText(dir / "empty", "");
  // The 17 extra bytes make the last read a short one: a reader using 64 KiB blocks, for instance,
  // gets 144 full blocks and then 17 bytes.
  std::string big(9 * 1024 * 1024 + 17, '\0');
  // i * 31 alone repeats every 256 bytes; adding i >> 12 shifts the pattern by one for each 4 KiB.
  // Byte 0 is 0 and byte 4096 is 1, so a neighbouring block read twice or out of order changes the
  // digest.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 31 + (i >> 12));
  writeText(dir / "big", big);
  // These two are the well-known SHA-256 values for "abc" and for empty input, so they test
  // mediaHash without relying on sha256Hex, as the large file does.
  EXPECT_EQ(*mediaHash((dir / "abc").string()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*mediaHash((dir / "empty").string()), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*mediaHash((dir / "big").string()), sha256Hex(big)) << "a file larger than the read buffer";
  EXPECT_FALSE(mediaHash((dir / "missing").string()));
  fs::remove_all(dir);
}

TEST(Receipt, KeyOrderAndOmittedSources) {
  MediaReceipt r;
  r.ai_origin = "reelvane-genai";
  r.operation = "op";
  r.output_sha256 = "00";
  r.credentials = "c";
  // Comparing the dumped text rather than the parsed values fixes the order of the keys as well.
  // With no sources the key is left out altogether, not written as an empty array.
  EXPECT_EQ(receiptToJson(r).dump(),
            R"({"version":1,"ai_origin":"reelvane-genai","operation":"op","output_sha256":"00","credentials":"c"})");
  r.sources = {{"source-1.png", "aa"}, {"source-2.mp3", "bb"}};
  EXPECT_EQ(receiptToJson(r).dump(),
            R"({"version":1,"ai_origin":"reelvane-genai","operation":"op","output_sha256":"00","sources":[)"
            R"({"file":"source-1.png","sha256":"aa"},{"file":"source-2.mp3","sha256":"bb"}],"credentials":"c"})");
  // Reads back what was just written, so writer and parser must agree on the names of the keys.
  auto back = parseMediaReceipt(receiptToJson(r).dump());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->sources.size(), 2u);
  EXPECT_EQ(back->sources[1].file, "source-2.mp3");
  EXPECT_EQ(back->ai_origin, "reelvane-genai");
  EXPECT_FALSE(parseMediaReceipt("{oops"));
  // Valid JSON is not enough: a field of the wrong type makes the whole receipt unreadable instead
  // of falling back to a default.
  EXPECT_FALSE(parseMediaReceipt(R"({"ai_origin": 5})"));
  // A version no int holds was converted with undefined behaviour before.
  EXPECT_FALSE(parseMediaReceipt(R"({"version": 1e300})"));
  // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1 and pass for a supported
  // version, so the range has to be checked before the conversion.
  EXPECT_FALSE(parseMediaReceipt(R"({"version": 4294967297})"));
}

// A real FFmpeg run over a generated source only.
TEST_F(ProvenanceTest, GeneratedSourceOnlyExportHasNoSources) {
  fs::path dest = out / "colour.mp4";
  std::vector<std::string> args = {"-f", "lavfi", "-i", "color=c=red:s=32x32:d=0.2", "-pix_fmt", "yuv420p",
                                   dest.string()};
  // The nullptr runs the export without a file access manager; the tests with FakeAccess cover the
  // other case.
  auto exp = prepareMediaExport(args, nullptr);
  ASSERT_TRUE(exp) << exp.error().message();
  EXPECT_EQ(exp->args[3], "color=c=red:s=32x32:d=0.2") << "generated sources are left alone";
  EXPECT_EQ(fs::path(exp->stagedOutput()).parent_path(), fs::path(exp->staging));
  // A folder beside the destination is normally on the same filesystem, and rename cannot move a
  // file from one filesystem to another.
  EXPECT_EQ(fs::path(exp->staging).parent_path(), out) << "staged next to the destination";
  EXPECT_FALSE(fs::exists(dest));

  std::vector<std::string> cmd = {"-v", "error", "-nostdin"};
  // The last prepared argument is the output path. It is left off here and added again after the
  // metadata options, because FFmpeg applies output options to the file that follows them.
  cmd.insert(cmd.end(), exp->args.begin(), exp->args.end() - 1);
  cmd.insert(cmd.end(), {"-movflags", "+use_metadata_tags", "-metadata", std::string(kProvenanceMetadata),
                         exp->stagedOutput()});
  auto run = execCommand(program("ffmpeg"), cmd).run();
  ASSERT_TRUE(run) << run.error().message();
  ASSERT_EQ(run->exitCode, 0) << run->stderrText;

  ASSERT_TRUE(exp->commit()) << "commit";
  exp->close();
  EXPECT_TRUE(stagingFolders().empty());
  ASSERT_TRUE(fs::exists(dest));
  std::string text = readText(dest.string() + ".provenance.json");
  auto receipt = Json::parse(text);
  EXPECT_FALSE(receipt.contains("sources"));
  // Rebuilds the expected receipt from the published file and compares whole texts, so the digest,
  // the two-space indentation and the final newline all have to match.
  EXPECT_EQ(text, receiptToJson(MediaReceipt{1, std::string(kOriginUnknown), std::string(kOperationFFmpeg),
                                             *mediaHash(dest.string()), {}, std::string(kCredentialsFFmpeg)})
                          .dump(2) +
                      "\n");
  // The archive folder is published even when there was nothing to archive, so a destination has
  // the same three entries either way.
  EXPECT_TRUE(fs::is_directory(dest.string() + ".provenance"));
  EXPECT_TRUE(fs::is_empty(dest.string() + ".provenance"));
  EXPECT_EQ(modeOf(dest.string() + ".provenance.json"), 0644u);

  // Reads the tag back from the finished file, since a muxer may drop a key it does not know
  // without failing the run.
  auto probe = execCommand(program("ffprobe"), {"-v", "error", "-show_entries", "format_tags", "-of", "json", dest.string()})
                   .run();
  ASSERT_TRUE(probe);
  EXPECT_THAT(probe->stdoutText, HasSubstr("unsigned processing record")) << "the metadata tag is in the file";
}

TEST_F(ProvenanceTest, InputsAreArchivedHashedAndReadFromTheArchive) {
  writeText(in / "one.mp4", "first video");
  writeText(in / "two.mp4", "second video");
  writeText(in / "noext", "no extension");
  fs::path dest = out / "joined.mp4";
  // The input at index 5 follows "-f lavfi", so it is generated and not archived. Numbering counts
  // only real files: index 1 becomes source-1, index 7 source-2 and index 9 source-3.
  std::vector<std::string> args = {"-i",   (in / "one.mp4").string(), "-f", "lavfi", "-i", "anullsrc",
                                   "-i",   (in / "two.mp4").string(), "-i", (in / "noext").string(),
                                   "-map", "0",                       dest.string()};
  auto exp = prepareMediaExport(args, nullptr);
  ASSERT_TRUE(exp) << exp.error().message();
  std::string archive = exp->stagedOutput() + ".provenance";
  EXPECT_EQ(exp->args[1], archive + "/source-1.mp4");
  EXPECT_EQ(exp->args[5], "anullsrc");
  EXPECT_EQ(exp->args[7], archive + "/source-2.mp4");
  // An input without an extension is archived without one, not with a trailing dot.
  EXPECT_EQ(exp->args[9], archive + "/source-3");
  // The copy exists before the run, and the run is pointed at it, so the recorded digest describes
  // the bytes that are really read even if the user's file changes meanwhile.
  EXPECT_EQ(readText(exp->args[7]), "second video");
  ASSERT_EQ(exp->receipt.sources.size(), 3u);
  EXPECT_EQ(exp->receipt.sources[0].sha256, sha256Hex("first video"));
  EXPECT_EQ(exp->receipt.sources[1].file, "source-2.mp4");

  fakeRun(*exp, "joined bytes");
  ASSERT_TRUE(exp->commit());
  exp->close();
  auto receipt = receiptOf(dest);
  ASSERT_EQ(receipt["sources"].size(), 3u);
  EXPECT_EQ(receipt["sources"][2]["file"], "source-3");
  // The output was written after the export was prepared, so its digest can only have been taken
  // later, during the commit.
  EXPECT_EQ(receipt["output_sha256"], sha256Hex("joined bytes"));
  EXPECT_EQ(receipt["ai_origin"], kOriginUnknown);
  // The archive was staged under the staged output's name and now stands under the destination's
  // name.
  EXPECT_EQ(readText(dest.string() + ".provenance/source-1.mp4"), "first video");
  EXPECT_EQ(readText(dest), "joined bytes");
}

TEST_F(ProvenanceTest, ChangedInputFailsAndLeavesTheDestinationAlone) {
  writeText(in / "img.png", "original");
  MediaReceipt old;
  old.ai_origin = std::string(kOriginUnknown);
  ASSERT_TRUE(saveMediaReceipt((in / "img.png").string(), old));
  // The receipt was saved while the file held "original". This write changes the bytes and leaves
  // the receipt alone, which is the mismatch the export has to notice.
  writeText(in / "img.png", "edited afterwards");
  auto before = outputListing();
  auto exp = prepareMediaExport({"-i", (in / "img.png").string(), (out / "v.mp4").string()}, nullptr);
  ASSERT_FALSE(exp);
  EXPECT_EQ(exp.error().message(),
            "export evidence failed; destination unchanged: source changed since provenance was recorded: img.png");
  // A staging folder left behind would be listed as well, so equality also proves that the failed
  // attempt cleaned up after itself.
  EXPECT_EQ(outputListing(), before);
}

TEST_F(ProvenanceTest, AIOriginPropagatesWithReceiptsAndArchives) {
  // A provider image, then an export of it, then an export of that export.
  auto image = writeGeneratedOutputAt((root / "generated").string(), "reelvane-runway", "../frame.png", "PNGDATA");
  ASSERT_TRUE(image) << image.error().message();
  // Only the last part of the requested name "../frame.png" is used, so the file stays in its own
  // folder under the generated root.
  EXPECT_EQ(fs::path(*image).filename(), "frame.png");
  EXPECT_THAT(fs::path(*image).parent_path().filename().string(), StartsWith("reelvane-runway-"));
  EXPECT_EQ(fs::path(*image).parent_path().parent_path(), root / "generated");
  auto imgReceipt = receiptOf(*image);
  EXPECT_EQ(imgReceipt["ai_origin"], "reelvane-runway");
  EXPECT_EQ(imgReceipt["operation"], kOperationProvider);
  EXPECT_EQ(imgReceipt["credentials"], kCredentialsProvider);
  EXPECT_EQ(imgReceipt["output_sha256"], sha256Hex("PNGDATA"));
  EXPECT_FALSE(imgReceipt.contains("sources"));
  // Kept as text, because the later checks want the receipt carried along byte for byte, not
  // merely with equal values.
  std::string imgReceiptText = readText(*image + ".provenance.json");

  fs::path first = out / "first.mp4";
  auto e1 = prepareMediaExport({"-loop", "1", "-i", *image, first.string()}, nullptr);
  ASSERT_TRUE(e1) << e1.error().message();
  fakeRun(*e1, "first export");
  ASSERT_TRUE(e1->commit());
  e1->close();
  // The provider's own label is not copied to the export: "reelvane-runway" on the image turns
  // into the general kOriginIncludesAI on anything made from it.
  EXPECT_EQ(receiptOf(first)["ai_origin"], kOriginIncludesAI);
  EXPECT_EQ(readText(first.string() + ".provenance/source-1.png.provenance.json"), imgReceiptText);

  writeText(in / "music.mp3", "plain audio");
  fs::path second = out / "second.mp4";
  // The plain audio comes first and the earlier export second, so the origin is found only if
  // every input is examined and not just source-1.
  auto e2 = prepareMediaExport({"-i", (in / "music.mp3").string(), "-i", first.string(), second.string()}, nullptr);
  ASSERT_TRUE(e2) << e2.error().message();
  fakeRun(*e2, "second export");
  ASSERT_TRUE(e2->commit());
  e2->close();
  EXPECT_EQ(receiptOf(second)["ai_origin"], kOriginIncludesAI) << "carried through an ordinary export";
  // Archives nest. The second export holds the first as source-2.mp4, whose own archive travels
  // with it and still contains the provider's image as source-1.png, two exports away from where
  // it started.
  std::string a = second.string() + ".provenance/";
  EXPECT_EQ(readText(a + "source-2.mp4"), "first export");
  EXPECT_EQ(readText(a + "source-2.mp4.provenance.json"), readText(first.string() + ".provenance.json"));
  EXPECT_EQ(readText(a + "source-2.mp4.provenance/source-1.png"), "PNGDATA");
  EXPECT_EQ(readText(a + "source-2.mp4.provenance/source-1.png.provenance.json"), imgReceiptText);
  EXPECT_FALSE(fs::exists(a + "source-1.mp3.provenance.json")) << "an input without a receipt gets none";
}

TEST_F(ProvenanceTest, DestinationGuards) {
  writeText(in / "a.png", "a");
  // The plant function prepares the destination before the export. In blocked, "{d}" stands for
  // the destination path, which is known only inside the loop.
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
    std::string blocked;  // the path named in the error; empty = accepted
  } cases[] = {
      {"non-empty file", [](const fs::path& d) { writeText(d, "old"); }, "{d}"},
      {"archive folder", [](const fs::path& d) { fs::create_directories(d.string() + ".provenance"); },
       "{d}.provenance"},
      {"receipt", [](const fs::path& d) { writeText(d.string() + ".provenance.json", "{}"); }, "{d}.provenance.json"},
      {"folder at output", [](const fs::path& d) { fs::create_directories(d); }, "{d}"},
      {"link to an empty file",
       [this](const fs::path& d) {
         // The link leads to an empty file, and an empty regular file is accepted further down.
         // The refusal therefore has to come from looking at the link itself and not at its
         // target.
         writeText(in / "empty", "");
         fs::create_symlink(in / "empty", d);
       },
       "{d}"},
      {"empty placeholder", [](const fs::path& d) { writeText(d, ""); }, ""},
      {"nothing there", [](const fs::path&) {}, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    // A new name for each case, so what one case plants or publishes cannot block the next.
    fs::path dest = out / ("d" + std::to_string(++n) + ".mp4");
    c.plant(dest);
    // Taken after planting, so the comparison covers only what the refused export did.
    auto before = outputListing();
    auto exp = prepareMediaExport({"-i", (in / "a.png").string(), dest.string()}, nullptr);
    if (!c.blocked.empty()) {
      std::string named = c.blocked;
      // Swaps the three characters of "{d}" for the destination, so "{d}.provenance" becomes the
      // destination with .provenance added.
      named.replace(0, 3, dest.string());
      ASSERT_FALSE(exp) << c.name;
      EXPECT_EQ(exp.error().message(), "export destination already exists; choose a new filename: " + named)
          << c.name;
      EXPECT_EQ(outputListing(), before) << c.name;
      continue;
    }
    ASSERT_TRUE(exp) << c.name << ": " << exp.error().message();
    fakeRun(*exp, "new");
    ASSERT_TRUE(exp->commit()) << c.name;
    exp->close();
    EXPECT_EQ(readText(dest), "new") << c.name;
    EXPECT_TRUE(fs::exists(dest.string() + ".provenance.json")) << c.name;
  }
}

TEST_F(ProvenanceTest, SomethingAppearingDuringTheRunStopsTheCommit) {
  writeText(in / "a.png", "a");
  fs::path dest = out / "race.mp4";
  auto exp = prepareMediaExport({"-i", (in / "a.png").string(), dest.string()}, nullptr);
  ASSERT_TRUE(exp);
  fakeRun(*exp, "ours");
  // The destination was free when the export was prepared and is taken now, so the commit has to
  // repeat the check and not trust the earlier answer.
  writeText(dest, "someone else's");
  auto r = exp->commit();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "export destination already exists; choose a new filename: " + dest.string());
  exp->close();
  EXPECT_EQ(readText(dest), "someone else's");
  // The refusal must also leave no archive beside a media file that belongs to someone else.
  EXPECT_FALSE(fs::exists(dest.string() + ".provenance"));
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(ProvenanceTest, OutputMustNotBeAnInput) {
  writeText(in / "clip.mp4", "clip");
  ::link((in / "clip.mp4").c_str(), (in / "hard.mp4").c_str());
  fs::create_symlink(in / "clip.mp4", in / "soft.mp4");
  std::string clip = (in / "clip.mp4").string();
  auto old = fs::current_path();
  // The relative case "clip.mp4" names the input only while the working directory is the input
  // folder. It is put back after the loop.
  fs::current_path(in);
  // Each case names one file in two ways, and one kind of comparison does not find them all. The
  // path through "sub" uses a folder that does not exist, so it matches only after its text is
  // normalised; hard.mp4 matches only by file identity; soft.mp4 matches once the link is
  // followed.
  struct Case {
    std::vector<std::string> args;
  } cases[] = {
      {{"-i", clip, clip}},
      {{"-i", clip, in.string() + "/./sub/../clip.mp4"}},
      {{"-i", clip, "clip.mp4"}},  // relative form of the same path
      {{"-i", clip, (in / "hard.mp4").string()}},
      {{"-i", (in / "soft.mp4").string(), clip}},
      {{"-i", (in / "new.mp4").string(), "-i", "x", in.string() + "//new.mp4"}},  // neither exists, same text
      {{"-f", "lavfi", "-i", clip, clip}},  // every -i counts here
  };
  for (const auto& c : cases) {
    auto v = validateMediaOutput(c.args);
    ASSERT_FALSE(v) << c.args.back();
    EXPECT_EQ(v.error().message(), "export must not overwrite its input");
    // Preparing an export applies the same rule and gives the same message, so a caller that skips
    // validateMediaOutput is still stopped.
    auto p = prepareMediaExport(c.args, nullptr);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "export must not overwrite its input");
  }
  fs::current_path(old);
  EXPECT_EQ(validateMediaOutput({}).error().message(), "missing media output");
  // The counterpart of the refusals: an output that is no input passes, although it does not exist
  // yet.
  EXPECT_TRUE(validateMediaOutput({"-i", clip, (out / "fresh.mp4").string()}));
  EXPECT_EQ(readText(in / "clip.mp4"), "clip");
}

TEST_F(ProvenanceTest, FailedRenameLeavesNothingHalfPublished) {
  writeText(in / "a.png", "a");
  struct Case {
    // Compared with ends_with, which keeps the three targets apart: "p1.mp4.provenance.json" does
    // not end in ".provenance", and only the media name ends in ".mp4".
    std::string failOn;  // suffix of the rename target that fails
    bool placeholder;
  } cases[] = {
      {".provenance", false},
      {".provenance.json", false},
      {".mp4", false},
      {".mp4", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path dest = out / ("p" + std::to_string(++n) + ".mp4");
    if (c.placeholder) writeText(dest, "");
    auto exp = prepareMediaExport({"-i", (in / "a.png").string(), dest.string()}, nullptr);
    ASSERT_TRUE(exp) << exp.error().message();
    fakeRun(*exp, "media");
    int renames = 0;
    // The hook runs ahead of each rename. Returning 0 lets the rename go on, while -1 with errno
    // set makes the commit treat it as failed; the text for EIO then appears in the error.
    exp->beforeRename = [&](const std::string&, const std::string& to) {
      ++renames;
      if (to.ends_with(c.failOn)) {
        errno = EIO;
        return -1;
      }
      return 0;
    };
    auto r = exp->commit();
    ASSERT_FALSE(r) << c.failOn;
    EXPECT_THAT(r.error().message(), StartsWith("publish export: rename ")) << c.failOn;
    EXPECT_THAT(r.error().message(), HasSubstr("Input/output error"));
    exp->close();
    // In the ".mp4" cases the archive and the receipt were already in place when the media rename
    // failed, so these checks need the commit to take them back.
    EXPECT_FALSE(fs::exists(dest.string() + ".provenance")) << c.failOn;
    EXPECT_FALSE(fs::exists(dest.string() + ".provenance.json")) << c.failOn;
    if (c.placeholder) EXPECT_EQ(readText(dest), "") << "the placeholder stays as it was";
    else EXPECT_FALSE(fs::exists(dest)) << c.failOn;
    EXPECT_TRUE(stagingFolders().empty());
  }
}

// The media file is published last: whenever it is visible, its receipt and
// archive are already in place beside it.
TEST_F(ProvenanceTest, TheMediaFileAppearsOnlyAfterItsRecords) {
  writeText(in / "a.png", "a");
  fs::path dest = out / "ordered.mp4";
  auto exp = prepareMediaExport({"-i", (in / "a.png").string(), dest.string()}, nullptr);
  ASSERT_TRUE(exp) << exp.error().message();
  fakeRun(*exp, "media");
  std::vector<std::string> targets;
  bool recordsBeforeMedia = false;
  // The hook sees the media rename just before it happens, which is the last moment at which
  // missing records could still be noticed.
  exp->beforeRename = [&](const std::string&, const std::string& to) {
    targets.push_back(fs::path(to).filename().string());
    if (to == dest.string())
      recordsBeforeMedia = fs::is_directory(dest.string() + ".provenance") && fs::exists(dest.string() + ".provenance.json");
    return 0;
  };
  auto r = exp->commit();
  ASSERT_TRUE(r) << r.error().message();
  // ElementsAre checks the number as well as the order, so a commit without a replacement makes
  // exactly these three renames.
  EXPECT_THAT(targets, ElementsAre("ordered.mp4.provenance", "ordered.mp4.provenance.json", "ordered.mp4"));
  EXPECT_TRUE(recordsBeforeMedia);
}

// A record that appears beside the destination after the last check, just
// before it would be published, is never replaced: the commit fails, the
// stranger's file stays as it was and nothing of the export is left.
TEST_F(ProvenanceTest, ARecordAppearingDuringTheCommitIsNeverReplaced) {
  writeText(in / "a.png", "a");
  for (const std::string suffix : {".provenance.json", ".provenance"}) {
    // The suffix lengths 16 and 11 give raced16.mp4 and raced11.mp4, so the two rounds do not
    // share a destination.
    fs::path dest = out / ("raced" + std::to_string(suffix.size()) + ".mp4");
    auto exp = prepareMediaExport({"-i", (in / "a.png").string(), dest.string()}, nullptr);
    ASSERT_TRUE(exp) << exp.error().message();
    fakeRun(*exp, "media");
    const std::string planted = dest.string() + suffix;
    // Planting from inside the hook puts the stranger's file in the gap between the commit's
    // checks and the rename. No earlier check can see it, so publishing itself has to refuse a
    // target that exists.
    exp->beforeRename = [&](const std::string&, const std::string& to) {
      if (to == planted) {
        if (suffix == ".provenance") fs::create_directories(planted + "/theirs");
        else writeText(planted, "theirs");
      }
      return 0;
    };
    auto r = exp->commit();
    exp->close();
    EXPECT_FALSE(r) << suffix;
    if (suffix == ".provenance") EXPECT_TRUE(fs::is_directory(planted + "/theirs")) << suffix;
    else EXPECT_EQ(readText(planted), "theirs") << suffix;
    // The records go first, so a refusal there must mean that the media was not published.
    EXPECT_FALSE(fs::exists(dest)) << suffix;
    EXPECT_TRUE(stagingFolders().empty());
  }
}

TEST_F(ProvenanceTest, InputProblems) {
  fs::create_directories(in / "folder.mp4");
  writeText(in / "bad.png", "x");
  writeText(in / "bad.png.provenance.json", "{not json");
  writeText(in / "linked.png", "x");
  fs::create_directories(in / "linked.png.provenance");
  // The link points out of the archive. Following it would copy a file that has nothing to do with
  // the input into the evidence.
  fs::create_symlink("/etc/hostname", in / "linked.png.provenance" / "escape");
  writeText(in / "loop.png", "x");
  // Here the archive name is itself a link to the folder that contains it, so a copy that followed
  // it would take in the whole input folder and meet the same link again.
  fs::create_directory_symlink(in, in / "loop.png.provenance");
  // Only the beginning of each message is fixed, because some go on with a path, a system error or
  // parser text.
  struct Case {
    std::string input, want;
  } cases[] = {
      {(in / "missing.png").string(), "export evidence failed; destination unchanged: archive input: stat "},
      {(in / "folder.mp4").string(), "export evidence failed; destination unchanged: provenance input is not a regular file"},
      {(in / "bad.png").string(), "export evidence failed; destination unchanged: parse provenance receipt: "},
      {(in / "linked.png").string(),
       "export evidence failed; destination unchanged: provenance archive contains a non-regular file"},
      {(in / "loop.png").string(),
       "export evidence failed; destination unchanged: provenance archive contains a non-regular file"},
  };
  for (const auto& c : cases) {
    auto before = outputListing();
    auto exp = prepareMediaExport({"-i", c.input, (out / "x.mp4").string()}, nullptr);
    ASSERT_FALSE(exp) << c.input;
    EXPECT_THAT(exp.error().message(), StartsWith(c.want)) << c.input;
    EXPECT_EQ(outputListing(), before) << c.input;
  }
}

TEST_F(ProvenanceTest, CopyMediaEvidenceRules) {
  fs::create_directories(in / "arch" / "b");
  writeText(in / "arch" / "a.txt", "A");
  writeText(in / "arch" / "b" / "c.txt", "C");
  // Neither out/copy nor its subfolder exists beforehand, so the copy has to create the tree as it
  // goes down.
  ASSERT_TRUE(copyMediaEvidence((in / "arch").string(), (out / "copy").string()));
  EXPECT_EQ(readText(out / "copy" / "b" / "c.txt"), "C");
  // A destination inside the source would add new entries to the tree being copied while it is
  // walked.
  auto inside = copyMediaEvidence((in / "arch").string(), (in / "arch" / "b" / "nested").string());
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().message(), "provenance destination must be outside the source archive");
  // Source and destination being the same folder counts as inside and is refused too.
  auto self = copyMediaEvidence((in / "arch").string(), (in / "arch").string());
  ASSERT_FALSE(self);
  // Opening a FIFO for reading normally waits for a writer, so the type has to be checked before
  // the file is opened or the copy would hang.
  ASSERT_EQ(::mkfifo((in / "fifo").c_str(), 0600), 0);
  auto fifo = copyMediaEvidence((in / "fifo").string(), (out / "fifo").string());
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "provenance archive contains a non-regular file");
}

// An access backend that counts the grants in use: resolve adds one and stop takes one away, so 0
// means everything was released. Its token is "t:" plus the path, and substr(2) turns "t:/a" back
// into "/a".
class FakeAccess : public fileaccess::Backend {
public:
  // Shared, so a test can still read the count after the backend itself has been moved into the
  // manager.
  std::shared_ptr<int> active = std::make_shared<int>(0);
  Result<std::string> create(const std::string& p) override { return "t:" + p; }
  Result<Resolved> resolve(const std::string& b) override {
    ++*active;
    return Resolved{b.substr(2), "", std::make_shared<int>(1)};
  }
  void stop(const Handle&) override { --*active; }
};

TEST_F(ProvenanceTest, AccessIsAcquiredAndAlwaysReleased) {
  fs::path userRoot = root / "user";
  fs::create_directories(userRoot / "pics");
  fs::create_directories(userRoot / "exports");
  writeText(userRoot / "pics" / "a.png", "a");
  auto backend = std::make_unique<FakeAccess>();
  // Copied before the move below, which leaves the local backend pointer null.
  auto active = backend->active;
  auto m = fileaccess::Manager::NewWithBackend((root / "data").string(), std::move(backend),
                                               (root / "faketmp").string());
  ASSERT_TRUE(m);
  auto& files = **m;
  std::vector<std::string> args = {"-i", (userRoot / "pics" / "a.png").string(),
                                   (userRoot / "exports" / "v.mp4").string()};

  // Nothing has been remembered yet, so the export is refused for lack of access before it writes
  // anything.
  auto denied = prepareMediaExport(args, &files);
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().message(),
            "export requires access to input evidence and the output folder; an exact-file selection is "
            "insufficient (no output written): access " +
                (userRoot / "exports").string() + ": no persisted file access; select it again");

  ASSERT_TRUE(files.RememberDirectory((userRoot / "exports").string()));
  // Covers the image alone. Its receipt and archive would be separate files beside it, so an entry
  // for the exact file does not let the export look for them.
  ASSERT_TRUE(files.RememberFile((userRoot / "pics" / "a.png").string()));
  auto exact = prepareMediaExport(args, &files);
  ASSERT_FALSE(exact) << "the input's evidence files are not covered by an exact-file entry";
  // Whatever had been acquired before the refusal has to be given back as well.
  EXPECT_EQ(*active, 0);

  ASSERT_TRUE(files.RememberDirectory((userRoot / "pics").string()));
  {
    auto exp = prepareMediaExport(args, &files);
    ASSERT_TRUE(exp) << exp.error().message();
    EXPECT_EQ(*active, 3) << "the output folder, the input's own entry and its folder";
    fakeRun(*exp, "v");
    ASSERT_TRUE(exp->commit());
    exp->close();
    EXPECT_EQ(*active, 0);
    // Closing again must release nothing more. A second release would take the count to -1, and
    // the next check for 0 would show it.
    exp->close();
  }
  auto blocked = prepareMediaExport(args, &files);  // the destination exists now
  ASSERT_FALSE(blocked);
  EXPECT_EQ(*active, 0) << "released on a failed destination check";
  {
    // The first input is good and the second is missing, so the export fails in the middle of
    // archiving, with access already acquired.
    std::vector<std::string> bad = {"-i", (userRoot / "pics" / "a.png").string(), "-i",
                                    (userRoot / "pics" / "missing.png").string(),
                                    (userRoot / "exports" / "w.mp4").string()};
    auto failed = prepareMediaExport(bad, &files);
    ASSERT_FALSE(failed);
    EXPECT_EQ(*active, 0) << "released when archiving fails";
  }
  {
    // This export is neither committed nor closed; leaving the block destroys it, and that alone
    // must release the three grants.
    auto exp = prepareMediaExport({"-i", (userRoot / "pics" / "a.png").string(),
                                   (userRoot / "exports" / "z.mp4").string()},
                                  &files);
    ASSERT_TRUE(exp);
    EXPECT_EQ(*active, 3);
  }
  EXPECT_EQ(*active, 0) << "an export dropped without close still releases";
}

TEST_F(ProvenanceTest, GeneratedOutputUnderTheDataDirectory) {
  // The value is copied into a string because the pointer from getenv may no longer be valid once
  // setenv changes the variable.
  auto old = std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME"))
                                            : std::nullopt;
  ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
  auto a = writeGeneratedOutput("reelvane-genai", "veo_1700000000000.mp4", "VIDEO");
  auto b = writeGeneratedOutput("reelvane-genai", "veo_1700000000000.mp4", "VIDEO2");
  // The environment is restored before the first ASSERT, so a failure there cannot leave later
  // tests with the changed directory.
  if (old) ::setenv("XDG_CONFIG_HOME", old->c_str(), 1);
  else ::unsetenv("XDG_CONFIG_HOME");
  ASSERT_TRUE(a) << a.error().message();
  ASSERT_TRUE(b);
  // Both calls ask for the same file name, so separate folders are what keeps the second from
  // overwriting the first.
  EXPECT_NE(fs::path(*a).parent_path(), fs::path(*b).parent_path()) << "each file gets its own folder";
  EXPECT_EQ(fs::path(*a).parent_path().parent_path(), root / "config" / "reelvane" / "generated");
  EXPECT_EQ(readText(*a), "VIDEO");
  EXPECT_EQ(modeOf(*a), 0644u);
  EXPECT_EQ(receiptOf(*b)["output_sha256"], sha256Hex("VIDEO2"));
  std::string text = readText(*a + ".provenance.json");
  EXPECT_EQ(text.back(), '\n');
  // Position 0 is the opening brace, so a match at 1 means the version comes first and the origin
  // second, each on a line indented by two spaces.
  EXPECT_EQ(text.find("\n  \"version\": 1,\n  \"ai_origin\": \"reelvane-genai\",\n"), 1u);

  // The label becomes part of the folder's name, so a slash in it makes creating that folder fail.
  auto bad = writeGeneratedOutputAt((root / "gen").string(), "bad/label", "x.png", "x");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), StartsWith("create output directory: "));
  // A regular file stands where a parent folder is needed, so the generated root cannot be
  // created.
  writeText(root / "file-root", "");
  auto noRoot = writeGeneratedOutputAt((root / "file-root" / "gen").string(), "l", "x.png", "x");
  ASSERT_FALSE(noRoot);
  EXPECT_THAT(noRoot.error().message(), StartsWith("create generated output root: "));
  // The last part of ".." is still "..", which names a folder, so the failure comes only at the
  // write, after the output folder was made.
  auto dirName = writeGeneratedOutputAt((root / "gen").string(), "l", "..", "x");
  ASSERT_FALSE(dirName);
  EXPECT_THAT(dirName.error().message(), StartsWith("write output: "));
  // Any entry found here is a folder that a failed call created and did not remove.
  for (auto& e : fs::directory_iterator(root / "gen")) ADD_FAILURE() << "left behind: " << e.path();
}

}  // namespace

namespace {

// An earlier export at dest: the media, its receipt and its archive.
void plantOldExport(const fs::path& dest) {
  // The texts are recognisable and the receipt is not JSON, so a replacement that works cannot
  // depend on parsing the old record.
  writeText(dest, "old media");
  writeText(dest.string() + ".provenance.json", "old receipt");
  fs::create_directories(dest.string() + ".provenance");
  writeText(dest.string() + ".provenance/old-input.png", "old input");
}

}  // namespace

TEST_F(ProvenanceTest, AConfirmedReplaceSwapsTheOldExportOnlyOnceTheNewOneIsInPlace) {
  writeText(in / "a.png", "a");
  fs::path dest = out / "story.mp4";
  plantOldExport(dest);
  // Overwrite::Yes stands for the user's confirmation; without it the planted export would block
  // the destination.
  auto exp = prepareExport(exportInputsOf({"-i", (in / "a.png").string()}), dest.string(), nullptr,
                           rv::Context::background(), Overwrite::Yes);
  ASSERT_TRUE(exp) << exp.error().message();
  fakeRun(*exp, "new media");
  bool oldKeptUntilNewMedia = false;
  // When the new media is about to take its name, the old media must already be waiting in the
  // staging folder as .replaced/old, with its archive beside it under the same base name. Until
  // then nothing of the old export may be lost.
  exp->beforeRename = [&](const std::string&, const std::string& to) {
    if (to == dest.string())
      oldKeptUntilNewMedia = readText(exp->staging + "/.replaced/old") == "old media" &&
                             fs::exists(exp->staging + "/.replaced/old.provenance/old-input.png");
    return 0;
  };
  auto r = exp->commit();
  ASSERT_TRUE(r) << r.error().message();
  exp->close();
  EXPECT_TRUE(oldKeptUntilNewMedia);
  EXPECT_EQ(readText(dest), "new media");
  EXPECT_NE(readText(dest.string() + ".provenance.json"), "old receipt");
  // The old archive was replaced as a whole; merging the two would leave this input beside the new
  // ones.
  EXPECT_FALSE(fs::exists(dest.string() + ".provenance/old-input.png"));
  EXPECT_TRUE(stagingFolders().empty());
}

TEST_F(ProvenanceTest, AReplaceThatCannotFinishPutsTheOldExportBack) {
  writeText(in / "a.png", "a");
  int n = 0;
  // The new archive, the new receipt, the new media, and moving the old receipt aside.
  for (const std::string failOn : {".provenance", ".provenance.json", "", "aside"}) {
    fs::path dest = out / ("r" + std::to_string(++n) + ".mp4");
    plantOldExport(dest);
    auto exp = prepareExport(exportInputsOf({"-i", (in / "a.png").string()}), dest.string(), nullptr,
                             rv::Context::background(), Overwrite::Yes);
    ASSERT_TRUE(exp) << exp.error().message();
    fakeRun(*exp, "new media");
    bool failed = false;  // only the first such rename fails; putting back works
    exp->beforeRename = [&](const std::string& from, const std::string& to) {
      // "aside" matches by source, since moving the old receipt away is known by where it starts.
      // The other values match by target, and the empty one means the media itself, as dest with
      // nothing added.
      const bool hit = failOn == "aside" ? from == dest.string() + ".provenance.json" : to == dest.string() + failOn;
      if (!hit || failed) return 0;
      failed = true;
      errno = EIO;
      return -1;
    };
    auto r = exp->commit();
    exp->close();
    ASSERT_FALSE(r) << failOn;
    // All three parts are checked after each failure, because the commit can stop with some
    // already moved aside and others already replaced by new ones.
    EXPECT_EQ(readText(dest), "old media") << failOn;
    EXPECT_EQ(readText(dest.string() + ".provenance.json"), "old receipt") << failOn;
    EXPECT_EQ(readText(dest.string() + ".provenance/old-input.png"), "old input") << failOn;
    EXPECT_TRUE(stagingFolders().empty()) << failOn;
  }
}

TEST_F(ProvenanceTest, WithoutAConfirmationOrForALinkNothingIsReplaced) {
  writeText(in / "a.png", "a");
  const auto inputs = exportInputsOf({"-i", (in / "a.png").string()});
  fs::path dest = out / "kept.mp4";
  plantOldExport(dest);
  // Without the last argument the export does not replace anything, even where all three parts
  // look like an earlier export.
  auto plain = prepareExport(inputs, dest.string(), nullptr);
  ASSERT_FALSE(plain);
  EXPECT_TRUE(plain.error().is(rv::ErrorCode::Exists));

  // The destination is a link to this file. Even a confirmed replace is refused, and the file
  // behind the link must stay as it is.
  writeText(out / "target.mp4", "theirs");
  fs::path link = out / "link.mp4";
  fs::create_symlink(out / "target.mp4", link);
  fs::path oddReceipt = out / "odd.mp4";
  writeText(oddReceipt, "media");
  // A folder where the receipt belongs is not something an export leaves there, so it counts as
  // foreign and blocks the replace in spite of the confirmation.
  fs::create_directories(oddReceipt.string() + ".provenance.json");
  for (const fs::path& d : {link, oddReceipt}) {
    auto exp = prepareExport(inputs, d.string(), nullptr, rv::Context::background(), Overwrite::Yes);
    ASSERT_FALSE(exp) << d;
    EXPECT_TRUE(exp.error().is(rv::ErrorCode::Exists)) << d;
  }
  EXPECT_EQ(readText(out / "target.mp4"), "theirs");
  EXPECT_EQ(readText(dest), "old media");
}

TEST_F(ProvenanceTest, AnOldExportThatCannotBePutBackIsNeverRemoved) {
  writeText(in / "a.png", "a");
  fs::path dest = out / "stuck.mp4";
  plantOldExport(dest);
  auto exp = prepareExport(exportInputsOf({"-i", (in / "a.png").string()}), dest.string(), nullptr,
                           rv::Context::background(), Overwrite::Yes);
  ASSERT_TRUE(exp) << exp.error().message();
  fakeRun(*exp, "new media");
  // Every rename onto the media's name fails: the new media and putting the old one back.
  exp->beforeRename = [&](const std::string&, const std::string& to) {
    if (to != dest.string()) return 0;
    errno = EIO;
    return -1;
  };
  auto r = exp->commit();
  // Read before close, so the checks below do not rest on what close leaves in the object.
  const std::string staging = exp->staging;
  exp->close();
  ASSERT_FALSE(r);
  // The staging folder has to survive close here, as it holds the only remaining copy of the old
  // media.
  EXPECT_EQ(readText(staging + "/.replaced/old"), "old media");
  // The parts are put back independently: the receipt returns to its place although the media
  // could not.
  EXPECT_EQ(readText(dest.string() + ".provenance.json"), "old receipt");
}
