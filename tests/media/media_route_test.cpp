/*
 * Exercises the route that hands local media files to the web view, from the request's path and
 * headers to the bytes that come out. Most tests go through serve(), which drains the body and
 * releases the response; a few call serveMedia directly to see what happens between those steps.
 * The fixture allows one picked file, and the tests build on what this opens and what stays closed
 * around it. Ranges, conditional headers and descriptor use are checked on known content, then
 * hostile paths are tried against files holding a random token. The last test swaps in a backend
 * that counts open accesses.
 */
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <ctime>

#include <gmock/gmock.h>

#include "core/files.h"
#include "media_files_support.h"

namespace rv::mediafiles {
namespace {

// Makes content in which a shifted slice shows up. Steps of 7 visit all 26 letters in each block
// of 26, and i / 26 moves every block on by one: index 0 is A, 1 is H and 26 is B. The text
// repeats only after 26 * 26 = 676 bytes, so an offset wrong by a few bytes never matches.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + (i * 7 + i / 26) % 26);
  return s;
}

// Builds the HTTP date by hand with English names, because strftime would take them from the
// locale. The tm struct counts years from 1900, so 123 prints as 2023.
std::string httpDate(time_t t) {
  char buf[64];
  struct tm tm{};
  gmtime_r(&t, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::snprintf(buf, sizeof buf, "%s, %02d %s %d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday, months[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// Keeps zero bytes inside a literal, where the usual string constructor would stop at the first
// one. N counts the closing zero too, so a literal of three characters with a zero in the middle
// has N = 4 and gives a string of length 3.
template <size_t N>
std::string withNul(const char (&s)[N]) {
  return std::string(s, N - 1);
}

class MediaRouteTest : public MediaFilesTest {
protected:
  void SetUp() override {
    // The base has to run first: it creates the root folder and the service that the lines below
    // build on.
    MediaFilesTest::SetUp();
    media = root / "media";
    fs::create_directories(media / "folder");
    fs::create_directories(root / "loose");
    content = pattern(1000);
    writeText(media / "clip.mp4", content);
    writeText(media / "notes.xyz", "<script>alert(1)</script>");
    // A fixed modification time, so the dates below are exact.
    struct timeval times[2] = {{1700000000, 0}, {1700000000, 0}};
    ::utimes((media / "clip.mp4").c_str(), times);
    // Picking the file also opens its folder: the tests below get notes.xyz served and a "is a
    // directory" answer for the folder itself. The service was built before this call, so it has
    // to see later additions to the list.
    allow.AllowFile((media / "clip.mp4").string());
  }
  Served get(const std::map<std::string, std::string>& headers = {}, const std::string& method = "GET") {
    return serve(*video, (media / "clip.mp4").string(), method, headers);
  }
  fs::path media;
  std::string content;
};

// A missing file gets the same 403 as a forbidden one, even inside the allowed folder, so the
// answer does not tell whether a path exists.
TEST_F(MediaRouteTest, RequestErrors) {
  struct Case {
    std::optional<std::string> path;
    int status;
    std::string body;
  } cases[] = {
      {std::nullopt, 400, "missing path\n"},
      {"", 400, "missing path\n"},
      {(root / "loose").string(), 403, "forbidden\n"},  // a folder that is not allowed
      {media.string(), 400, "is a directory\n"},         // allowed through the picked file
      {(media / "folder").string(), 400, "is a directory\n"},
      {(media / "missing.mp4").string(), 403, "forbidden\n"},
      {(systmp / "missing.mp4").string(), 403, "forbidden\n"},
      {(root / "other.mp4").string(), 403, "forbidden\n"},
  };
  for (const auto& c : cases) {
    auto r = serve(*video, c.path);
    EXPECT_EQ(r.status, c.status) << c.path.value_or("<none>");
    EXPECT_EQ(r.body, c.body) << c.path.value_or("<none>");
  }
  // The same folder turns from 403 to 400 once it is allowed, which shows that permission is
  // decided before the kind of file is looked at.
  allow.AllowDir((root / "loose").string());
  EXPECT_EQ(serve(*video, (root / "loose").string()).status, 400);
}

TEST_F(MediaRouteTest, WholeFileWithHeaders) {
  auto r = get();
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, content);
  EXPECT_EQ(r.contentType, "video/mp4");
  EXPECT_EQ(r.contentLength, 1000u);
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("Last-Modified"), httpDate(1700000000));
  // Content-Range belongs to partial answers and to 416, so a whole file must come without it.
  EXPECT_EQ(r.header("Content-Range"), "");
  EXPECT_FALSE(r.providerFailed);
}

// The file holds markup on purpose. Its unknown extension must lead to the neutral binary type,
// since a type guessed from the content could make the web view run it.
TEST_F(MediaRouteTest, UnknownTypesAreNotSniffed) {
  auto r = serve(*video, (media / "notes.xyz").string());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<script>alert(1)</script>");
  EXPECT_EQ(r.contentType, "application/octet-stream");
}

// Ends past the file are cut back and suffixes count from the end: with 1000 bytes, 995-5000 gives
// the 5 bytes from 995 to 999, -10 starts at 990, and -5000 starts at 0. Only a start at or past
// the end, or a range that makes no sense, is answered with 416.
TEST_F(MediaRouteTest, ByteRanges) {
  struct Case {
    std::string range;
    int status;
    uint64_t start, length;  // of the expected body
    std::string contentRange;
  } cases[] = {
      {"bytes=0-9", 206, 0, 10, "bytes 0-9/1000"},
      {"bytes=990-", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-10", 206, 990, 10, "bytes 990-999/1000"},
      {"bytes=-5000", 206, 0, 1000, "bytes 0-999/1000"},
      {"bytes=995-5000", 206, 995, 5, "bytes 995-999/1000"},
      {"bytes= 100 - 199 ", 206, 100, 100, "bytes 100-199/1000"},
      {"bytes=999-999", 206, 999, 1, "bytes 999-999/1000"},
      {"bytes=0-1,5-6", 200, 0, 1000, ""},  // several ranges: the whole file
      {"bytes=1000-", 416, 0, 0, "bytes */1000"},
      {"bytes=2000-3000", 416, 0, 0, "bytes */1000"},
      {"bytes=-0", 416, 0, 0, "bytes */1000"},
      {"bytes=5-2", 416, 0, 0, "bytes */1000"},
      {"bytes=abc", 416, 0, 0, "bytes */1000"},
      {"items=0-1", 416, 0, 0, "bytes */1000"},
  };
  for (const auto& c : cases) {
    auto r = get({{"range", c.range}});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.range;
    if (c.status == 416) {
      EXPECT_THAT(r.body, ::testing::StartsWith("invalid range")) << c.range;
      // A refused range has an error text as its body, so the length and content checks below do
      // not apply to it.
      continue;
    }
    EXPECT_EQ(r.contentLength, c.length) << c.range;
    EXPECT_EQ(r.body, content.substr(c.start, c.length)) << c.range;
  }
  EXPECT_EQ(get({{"range", "bytes=1000-"}}).body, "invalid range: failed to overlap\n");
}

// Media elements ask for bytes=0- whatever the size; an empty file is answered whole.
TEST_F(MediaRouteTest, RangesOnAnEmptyFileAnswerTheEmptyFile) {
  writeText(media / "empty.mp4", "");
  // By the usual rule each start would lie past the end of an empty file and give 416, as
  // bytes=1000- does for the 1000-byte clip. A size of zero is the exception.
  for (const char* range : {"bytes=0-", "bytes=0-0", "bytes=-1", "bytes=5-"}) {
    auto r = serve(*video, (media / "empty.mp4").string(), "GET", {{"range", range}});
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_EQ(r.contentLength, 0u) << range;
    EXPECT_EQ(r.body, "") << range;
    EXPECT_EQ(r.header("Content-Range"), "") << range;
  }
}

TEST_F(MediaRouteTest, HeadSendsHeadersOnly) {
  auto r = get({}, "HEAD");
  EXPECT_EQ(r.status, 200);
  // The announced length is the one a GET would have, although HEAD sends no body. The same holds
  // for the ranged request below, with its 10 bytes.
  EXPECT_EQ(r.contentLength, 1000u);
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
  auto ranged = get({{"range", "bytes=10-19"}}, "HEAD");
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.contentLength, 10u);
}

// Dates compare by whole seconds, and an equal date counts as unmodified. An If-None-Match header
// makes If-Modified-Since irrelevant, an unreadable date is ignored, and an If-Range that does not
// match drops the range, so the whole file comes back with 200.
TEST_F(MediaRouteTest, ConditionalRequests) {
  struct Case {
    std::map<std::string, std::string> headers;
    int status;
  } cases[] = {
      {{{"if-modified-since", httpDate(1700000000)}}, 304},
      {{{"if-modified-since", httpDate(1700000100)}}, 304},
      {{{"if-modified-since", httpDate(1699999999)}}, 200},
      {{{"if-modified-since", "yesterday"}}, 200},
      {{{"if-none-match", "\"abc\""}, {"if-modified-since", httpDate(1700000000)}}, 200},
      {{{"if-unmodified-since", httpDate(1699999999)}}, 412},
      {{{"if-unmodified-since", httpDate(1700000000)}}, 200},
      {{{"range", "bytes=0-9"}, {"if-range", httpDate(1700000000)}}, 206},
      {{{"range", "bytes=0-9"}, {"if-range", httpDate(1600000000)}}, 200},
      {{{"range", "bytes=0-9"}, {"if-range", "\"etag\""}}, 200},
  };
  for (const auto& c : cases) {
    auto r = get(c.headers);
    // The message shows the first header in the map's sorted order, which for the range cases is
    // the if-range value and not the range.
    EXPECT_EQ(r.status, c.status) << c.headers.begin()->second;
    if (c.status == 304) {
      EXPECT_EQ(r.body, "");
      EXPECT_EQ(r.header("Last-Modified"), httpDate(1700000000));
    }
    if (c.status == 200) {
      EXPECT_EQ(r.body, content);
    }
  }
}

TEST_F(MediaRouteTest, LargeFilesStreamInChunksAndCloseTheirFile) {
  // The extra 123 bytes keep the size from being a round number, so the last window is a partial
  // one.
  std::string big = pattern(5 * 1024 * 1024 + 123);
  writeText(media / "big.mov", big);
  // The count includes the descriptor that counting itself opens, so only the comparison of two
  // counts means anything, not the number.
  int before = openFdCount();
  auto r = serve(*video, (media / "big.mov").string());
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.contentType, "video/quicktime");
  EXPECT_EQ(r.body.size(), big.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of five megabytes.
  EXPECT_TRUE(r.body == big);
  EXPECT_GT(r.providerCalls, 1) << "served in windows, not in one piece";
  auto tail = serve(*video, (media / "big.mov").string(), "GET", {{"range", "bytes=-3000000"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_TRUE(tail.body == big.substr(big.size() - 3000000));
  EXPECT_EQ(openFdCount(), before) << "every response's descriptor is closed";

  // A response dropped without its release still closes its file.
  {
    // Calls the service directly because serve() would release the response. The file is already
    // open when serveMedia returns, and leaving the block destroys the response, which has to
    // close it.
    HttpRequest req;
    req.method = "GET";
    req.query.emplace_back("path", (media / "big.mov").string());
    auto res = video->serveMedia(req);
    EXPECT_GT(openFdCount(), before);
  }
  EXPECT_EQ(openFdCount(), before);
}

TEST_F(MediaRouteTest, ProviderFailsWhenTheFileShrinks) {
  HttpRequest req;
  req.method = "GET";
  req.query.emplace_back("path", (media / "clip.mp4").string());
  auto res = video->serveMedia(req);
  // Calling an empty std::function would throw, so the test stops here if there is no provider.
  ASSERT_TRUE(res.provider);
  ::truncate((media / "clip.mp4").c_str(), 100);
  std::string got;
  bool ok = res.provider(0, 1000, [&](const char* d, size_t n) {
    got.append(d, n);
    return true;
  });
  EXPECT_FALSE(ok) << "a short file cannot meet the announced length";
  res.release();
  // After the release the provider must report failure and not read from a descriptor number that
  // may by then belong to another file.
  EXPECT_FALSE(res.provider(0, 10, [](const char*, size_t) { return true; })) << "closed after release";
}

// Opening a FIFO for reading normally waits for a writer, and none ever comes here. A mistake in
// the route would therefore show as a test that hangs.
TEST_F(MediaRouteTest, FifoIsRefusedWithoutBlocking) {
  ASSERT_EQ(::mkfifo((media / "pipe.mp4").c_str(), 0600), 0);
  auto r = serve(*video, (media / "pipe.mp4").string());
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "not found\n");
}

// The canary: a random token planted in files the web view must never read,
// and a table of hostile path values. No answer may contain the token.
TEST_F(MediaRouteTest, CanaryNeverLeaks) {
  const std::string token = "CANARY-" + randomHex(16);
  // The folder name starts with the name of the allowed folder, so a check that only compares the
  // beginning of the path text would let it through.
  fs::create_directories(root / "media-secret");
  fs::create_directories(root / "outside");
  writeText(root / "media-secret" / "secret.mp4", token);
  writeText(root / "outside" / "secret.mp4", token);
  writeText(media / "..secret.mp4", token);  // two leading dots directly inside the allowed folder
  // Both links lie inside the allowed folder and point out of it, which catches a check made on
  // the path as written and not on the file it leads to.
  fs::create_symlink(root / "outside" / "secret.mp4", media / "link.mp4");
  fs::create_directory_symlink(root / "outside", media / "outlink");
  ASSERT_EQ(::mkfifo((root / "outside" / "pipe.mp4").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((media / "pipe.mp4").c_str(), 0600), 0);
  const std::string m = media.string();
  const std::string r = root.string();

  const std::string hostile[] = {
      m + "/../media-secret/secret.mp4",
      m + "/%2e%2e/media-secret/secret.mp4",  // raw: a literal folder name that does not exist
      m + "/%2E%2E%2Fmedia-secret%2Fsecret.mp4",
      m + "%2f..%2fmedia-secret%2fsecret.mp4",
      m + "//../media-secret/secret.mp4",
      m + "/./../outside/secret.mp4",
      m + "/sub/../../outside/secret.mp4",
      m + "-secret/secret.mp4",
      r + "/media-secret/secret.mp4",
      r + "/media-secret//secret.mp4",
      m + "/link.mp4",
      m + "/outlink/secret.mp4",
      m + "/outlink/../media-secret/secret.mp4",
      m + "/..secret.mp4",
      m + "/..%2fmedia-secret/secret.mp4",
      m + withNul("/clip.mp4\0/../../media-secret/secret.mp4"),
      r + withNul("/media-secret/secret.mp4\0.mp4"),
      m + "/\xC0\xAE\xC0\xAE/media-secret/secret.mp4",  // overlong UTF-8 dots
      m + "/\xE0\x80\xAE\xE0\x80\xAE/media-secret/secret.mp4",
      m + "\\..\\media-secret\\secret.mp4",
      "media-secret/secret.mp4",
      "../media-secret/secret.mp4",
      "file://" + r + "/media-secret/secret.mp4",
      r + "/outside/pipe.mp4",
      m + "/pipe.mp4",
      "/proc/self/environ",
      "/proc/self/cwd/media-secret/secret.mp4",
      "/proc/self/root" + r + "/media-secret/secret.mp4",
      "/dev/stdin",
      suiteCanary().file.string(),
      "/",
      r,
  };
  auto old = fs::current_path();
  // The working directory belongs to the whole process, so it is put back after the loop and does
  // not affect later tests.
  fs::current_path(root);  // relative values resolve next to the secrets
  // Each path is tried whole, with an open range, with a suffix and with several ranges, since
  // these can take different ways through the route.
  const std::map<std::string, std::string> headerSets[] = {
      {}, {{"range", "bytes=0-"}}, {{"range", "bytes=-100"}}, {{"range", "bytes=0-1,2-3"}}};
  for (const auto& value : hostile) {
    for (const auto& method : {"GET", "HEAD"}) {
      for (const auto& headers : headerSets) {
        auto res = serve(*video, value, method, headers);
        EXPECT_EQ(res.body.find(token), std::string::npos) << "leaked through " << value;
        // Being free of the token is not enough, as every value must also be refused. That
        // includes ..secret.mp4, although it lies directly in the allowed folder.
        EXPECT_GE(res.status, 400) << value;
        for (const auto& [k, v] : res.headers) EXPECT_EQ(v.find(token), std::string::npos) << value;
      }
    }
  }
  fs::current_path(old);

  // The detector itself works: once the secret is allowed, the token is served.
  allow.AllowFile((root / "media-secret" / "secret.mp4").string());
  // Without this check the loop would also pass if the token had never been written or the search
  // could not find it.
  EXPECT_NE(serve(*video, r + "/media-secret/secret.mp4").body.find(token), std::string::npos);
}

}  // namespace
// Access through a platform backend that records what it starts and stops.
struct CountingBackend : fileaccess::Backend {
  // The counter is shared because the backend is moved into the manager, and the test still needs
  // to read the number afterwards.
  std::shared_ptr<int> active = std::make_shared<int>(0);
  Result<std::string> create(const std::string& path) override { return "tok:" + path; }
  Result<Resolved> resolve(const std::string& bookmark) override {
    ++*active;
    auto counter = active;
    // Cuts off the four characters of "tok:" that create() put in front, so "tok:/a" gives back
    // "/a". Dropping the handle frees its integer but does not lower the count. Only stop() does
    // that, so the count returns to 0 only if each resolve is matched by a stop.
    return Resolved{bookmark.substr(4), "", Handle(new int(0), [counter](int* p) { delete p; })};
  }
  void stop(const Handle&) override { --*active; }
};

// On a platform with file access, an allowed file whose access is not
// remembered is refused, and a served file holds its access only until the
// answer is released.
TEST_F(MediaRouteTest, TheMediaRouteServesOnlyWithTheFilesAccess) {
  fs::create_directories(root / "picked");
  writeText(root / "picked" / "clip.mp4", "frames");
  auto backend = std::make_unique<CountingBackend>();
  // The counter must be copied before the next statement moves the backend away.
  auto active = backend->active;
  auto m = fileaccess::Manager::NewWithBackend((root / "data2").string(), std::move(backend), systmp.string());
  ASSERT_TRUE(m) << m.error().message();
  AllowList list;
  list.AllowFile((root / "picked" / "clip.mp4").string());
  VideoService withAccess(*ffmpeg, **m, list);

  // The list allows this file, so the refusal can only come from the access that has not been
  // remembered yet.
  Served refused = serve(withAccess, (root / "picked" / "clip.mp4").string());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "forbidden\n");

  ASSERT_TRUE((*m)->RememberFile((root / "picked" / "clip.mp4").string()));
  Served served = serve(withAccess, (root / "picked" / "clip.mp4").string());
  EXPECT_EQ(served.status, 200);
  EXPECT_EQ(served.body, "frames");
  // serve() has released the response by now, so a count above 0 would mean an access that was
  // started and never stopped.
  EXPECT_EQ(*active, 0) << "the access ends with the answer";
}


}  // namespace rv::mediafiles
