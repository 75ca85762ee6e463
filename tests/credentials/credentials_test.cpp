// Content credentials against real parts: media made by Debian's ffmpeg,
// signed by the SDK, read back by our verifier and by the SDK's Python
// bindings (an independent build of the SDK, tests/credentials/c2pa_read.py).
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include "cli/cli.h"
#include "core/files.h"
#include "core/hash.h"
#include "core/process.h"
#include "allowlist/allowlist.h"
#include "ffmpeg/ffmpeg_service.h"
#include "fileaccess/manager.h"
#include "media/video_service.h"
#include "templates/template_service.h"
#include "credentials/credentials.h"
#include "prefs/prefs_test_support.h"
#include "prefs/signing_identity.h"
#include "provenance/provenance.h"
#include "support/fixtures.h"
#include "support/test_paths.h"

namespace rv {
namespace {

namespace fs = std::filesystem;
using credentials::Verdict;
using testsupport::ffmpegMake;
using testsupport::TempDir;

// Made on first use and shared by the tests that sign directly, so a single certificate serves
// them all. A failure aborts the whole run, because a function that returns a reference has
// nothing to hand back.
const credentials::Identity& testIdentity() {
  static const credentials::Identity id = [] {
    auto made = credentials::makeInstallationIdentity("Reelvane test");
    if (!made) std::abort();
    return *made;
  }();
  return id;
}

// What the Python bindings say about a file.
Json independentRead(const std::string& path) {
  // The reader runs as a separate process, so its crash becomes the state "crashed" instead of
  // ending the test run. The error text comes from stderr when the script ran and failed, and from
  // the start error when it never ran.
  auto r = execCommand(RV_C2PA_PYTHON, {testpaths::kC2paRead, path}).run();
  if (!r || r->exitCode != 0) return Json{{"state", "crashed"}, {"error", r ? r->stderrText : r.error().message()}};
  return Json::parse(r->stdoutText);
}

// The independent verifier's verdict: invalid when it reports a failure other
// than the untrusted signer every self-made certificate gets.
std::string independentState(const Json& read) {
  const std::string state = read.value("state", "");
  // Other states, such as "none" for an unsigned file or "crashed", pass through unchanged, so
  // tests can compare against them too.
  if (state != "Valid" && state != "Trusted") return state;
  for (const auto& code : read["failures"])
    if (code != "signingCredential.untrusted") return "Invalid";
  return "Valid";
}

// One second of test pattern at 10 frames a second with a 440 Hz tone. The faststart flag puts
// moov before mdat, and the layout tests rely on that order.
void makeVideo(const std::string& path) {
  ffmpegMake({"-f", "lavfi", "-i", "testsrc=size=160x120:rate=10:duration=1", "-f", "lavfi", "-i",
              "sine=frequency=440:duration=1", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest",
              "-movflags", "+faststart", path});
}

// The extension decides: .mp4 is encoded as video, anything else goes to the image maker.
void makeMedia(const std::string& path) {
  if (path.ends_with(".mp4")) makeVideo(path);
  else testsupport::makeImage(path, 64, 48);
}

// Offsets of the top-level MP4 boxes, in order.
std::vector<std::pair<std::string, uint64_t>> topBoxes(const std::string& path) {
  std::vector<std::pair<std::string, uint64_t>> boxes;
  std::ifstream in(path, std::ios::binary);
  uint64_t at = 0;
  const uint64_t end = fs::file_size(path);
  while (at + 8 <= end) {
    unsigned char h[16];
    in.seekg(static_cast<std::streamoff>(at));
    in.read(reinterpret_cast<char*>(h), 8);
    // The top byte is widened before the shift, since moving it 24 places as a plain int could run
    // into the sign bit.
    uint64_t size = (uint64_t(h[0]) << 24) | (h[1] << 16) | (h[2] << 8) | h[3];
    if (size == 1) {
      in.read(reinterpret_cast<char*>(h + 8), 8);
      size = 0;
      for (int i = 8; i < 16; ++i) size = (size << 8) | h[i];
    }
    // Recorded before the size check, so a last box with size 0, which runs to the end of the
    // file, is still listed.
    boxes.emplace_back(std::string(reinterpret_cast<char*>(h + 4), 4), at);
    // A size below 8 cannot cover the box's own header, and a size of 0 would keep the loop on the
    // same offset for ever.
    if (size < 8) break;
    at += size;
  }
  return boxes;
}

void flipByte(const std::string& path, uint64_t offset) {
  std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.get(c);
  // A file stream needs a seek between a read and a write, and the read has moved the position on
  // by one.
  f.seekp(static_cast<std::streamoff>(offset));
  // XOR with a non-zero value always changes the byte, and flipping the same offset twice restores
  // it.
  f.put(static_cast<char>(c ^ 0x5a));
}

// An offset inside the picture data: the middle of the mdat box of an MP4,
// the middle of the last IDAT chunk of a PNG, the middle of a JPEG's scan.
uint64_t mediaDataOffset(const std::string& path) {
  if (path.ends_with(".mp4")) {
    // next starts at the file size, which bounds an mdat that is the last box. With mdat at 1000
    // and the next box at 5000 the result is 3000.
    uint64_t mdat = 0, next = fs::file_size(path);
    auto boxes = topBoxes(path);
    for (size_t i = 0; i < boxes.size(); ++i)
      if (boxes[i].first == "mdat") {
        mdat = boxes[i].second;
        if (i + 1 < boxes.size()) next = boxes[i + 1].second;
      }
    return mdat + (next - mdat) / 2;
  }
  const std::string bytes = testsupport::readAll(path);
  // The tag takes four bytes, so this lands 36 bytes into the chunk's data.
  if (path.ends_with(".png")) return bytes.rfind("IDAT") + 40;
  // Counted back from the end, so the JPEG has to be well over 200 bytes long.
  return bytes.size() - 200;
}

// A manifest as an FFmpeg export would fill it in. The ai flag sets both the mark and the origin
// text, so the two cannot disagree in a test.
credentials::Manifest exportManifest(const std::string& title, std::vector<credentials::Ingredient> ingredients,
                                     bool ai = false) {
  credentials::Manifest m;
  m.title = title;
  m.ai = ai;
  m.aiOrigin = ai ? std::string(provenance::kOriginIncludesAI) : std::string(provenance::kOriginUnknown);
  m.operation = std::string(provenance::kOperationFFmpeg);
  m.agent = "FFmpeg";
  m.ingredients = std::move(ingredients);
  return m;
}

// The title is the bare file name, which the tests later expect back from the verifier. The hash
// is taken now, so any change to the file has to be made before this call. If hashing fails, the
// hash is left empty.
credentials::Ingredient ingredientOf(const std::string& path) {
  auto hash = sha256File(path);
  return {path, fs::path(path).filename().string(), hash ? *hash : ""};
}

// ---- signing and reading, per kind of file -----------------------------------

class SignedFile : public ::testing::TestWithParam<std::string> {};

// Takes one file of each kind through signing, reading by two verifiers, and damage. The expected
// lists are checked against both readers, so a mistake shared by the signing and verifying code
// would still show up in the independent one.
TEST_P(SignedFile, BothVerifiersAgreeOnValidityActionsAndSourceType) {
  TempDir dir;
  const std::string image = dir.file("input.png"), out = dir.file("out" + GetParam());
  testsupport::makeImage(image, 64, 48);
  makeMedia(out);
  auto signedOk = credentials::embed(out, exportManifest("out" + GetParam(), {ingredientOf(image)}), testIdentity());
  ASSERT_TRUE(signedOk) << signedOk.error().message();

  auto ours = credentials::verify(out);
  ASSERT_TRUE(ours);
  EXPECT_EQ(ours->status, Verdict::Status::Valid) << credentials::verdictToJson(*ours).dump(2);
  // An export without AI material counts as a plain composite.
  EXPECT_EQ(ours->digitalSourceType, credentials::kComposite);
  EXPECT_FALSE(ours->ai);
  // The signer is the name given to makeInstallationIdentity with " content credentials" added.
  EXPECT_EQ(ours->signer, "Reelvane test content credentials");
  ASSERT_EQ(ours->ingredients.size(), 1u);
  EXPECT_EQ(ours->ingredients[0].title, "input.png");

  Json theirs = independentRead(out);
  EXPECT_EQ(independentState(theirs), "Valid") << theirs.dump(2);
  EXPECT_EQ(theirs["generator"], "Reelvane");
  // First the two readers have to agree with each other, then with the fixed list. c2pa.placed is
  // there because the manifest has an ingredient.
  EXPECT_EQ(theirs["actions"], Json(ours->actions));
  EXPECT_EQ(theirs["actions"], Json({"c2pa.created", "c2pa.placed", "c2pa.transcoded"}));
  EXPECT_EQ(theirs["digital_source_types"], Json({credentials::kComposite}));

  // One byte of the picture data changed: both say invalid.
  flipByte(out, mediaDataOffset(out));
  // Damage is a verdict, not an error: verify still succeeds and reports Invalid together with its
  // problems.
  auto tampered = credentials::verify(out);
  ASSERT_TRUE(tampered);
  EXPECT_EQ(tampered->status, Verdict::Status::Invalid);
  EXPECT_FALSE(tampered->problems.empty());
  EXPECT_EQ(independentState(independentRead(out)), "Invalid");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SignedFile, ::testing::Values(".mp4", ".png", ".jpg"),
                         [](const auto& info) { return info.param.substr(1); });

TEST(Credentials, SignedVideoStaysFastStartAndPlaysTheSameFrames) {
  TempDir dir;
  const std::string out = dir.file("video.mp4");
  makeVideo(out);
  // Both snapshots have to be taken before embed, which changes the file under the same name.
  const std::string before = testsupport::frameHashes(out);
  const std::string bytes = testsupport::readAll(out);
  ASSERT_TRUE(credentials::embed(out, exportManifest("video.mp4", {}), testIdentity()));
  EXPECT_EQ(testsupport::frameHashes(out), before);
  // Only the order of these two matters: a player can start early when the index comes before the
  // data.
  std::vector<std::string> order;
  for (const auto& [type, at] : topBoxes(out))
    if (type == "moov" || type == "mdat") order.push_back(type);
  EXPECT_EQ(order, (std::vector<std::string>{"moov", "mdat"}));
  // Signed in place: the file's own bytes are untouched and the manifest is
  // one box after them (the media is read once and not copied).
  const std::string signedBytes = testsupport::readAll(out);
  ASSERT_GT(signedBytes.size(), bytes.size());
  EXPECT_TRUE(signedBytes.starts_with(bytes));
  auto boxes = topBoxes(out);
  // The manifest box begins exactly where the old file ended: for a file of 20000 bytes, at offset
  // 20000.
  EXPECT_EQ(boxes.back(), std::make_pair(std::string("uuid"), uint64_t(bytes.size())));
}

// An MP4 that cannot take a box at its end (its last box runs "to the end of
// the file") or that carries a manifest already is laid out by the SDK: the
// result is valid for both verifiers, plays the same frames and has one
// manifest.
TEST(Credentials, AnMp4ThatCannotTakeAnAppendedBoxIsStillSigned) {
  // Each prepare step puts a fresh video into one of the two states before the signing under test.
  struct Case {
    const char* name;
    std::function<void(const std::string&)> prepare;
  } cases[] = {
      {"last box to the end of the file",
       [](const std::string& path) {
         auto boxes = topBoxes(path);
         // Size 0 is valid only for the last box, so the step first makes sure that mdat is last.
         ASSERT_EQ(boxes.back().first, "mdat");
         std::fstream f(path, std::ios::binary | std::ios::in | std::ios::out);
         f.seekp(static_cast<std::streamoff>(boxes.back().second));
         // Overwrites the size field with zeros. The length is passed explicitly, because as a C
         // string the literal would be empty.
         f.write("\0\0\0\0", 4);
       }},
      {"signed before",
       [](const std::string& path) {
         ASSERT_TRUE(credentials::embed(path, exportManifest("video.mp4", {}), testIdentity()));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.file("video.mp4");
    makeVideo(out);
    // Taken before prepare, so the comparison covers the preparation as well as the signing.
    const std::string frames = testsupport::frameHashes(out);
    c.prepare(out);
    auto r = credentials::embed(out, exportManifest("video.mp4", {}), testIdentity());
    ASSERT_TRUE(r) << r.error().message();
    auto ours = credentials::verify(out);
    ASSERT_TRUE(ours);
    EXPECT_EQ(ours->status, Verdict::Status::Valid) << credentials::verdictToJson(*ours).dump(2);
    EXPECT_EQ(independentState(independentRead(out)), "Valid");
    EXPECT_EQ(testsupport::frameHashes(out), frames);
    int uuids = 0;
    // Adds 1 for each uuid box. A second signing that merely stacked its manifest on the first
    // would give 2.
    for (const auto& [type, at] : topBoxes(out)) uuids += type == "uuid";
    EXPECT_EQ(uuids, 1);
  }
}

TEST(Credentials, UnsignedAndUnsupportedFilesHaveNoCredentials) {
  TempDir dir;
  const std::string video = dir.file("plain.mp4"), text = dir.file("notes.txt");
  makeVideo(video);
  testsupport::writeText(text, "hello");
  // An unsigned video and a type that cannot carry credentials give the same answer: success with
  // the status None.
  for (const auto& path : {video, text}) {
    auto v = credentials::verify(path);
    ASSERT_TRUE(v) << path;
    EXPECT_EQ(v->status, Verdict::Status::None) << path;
  }
  EXPECT_EQ(independentState(independentRead(video)), "none");
}

TEST(Credentials, DamagedManifestIsInvalidNotACrash) {
  TempDir dir;
  const std::string out = dir.file("damaged.png");
  testsupport::makeImage(out, 64, 48);
  ASSERT_TRUE(credentials::embed(out, exportManifest("damaged.png", {}), testIdentity()));
  // The manifest store is a caBX chunk: garble bytes in its middle.
  const std::string bytes = testsupport::readAll(out);
  const size_t at = bytes.find("caBX");
  ASSERT_NE(at, std::string::npos);
  // Flips 64 bytes spaced 7 apart, from 200 to 641 bytes after the tag, so the damage is spread
  // through the store and the tag that identifies the chunk stays intact.
  for (size_t i = 0; i < 64; ++i) flipByte(out, at + 200 + i * 7);
  auto v = credentials::verify(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, Verdict::Status::Invalid) << credentials::verdictToJson(*v).dump(2);
  // Only Valid is ruled out. How another reader words the damage, or whether it fails outright, is
  // left open.
  EXPECT_NE(independentState(independentRead(out)), "Valid");
}

TEST(Credentials, IngredientWithInvalidCredentialsIsReportedAndKept) {
  TempDir dir;
  const std::string ai = dir.file("ai.png"), out = dir.file("out.mp4");
  testsupport::makeImage(ai, 64, 48);
  // Built by hand because exportManifest describes an export, while this stands for an image that
  // a model generated.
  credentials::Manifest gen;
  gen.kind = credentials::Manifest::Kind::Generated;
  gen.title = "ai.png";
  gen.ai = true;
  gen.aiOrigin = "reelvane-google";
  gen.agent = "reelvane-google";
  ASSERT_TRUE(credentials::embed(ai, gen, testIdentity()));
  // The ingredient is damaged after it was signed and before the export hashes it. The hash
  // therefore matches the file as used, and only the image's own credentials are broken.
  flipByte(ai, mediaDataOffset(ai));
  makeVideo(out);
  ASSERT_TRUE(credentials::embed(out, exportManifest("out.mp4", {ingredientOf(ai)}, true), testIdentity()));

  auto v = credentials::verify(out);
  ASSERT_TRUE(v);
  // The verdict on the output covers its own signature and bytes; the broken ingredient is
  // reported beside it and does not turn it Invalid.
  EXPECT_EQ(v->status, Verdict::Status::Valid) << credentials::verdictToJson(*v).dump(2);
  ASSERT_EQ(v->ingredients.size(), 1u);
  EXPECT_TRUE(v->ingredients[0].hasCredentials);
  EXPECT_FALSE(v->ingredients[0].credentialsValid);
  Json theirs = independentRead(out);
  ASSERT_EQ(theirs["ingredients"].size(), 1u);
  // The independent reader has to find the ingredient's manifest as well, so it was carried along
  // and not dropped for being invalid.
  EXPECT_TRUE(theirs["ingredients"][0]["has_manifest"].get<bool>());
}

TEST(Credentials, TwoGigabyteFileGetsAVerdictInBoundedMemory) {
  TempDir dir;
  // A real MP4 head followed by a 2 GiB mdat box of zeros (sparse).
  const std::string small = dir.file("small.mp4"), big = dir.file("big.mp4");
  makeVideo(small);
  std::string head = testsupport::readAll(small);
  // Slightly over 2 GiB, so the length no longer fits a signed 32-bit integer.
  const uint64_t mdatBytes = (uint64_t(2) << 30) + 8;
  std::string box(16, '\0');
  // Size field 1 announces the 64-bit form, so the header takes 16 bytes: marker, type and the
  // long size.
  box[3] = 1;
  box.replace(4, 4, "mdat");
  // Writes the size with the highest byte first. It includes the 16 header bytes, as a box size
  // must.
  for (int i = 0; i < 8; ++i) box[8 + i] = static_cast<char>((mdatBytes + 16) >> (56 - 8 * i));
  {
    std::ofstream f(big, std::ios::binary);
    f << head << box;
  }
  // Extending the file gives zeros without writing them, and the new end is exactly where the box
  // says it ends.
  fs::resize_file(big, head.size() + 16 + mdatBytes);
  // ru_maxrss is the peak of the process in kilobytes on Linux, so the difference shows growth
  // beyond any earlier peak. The limit of 256 * 1024 is 256 MiB, an eighth of the file, and
  // reading the file whole would exceed it.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  auto v = credentials::verify(big);
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, Verdict::Status::None);
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 256 * 1024) << "kB more resident memory";
}

TEST(Credentials, CancelledSigningLeavesTheFileAsItWas) {
  TempDir dir;
  const std::string out = dir.file("video.mp4");
  makeVideo(out);
  const std::string before = testsupport::readAll(out);
  // Cancelled before the call, so embed has to notice it by itself and leave the file alone.
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel();
  auto r = credentials::embed(out, exportManifest("video.mp4", {}), testIdentity(), ctx);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorCode::Cancelled)) << r.error().message();
  EXPECT_EQ(testsupport::readAll(out), before);
  // No temporary file may stay behind in the directory either.
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_EQ(e.path().filename(), "video.mp4");
}

// ---- identities -----------------------------------------------------------------

TEST(Credentials, IdentityChecks) {
  // A second, complete identity supplies a private key that is well formed but does not belong to
  // the first certificate.
  auto other = credentials::makeInstallationIdentity("Other");
  ASSERT_TRUE(other);
  const auto& id = testIdentity();
  // A good identity answers with its signing algorithm.
  EXPECT_EQ(credentials::checkIdentity(id).value_or(""), "es256");
  struct Case {
    const char* name;
    credentials::Identity id;
  } cases[] = {
      {"key of another certificate", {id.certificateChain, other->privateKey}},
      {"not PEM", {"certificate", id.privateKey}},
      {"no key", {id.certificateChain, ""}},
  };
  for (const auto& c : cases) {
    auto r = credentials::checkIdentity(c.id);
    EXPECT_FALSE(r) << c.name;
    // error() may be read only when the call failed, hence the guard after a check that does not
    // stop the test.
    if (!r) {
      EXPECT_TRUE(r.error().is(ErrorCode::Invalid)) << c.name;
    }
    TempDir dir;
    const std::string out = dir.file("x.png");
    testsupport::makeImage(out, 16, 16);
    // Signing refuses the same identities, so a caller that skips checkIdentity does not end up
    // with a signed file.
    EXPECT_FALSE(credentials::embed(out, exportManifest("x.png", {}), c.id)) << c.name;
  }
}

TEST(SigningIdentity, MadeOnceKeyOnlyInTheStore) {
  rvtest::ScratchDir data;
  // Shared by both SigningIdentity objects below, the way a system keyring outlives a single run.
  auto store = std::make_shared<rvtest::FakeSecretStore>();
  std::string chain;
  {
    SigningIdentity identity(store, data.path());
    auto id = identity.get();
    ASSERT_TRUE(id) << id.error().message();
    chain = id->certificateChain;
    // The first get() creates the identity and saves its key under this name.
    EXPECT_EQ(store->values().at("c2pa-installation"), id->privateKey);
    EXPECT_FALSE(identity.usesOwn());
    EXPECT_EQ(identity.signerName(), "Reelvane installation (Reelvane installation content credentials)");
  }
  // A later start reads the same identity.
  SigningIdentity again(store, data.path());
  // The certificate comes from the data directory and the key from the store; the same chain shows
  // that nothing was made anew.
  auto id = again.get();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->certificateChain, chain);
  // Searches each file under the data directory for the PEM header text, so a key written there
  // under another name is found too.
  for (const auto& e : fs::recursive_directory_iterator(data.path())) {
    if (e.is_regular_file()) EXPECT_EQ(testsupport::readAll(e.path()).find("PRIVATE KEY"), std::string::npos) << e.path();
  }

  // The user's own certificate and key: used instead, the key kept in the store.
  TempDir dir;
  auto own = credentials::makeInstallationIdentity("My Studio");
  ASSERT_TRUE(own);
  testsupport::writeText(dir.file("cert.pem"), own->certificateChain);
  testsupport::writeText(dir.file("key.pem"), own->privateKey, 0600);
  // The certificate file is passed in place of the key and has to be refused.
  EXPECT_FALSE(again.setOwn(dir.file("cert.pem"), dir.file("cert.pem")));  // no key in it
  ASSERT_TRUE(again.setOwn(dir.file("cert.pem"), dir.file("key.pem")));
  EXPECT_TRUE(again.usesOwn());
  EXPECT_EQ(again.get()->privateKey, own->privateKey);
  EXPECT_EQ(store->values().at("c2pa-own"), own->privateKey);
  ASSERT_TRUE(again.clearOwn());
  // Clearing the user's own identity brings back the installation's, which setOwn had not replaced
  // for good.
  EXPECT_EQ(again.get()->certificateChain, chain);
}

TEST(SigningIdentity, NoKeyringMeansUnsignedNotFailed) {
  rvtest::ScratchDir data;
  auto store = std::make_shared<rvtest::FakeSecretStore>();
  // Reading and saving both fail, so the identity can be neither loaded nor created.
  store->failGet = Error(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
  store->failSet = Error(std::string(kNoCredentialStoreMessage), ErrorCode::Unavailable);
  SigningIdentity identity(store, data.path());
  // The callback refers to the local identity, so the configuration has to be reset before this
  // test returns.
  credentials::configure({.enabled = [] { return true; }, .identity = [&] { return identity.get(); }});
  TempDir dir;
  const std::string out = dir.file("x.png");
  testsupport::makeImage(out, 16, 16);
  // embedConfigured reports success although no identity could be had: an export goes on without
  // credentials.
  EXPECT_TRUE(credentials::embedConfigured(out, exportManifest("x.png", {})));
  credentials::configure({});
  // Success above must not hide a signature: the file carries none.
  EXPECT_EQ(credentials::verify(out)->status, Verdict::Status::None);
}

// A keyring that is missing, did not answer in time or refused is asked once
// per identity object: a batch of outputs does not wait again for every item.
// A change of identity in Settings asks again; a cancelled call is not kept.
TEST(SigningIdentity, AKeyringFailureIsAskedOnce) {
  struct Case {
    const char* name;
    ErrorCode code;
    bool firstUse;  // no identity yet: the failure comes from saving the new key
    // Whether the failure is remembered by the object, so that later calls answer without asking
    // the store.
    bool kept;
  } cases[] = {
      {"no keyring, identity on disk", ErrorCode::Unavailable, false, true},
      {"locked keyring timed out, identity on disk", ErrorCode::Deadline, false, true},
      {"locked keyring timed out, first use", ErrorCode::Deadline, true, true},
      {"no keyring, first use", ErrorCode::Unavailable, true, true},
      {"the keyring refused, identity on disk", ErrorCode::Io, false, true},
      {"the keyring refused the new key", ErrorCode::Io, true, true},
      {"a call given up on at shutdown", ErrorCode::Cancelled, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rvtest::ScratchDir data;
    auto store = std::make_shared<rvtest::FakeSecretStore>();
    // A working store first creates the identity on disk; the failure is armed only afterwards, so
    // the object below fails while reading the key.
    if (!c.firstUse) ASSERT_TRUE(SigningIdentity(store, data.path()).get());
    const Error failure("the system credential store did not answer", c.code);
    (c.firstUse ? store->failSet : store->failGet) = failure;

    SigningIdentity identity(store, data.path());
    auto first = identity.get();
    ASSERT_FALSE(first);
    EXPECT_TRUE(first.error().is(c.code));
    // The baseline is taken after the first failure; only calls beyond it count as asking again.
    const size_t asked = store->calls().size();
    for (int item = 0; item < 3; ++item) {
      auto again = identity.get();
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().message(), first.error().message());
      EXPECT_TRUE(again.error().is(c.code));
    }
    // For a kept failure the call count must not grow over the three further calls; for a
    // cancelled one it must.
    EXPECT_EQ(store->calls().size() > asked, !c.kept) << ::testing::PrintToString(store->calls());

    // The keyring answers again; a change of identity asks it again.
    store->failGet.reset();
    store->failSet.reset();
    // A kept failure outlasts the repair of the store: get() still fails until clearOwn makes the
    // object ask again. A cancelled call needs no such step, and the next get() simply works.
    if (c.kept) {
      EXPECT_FALSE(identity.get().has_value());
      ASSERT_TRUE(identity.clearOwn().has_value());
    }
    auto now = identity.get();
    ASSERT_TRUE(now) << now.error().message();
    // A new object (the next run) asks the store.
    SigningIdentity next(store, data.path());
    // The memory of a failure belongs to the object, not to the data directory.
    EXPECT_TRUE(next.get());
  }
}

// ---- through the one export path, and `reelvane verify` -----------------------------

class ExportPath : public ::testing::Test {
protected:
  void SetUp() override {
    // The switch is read through a callback, so a test can change enabled between two exports
    // without configuring again.
    credentials::configure({.enabled = [this] { return enabled; }, .identity = [] { return testIdentity(); }});
  }
  void TearDown() override { credentials::configure({}); }

  // An export of `inputs` into `output` the way every producer does it.
  void exportVideo(const std::vector<std::string>& inputs, const std::string& output) {
    std::vector<provenance::ExportInput> in;
    for (const auto& p : inputs) in.push_back({p});
    // The export works on its own paths: ffmpeg reads from exp->inputs and writes to exp->staged,
    // and output is only filled by commit.
    auto exp = provenance::prepareExport(in, output, nullptr);
    ASSERT_TRUE(exp) << exp.error().message();
    // Only the first input is shown in the video, so the list must not be empty; the others would
    // still be recorded as inputs.
    ffmpegMake({"-loop", "1", "-i", exp->inputs[0], "-f", "lavfi", "-i", "sine=duration=1", "-t", "1", "-c:v",
                "libx264", "-pix_fmt", "yuv420p", "-vf", "scale=64:48", "-c:a", "aac", "-shortest", "-movflags",
                "+faststart", exp->staged});
    // Has to follow the encoding, because the staged file is what gets published.
    auto committed = exp->commit();
    ASSERT_TRUE(committed) << committed.error().message();
    exp->close();
  }

  // Stands for the user's setting; on by default, and new for each test.
  bool enabled = true;
};

TEST_F(ExportPath, AIOriginPropagatesFromAGeneratedImage) {
  TempDir dir;
  const std::string png = dir.file("made.png");
  testsupport::makeImage(png, 64, 48);
  // Stores the image as model output through the producer's own path, which signs it.
  auto generated = provenance::writeGeneratedOutputAt(dir.sub("generated"), "reelvane-google", "image.png",
                                                      testsupport::readAll(png));
  ASSERT_TRUE(generated) << generated.error().message();
  auto gv = credentials::verify(*generated);
  ASSERT_TRUE(gv);
  EXPECT_EQ(gv->status, Verdict::Status::Valid);
  // Fully generated, as opposed to the composite that the export below becomes.
  EXPECT_EQ(gv->digitalSourceType, credentials::kTrainedAlgorithmicMedia);
  EXPECT_EQ(independentRead(*generated)["digital_source_types"], Json({credentials::kTrainedAlgorithmicMedia}));
  // The receipt hashes the signed bytes.
  EXPECT_EQ(provenance::checkOutput(*generated, Context::background()).receipt, "valid");

  const std::string out = dir.file("video.mp4");
  // Nothing here says that AI is involved; the export has to learn it from the input file.
  exportVideo({*generated}, out);
  auto v = credentials::verify(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->status, Verdict::Status::Valid) << credentials::verdictToJson(*v).dump(2);
  EXPECT_TRUE(v->ai);
  // One generated ingredient is enough to change the source type of the whole video.
  EXPECT_EQ(v->digitalSourceType, credentials::kCompositeWithTrainedAlgorithmicMedia);
  ASSERT_EQ(v->ingredients.size(), 1u);
  EXPECT_TRUE(v->ingredients[0].hasCredentials);
  EXPECT_TRUE(v->ingredients[0].credentialsValid);
  Json theirs = independentRead(out);
  EXPECT_EQ(independentState(theirs), "Valid") << theirs.dump(2);
  EXPECT_EQ(theirs["digital_source_types"], Json({credentials::kCompositeWithTrainedAlgorithmicMedia}));
  EXPECT_TRUE(theirs["ingredients"][0]["has_manifest"].get<bool>());
  EXPECT_TRUE(testsupport::ffprobeDecodes(out));
}

// The same chain as above through the real template renderer, so the origin also has to survive
// the staging and encoding done there.
TEST_F(ExportPath, AIOriginPropagatesThroughATemplateRender) {
  TempDir dir;
  const std::string png = dir.file("made.png");
  testsupport::makeImage(png, 320, 180);
  auto generated = provenance::writeGeneratedOutputAt(dir.sub("generated"), "reelvane-runway", "image.png",
                                                      testsupport::readAll(png));
  ASSERT_TRUE(generated) << generated.error().message();

  FFmpegServiceOptions options;
  options.executablePath = "";
  options.localBinDir = dir.file("localbin");
  options.pathEnv = "/usr/bin";
  FFmpegService ffmpeg(std::move(options));
  (void)ffmpeg.ServiceStartup(Context::background());
  // The service finds ffmpeg in the background, so the test waits for it, but for no more than 60
  // seconds.
  ASSERT_TRUE(ffmpeg.WaitReady(Context::withTimeout(Context::background(), std::chrono::seconds(60))));
  auto files = fileaccess::Manager::New(dir.sub("data"));
  ASSERT_TRUE(files);
  AllowList allow;
  VideoService video(ffmpeg, **files, allow);
  TemplateService templates(&ffmpeg, video.mediaProbe(), &allow, files->get(), dir.sub("out"));
  ASSERT_TRUE(templates.ServiceStartup(Context::background()));
  RenderRequest req;
  req.templateId = "TextOverlay";
  req.props = Json::object();
  req.assets = {{"imagePath", *generated}};
  // 30 frames at 30 a second make one second of video.
  req.width = 320, req.height = 180, req.fps = 30, req.durationInFrames = 30;
  req.quality = "fast";
  auto out = templates.Render(req);
  ASSERT_TRUE(out) << out.error().message();

  auto check = provenance::checkOutput(*out, Context::background());
  EXPECT_EQ(check.credentials.status, Verdict::Status::Valid) << provenance::outputCheckToJson(check).dump(2);
  EXPECT_EQ(check.receipt, "valid");
  EXPECT_EQ(check.credentials.digitalSourceType, credentials::kCompositeWithTrainedAlgorithmicMedia);
  Json theirs = independentRead(*out);
  EXPECT_EQ(independentState(theirs), "Valid") << theirs.dump(2);
  EXPECT_EQ(theirs["digital_source_types"], Json({credentials::kCompositeWithTrainedAlgorithmicMedia}));
  bool aiIngredient = false;
  // Accepts any number of ingredients and asks only that at least one brought its own manifest.
  for (const auto& ing : theirs["ingredients"]) aiIngredient = aiIngredient || ing["has_manifest"].get<bool>();
  EXPECT_TRUE(aiIngredient) << theirs.dump(2);
  std::vector<std::string> order;
  for (const auto& [type, at] : topBoxes(*out))
    if (type == "moov" || type == "mdat") order.push_back(type);
  EXPECT_EQ(order, (std::vector<std::string>{"moov", "mdat"})) << "still fast-start";
  EXPECT_TRUE(testsupport::ffprobeDecodes(*out));
}

TEST_F(ExportPath, VerifyExitStatusAndReceipt) {
  TempDir dir;
  const std::string image = dir.file("in.png");
  testsupport::makeImage(image, 64, 48);
  const std::string good = dir.file("good.mp4"), changed = dir.file("changed.mp4"), plain = dir.file("plain.mp4");
  exportVideo({image}, good);
  exportVideo({image}, changed);
  // Changed after the export finished, so the signature and the receipt, which both cover the
  // file's bytes, have to fail.
  flipByte(changed, mediaDataOffset(changed));
  enabled = false;  // the Settings switch off: a receipt, no manifest
  // The receipt is written with signing on or off; only the manifest depends on the switch.
  exportVideo({image}, plain);
  EXPECT_TRUE(fs::exists(plain + ".provenance.json"));

  auto g = provenance::checkOutput(good, Context::background());
  EXPECT_EQ(g.credentials.status, Verdict::Status::Valid);
  EXPECT_EQ(g.receipt, "valid");
  auto c = provenance::checkOutput(changed, Context::background());
  EXPECT_EQ(c.credentials.status, Verdict::Status::Invalid);
  EXPECT_EQ(c.receipt, "invalid");
  auto p = provenance::checkOutput(plain, Context::background());
  EXPECT_EQ(p.credentials.status, Verdict::Status::None);
  EXPECT_EQ(p.receipt, "valid");

  // Status 0 needs valid credentials on the file, 1 means that some file is invalid, and 2 that
  // some file has no credentials. Invalid outranks missing: p and c together give 1, although p
  // alone gives 2.
  struct Case {
    std::vector<provenance::OutputCheck> files;
    int status;
  } cases[] = {{{g}, 0}, {{g, c}, 1}, {{p}, 2}, {{g, p}, 2}, {{p, c}, 1}};
  for (const auto& k : cases) EXPECT_EQ(cli::verifyExitStatus(k.files), k.status);
  const std::string text = cli::fileVerdictText(g);
  EXPECT_NE(text.find("AI involved: no"), std::string::npos) << text;
  // The ingredient appears under a neutral numbered name instead of the input's own in.png.
  EXPECT_NE(text.find("ingredient: source-1.png"), std::string::npos) << text;
  // The JSON report has to give the same verdict as the struct, in lower case.
  EXPECT_EQ(provenance::outputCheckToJson(c)["credentials"]["status"], "invalid");
}

}  // namespace
}  // namespace rv
