/*
 * Drives perform() and the address helpers, mainly over real loopback sockets. Many tests start a
 * Fake with fixed routes, build a Request with get(), change the fields under test, and then check
 * both the reply or error and what the server recorded. RawServer and ConnectProxy serve the cases
 * that need a bare socket: a peer that never speaks, a reply with odd bytes, a tunnel. Cancel
 * tests end the context from a second thread while perform() blocks and put a bound on the time
 * taken. The TLS and proxy tests change environment variables of the whole process, so they must
 * clear them again before the next test.
 */
#include "net/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <chrono>
#include <thread>

#include "core/hash.h"
#include "support/fixtures.h"
#include "support/loopback_server.h"

namespace rv::net {
namespace {

using rv::testsupport::LoopbackServer;
using rv::testsupport::promptBound;
using rv::testsupport::TestCertificate;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The 10 s limit keeps a broken transfer from hanging the test run. Tests about a context or a
// stall set the timeout to 0, no limit, so that this one can't end the transfer first.
Request get(const std::string& url) {
  Request r;
  r.url = url;
  r.timeout = 10s;
  return r;
}

// Serves /text/N (N bytes, with a length), /chunked/N (N bytes in 10 kB
// chunks, no length), /echo (the request body back), /status/N, redirects
// /to?u=ADDRESS (302) and /to303?u=..., /loop (to itself), and the stalls
// /stall-head (no reply) and /stall-body (half a body, then nothing).
struct Fake : LoopbackServer {
  ~Fake() { stop(); }  // before the members the handlers use
  // Routes are registered first and start() comes last, so no request can arrive before its
  // handler exists.
  explicit Fake(const TestCertificate* tls = nullptr) : LoopbackServer(tls) {
    auto& s = server();
    s.Get(R"(/text/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'x'), "text/plain");
    });
    s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t n = std::stoul(req.matches[1]);
      // Called again and again with the number of bytes sent so far, after the outer handler has
      // returned, so n is captured by value. For /chunked/50000 it writes 10000 bytes five times
      // and ends the reply when the offset reaches 50000.
      res.set_chunked_content_provider("application/octet-stream", [n](size_t offset, httplib::DataSink& sink) {
        if (offset >= n) {
          sink.done();
          return true;
        }
        std::string chunk(std::min<size_t>(10000, n - offset), 'y');
        return sink.write(chunk.data(), chunk.size());
      });
    });
    s.Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.body, req.get_header_value("Content-Type"));
    });
    s.Get("/echo", [](const httplib::Request&, httplib::Response& res) { res.set_content("GET", "text/plain"); });
    s.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      // Far larger than the error body cap set in the streaming test, so the cut there is visible.
      res.set_content(std::string(100000, 'e'), "text/html");
    });
    // Builds a handler for one status. The Location is the decoded query value, unchecked, which
    // lets a test point a redirect at any address, even a file: one.
    auto redirect = [](int status) {
      return [status](const httplib::Request& req, httplib::Response& res) {
        res.status = status;
        res.set_header("Location", req.get_param_value("u"));
      };
    };
    s.Get("/to", redirect(302));
    s.Post("/to", redirect(302));
    s.Post("/to303", redirect(303));
    s.Post("/to307", redirect(307));
    s.Put("/echo", [](const httplib::Request& req, httplib::Response& res) {
      // Answers with the hash, size and type of the body, so a test can check a large upload
      // without having it sent back.
      res.set_content(sha256Hex(req.body) + " " + std::to_string(req.body.size()) + " " +
                          req.get_header_value("Content-Type"),
                      "text/plain");
    });
    s.Put("/to307", redirect(307));
    // Takes the request but never reads its body: the sender's buffers fill up.
    s.Put("/stall-upload", [this](const httplib::Request&, httplib::Response& res, const httplib::ContentReader&) {
      stall();
      res.set_content("late", "text/plain");
    });
    s.Get("/loop", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/loop"); });
    s.Get("/stall-head", [this](const httplib::Request&, httplib::Response& res) {
      stall();
      res.set_content("late", "text/plain");
    });
    s.Get("/stall-body", [this](const httplib::Request&, httplib::Response& res) {
      res.set_chunked_content_provider("text/plain", [this](size_t offset, httplib::DataSink& sink) {
        // The first call sends 11 bytes and the next one blocks. Returning false afterwards aborts
        // the reply, so it never looks complete.
        if (offset == 0) return sink.write("half a body", 11);
        stall();
        return false;
      });
    });
    start();
  }
};

// Percent-encodes everything but unreserved characters, for a query value.
std::string escape(const std::string& s) {
  // Needed because the target address travels inside another query: an & or ? left as it is would
  // end the value of u early. "/echo" becomes "%2Fecho".
  std::string out;
  // Unsigned, because isalnum() is undefined for negative values and the hex form needs 0 to 255.
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

TEST(HttpClient, RepliesOfAnyStatusAreResults) {
  Fake fake;
  auto ok = perform(Context::background(), get(fake.origin() + "/text/5"));
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->reason, "OK");
  EXPECT_EQ(ok->body, "xxxxx");
  EXPECT_EQ(ok->contentType, "text/plain");

  // An HTTP error status is still a successful perform(): the caller gets the status, the reason
  // and the whole body. Only a failed transfer is an error.
  auto missing = perform(Context::background(), get(fake.origin() + "/status/404"));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->reason, "Not Found");
  EXPECT_EQ(missing->body.size(), 100000u);
}

TEST(HttpClient, PostSendsBodyTypeAndHeaders) {
  Fake fake;
  Request r = get(fake.origin() + "/echo");
  r.method = "POST";
  r.contentType = "application/json";
  r.body = std::string(3 << 20, 'b');  // past libcurl's 1 MiB Expect threshold
  r.headers = {{"X-Plain", "1"}};
  r.credentialHeaders = {{"x-goog-api-key", "secret"}};
  auto got = perform(Context::background(), r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, r.body);
  EXPECT_EQ(got->contentType, "application/json");
  auto seen = fake.requests().at(0);
  EXPECT_EQ(seen.header("X-Plain"), "1");
  EXPECT_EQ(seen.header("x-goog-api-key"), "secret");
  // With an Expect header libcurl would hold the body back while it waits for the server's
  // go-ahead.
  EXPECT_FALSE(seen.hasHeader("Expect"));
  EXPECT_THAT(seen.header("User-Agent"), StartsWith("Reelvane/"));
}

// An open file of `size` bytes (a repeating pattern) for a streamed body.
struct BodyFile {
  // Must stay the first member: path is initialised from it, and members are initialised in the
  // order they are declared.
  rv::testsupport::TempDir dir;
  std::string path = dir.file("body.bin");
  std::string data;
  int fd = -1;
  explicit BodyFile(size_t size) {
    data.resize(size);
    // i * 7 repeats every 256 bytes, so alone it would make all 4096-byte blocks alike. Adding i /
    // 4096 shifts each block by one, so a block sent twice or in the wrong place changes the hash.
    // The cast keeps the low 8 bits.
    for (size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + i / 4096);
    rv::testsupport::writeText(path, data);
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  }
  // The descriptor belongs to this struct and not to the request, which lets one file serve
  // several requests.
  ~BodyFile() { ::close(fd); }
};

TEST(HttpClient, FileBodyStreamsExactlyItsBytesAndIsResentOnA307) {
  Fake fake;
  BodyFile file(5 << 20);
  // The second round answers the PUT with a 307, so the body has to be sent again from its first
  // byte. Both rounds use one descriptor, so the read position left by an earlier upload must not
  // matter.
  for (const std::string& path : {std::string("/echo"), "/to307?u=" + escape(fake.origin() + "/echo")}) {
    SCOPED_TRACE(path);
    Request r = get(fake.origin() + path);
    r.method = "PUT";
    r.contentType = "video/mp4";
    r.bodyFile = FileBody{file.fd, static_cast<int64_t>(file.data.size())};
    auto got = perform(Context::background(), r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->status, 200);
    EXPECT_EQ(got->body, sha256Hex(file.data) + " " + std::to_string(file.data.size()) + " video/mp4");
  }
  // Only the declared part of the file goes out; a file shorter than declared fails.
  Request part = get(fake.origin() + "/echo");
  part.method = "PUT";
  part.bodyFile = FileBody{file.fd, 1000};
  auto got = perform(Context::background(), part);
  ASSERT_TRUE(got) << got.error().message();
  // The text ends in a space because this request has no content type to print after the size.
  EXPECT_EQ(got->body, sha256Hex(file.data.substr(0, 1000)) + " 1000 ");

  // Declares 10 bytes more than the file holds. The upload can't honour the announced length, so
  // it must fail instead of sending a shorter body.
  part.bodyFile = FileBody{file.fd, static_cast<int64_t>(file.data.size()) + 10};
  auto shortFile = perform(Context::background(), part);
  ASSERT_FALSE(shortFile);
  EXPECT_THAT(shortFile.error().message(), HasSubstr("the file ended early"));
}

TEST(HttpClient, FileBodyUploadEndsPromptlyWhenCancelled) {
  Fake fake;
  // 64 MiB is meant to be more than the socket buffers take, so the upload is stuck halfway when
  // the cancel comes.
  BodyFile file(64 << 20);
  Context ctx = Context::withCancel(Context::background());
  Request r = get(fake.origin() + "/stall-upload");
  r.method = "PUT";
  r.timeout = 0ms;
  r.bodyFile = FileBody{file.fd, static_cast<int64_t>(file.data.size())};
  // The 400 ms give the upload time to start and to block before the context ends.
  std::thread canceller([&] {
    std::this_thread::sleep_for(400ms);
    ctx.cancel();
  });
  auto started = Clock::now();
  auto got = perform(ctx, r);
  auto took = Clock::now() - started;
  // Joined before the first ASSERT, which returns from the test on failure: destroying a thread
  // that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorCode::Cancelled)) << got.error().message();
  EXPECT_LT(took, promptBound(400ms, 1100ms));
  // Lets the handler that is still held in stall() finish, so the server can shut down.
  fake.releaseStalls();
}

TEST(HttpClient, FileSinkWritesTheWholeBodyToDisk) {
  Fake fake;
  rv::testsupport::TempDir dir;
  std::string path = dir.file("out.bin");
  // O_EXCL makes the open fail if the file already exists, so what is read back can only come from
  // this transfer.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  Request r = get(fake.origin() + "/chunked/1000000");
  // The sink writes to the descriptor but the test closes it, once perform() has returned.
  r.sink = fileSink(fd);
  auto got = perform(Context::background(), r);
  ::close(fd);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(rv::testsupport::readAll(path), std::string(1000000, 'y'));

  // A write that fails stops the transfer with its error.
  Request bad = get(fake.origin() + "/chunked/1000000");
  // -1 is never an open descriptor, so the first write fails.
  bad.sink = fileSink(-1);
  auto failed = perform(Context::background(), bad);
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("write download"));
}

TEST(HttpClient, BodyCaps) {
  Fake fake;
  struct Case {
    const char* name;
    std::string path;
    bool sink;
    bool wantOK;
  };
  // The /text route announces its length, so a body that is too long is known before it arrives.
  // The /chunked route doesn't, so the limit has to be found by counting. The cap itself is
  // allowed: 1000 bytes pass and 1001 fail.
  const Case cases[] = {
      {"length at the cap", "/text/1000", false, true},
      {"length past the cap", "/text/1001", false, false},
      {"no length, past the cap", "/chunked/50000", false, false},
      {"streamed, at the cap", "/chunked/1000", true, true},
      {"streamed, length past the cap", "/text/1001", true, false},
      {"streamed, no length, past the cap", "/chunked/50000", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(fake.origin() + c.path);
    r.maxBodyBytes = 1000;
    // Declared inside the loop so each case counts from zero.
    size_t sunk = 0;
    if (c.sink)
      r.sink = [&](std::string_view chunk, const Progress&) -> Result<void> {
        sunk += chunk.size();
        return {};
      };
    auto got = perform(Context::background(), r);
    ASSERT_EQ(got.has_value(), c.wantOK) << (got ? "" : got.error().message());
    if (!got) {
      EXPECT_EQ(got.error().message(), "Get \"" + fake.origin() + c.path + "\": response body exceeds the 1000-byte limit");
      EXPECT_TRUE(got.error().is(ErrorCode::Invalid));
      // Holds even when one piece from the network is larger than the cap: the sink is never
      // handed more than 1000 bytes in total.
      EXPECT_LE(sunk, 1000u);
    }
    // A declared length past the cap is refused before any byte is handed on.
    if (c.path == "/text/1001") {
      EXPECT_EQ(sunk, 0u);
    }
  }
}

TEST(HttpClient, StreamedErrorBodyIsKeptOnlyUpToItsCap) {
  Fake fake;
  Request r = get(fake.origin() + "/status/503");
  // Cuts the 100000-byte error page to 300 bytes. Going past this cap shortens the body, while
  // going past maxBodyBytes fails the transfer.
  r.maxErrorBodyBytes = 300;
  bool sunk = false;
  r.sink = [&](std::string_view, const Progress&) -> Result<void> {
    sunk = true;
    return {};
  };
  auto got = perform(Context::background(), r);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 503);
  EXPECT_EQ(got->body, std::string(300, 'e'));
  // An error page goes to the reply's body and never to the sink, so a download to disk can't end
  // up holding one.
  EXPECT_FALSE(sunk);
}

TEST(HttpClient, SinkSeesProgressAndCanStopTheTransfer) {
  Fake fake;
  Request r = get(fake.origin() + "/text/200000");
  std::vector<Progress> seen;
  r.sink = [&](std::string_view, const Progress& p) -> Result<void> {
    seen.push_back(p);
    // The sink's own error ends the transfer and comes back with the method and address put in
    // front, as checked below.
    if (p.received > 100000) return fail("disk full");
    return {};
  };
  auto got = perform(Context::background(), r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Get \"" + fake.origin() + "/text/200000\": disk full");
  ASSERT_FALSE(seen.empty());
  // The total is taken from the announced length, so it is known at the first call already.
  EXPECT_EQ(seen.front().total, 200000);
  EXPECT_LE(seen.back().received, 200000);
}

TEST(HttpClient, RedirectRules) {
  Fake fake;
  const std::string self = fake.origin();
  const std::string otherName = fake.origin("localhost");  // the same server under another loopback name
  struct Case {
    const char* name;
    std::string url;
    std::string wantError;  // empty: success
    // The first request counts too: one redirect that is followed makes 2, and a refused one makes
    // 1, since the target is never contacted.
    size_t wantRequests;    // that reached `fake`
  };
  // The expected errors leave out the query of both addresses: "/to" appears without its u value
  // and the example.invalid target without its key. For the loop, 10 redirects are followed after
  // the first request, which makes 11.
  const Case cases[] = {
      {"same origin", self + "/to?u=" + escape("/echo"), "", 2},
      {"relative to another name", self + "/to?u=" + escape(otherName + "/echo"), "", 2},
      {"file address", self + "/to?u=" + escape("file:///etc/passwd"),
       "Get \"" + self + "/to\": redirect to \"file:///etc/passwd\" refused: unsupported protocol scheme \"file\"", 1},
      {"ftp address", self + "/to?u=" + escape("ftp://127.0.0.1/x"),
       "Get \"" + self + "/to\": redirect to \"ftp://127.0.0.1/x\" refused: unsupported protocol scheme \"ftp\"", 1},
      {"plain http off loopback", self + "/to?u=" + escape("http://example.invalid/x?key=k"),
       "Get \"" + self + "/to\": redirect to \"http://example.invalid/x\" refused: plain http is only allowed to a "
       "loopback address; use https", 1},
      {"a loop", self + "/loop", "Get \"" + self + "/loop\": stopped after 10 redirects", 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server keeps every request since it started, so each case compares the count before and
    // after.
    size_t before = fake.requests().size();
    Request r = get(c.url);
    auto got = perform(Context::background(), r);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->status, 200);
      EXPECT_EQ(got->body, "GET");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.wantError);
    }
    EXPECT_EQ(fake.requests().size() - before, c.wantRequests);
  }
}

TEST(HttpClient, CredentialsStayWithTheFirstOrigin) {
  Fake fake;
  Fake other;
  struct Case {
    const char* name;
    std::string target;
    // The server whose record is read after the redirect. A wrong landing place shows up as a
    // missing request.
    LoopbackServer* lands;
    bool wantKey;
  };
  // An origin is scheme, host name and port together. The second case reaches the same server
  // under another name and still loses the key, and the third differs in the port.
  Case cases[] = {
      {"same origin", "/echo", &fake, true},
      {"same server, other name", fake.origin("localhost") + "/echo", &fake, false},
      {"other port", other.origin() + "/echo", &other, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(fake.origin() + "/to?u=" + escape(c.target));
    r.headers = {{"X-Plain", "p"}};
    r.credentialHeaders = {{"x-goog-api-key", "canary-key"}};
    auto got = perform(Context::background(), r);
    ASSERT_TRUE(got) << got.error().message();
    auto last = c.lands->requests().back();
    EXPECT_EQ(last.path, "/echo");
    // Ordinary headers go along to every target. Only those in credentialHeaders are held back.
    EXPECT_EQ(last.header("X-Plain"), "p");
    EXPECT_EQ(last.hasHeader("x-goog-api-key"), c.wantKey);
  }
}

TEST(HttpClient, RedirectMethods) {
  Fake fake;
  struct Case {
    const char* path;
    std::string wantBody;
  };
  // After a 302 or 303 a POST goes on as a GET without its body, and the GET route of /echo
  // answers "GET". A 307 keeps method and body, so the POST route sends the payload back.
  const Case cases[] = {{"/to", "GET"}, {"/to303", "GET"}, {"/to307", "payload"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = get(fake.origin() + c.path + "?u=" + escape("/echo"));
    r.method = "POST";
    r.body = "payload";
    r.contentType = "text/plain";
    auto got = perform(Context::background(), r);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->body, c.wantBody);
  }
}

TEST(HttpClient, HeadersThatWouldSplitTheRequestAreRefused) {
  Fake fake;
  struct Case {
    const char* name;
    Header header;
    // Chooses the list the header goes into, since both lists must be checked.
    bool credential;
  };
  const Case cases[] = {
      {"line break in a key", {"x-goog-api-key", "abc\r\nX-Injected: 1"}, true},
      {"bare line feed", {"X-Plain", "a\nb"}, false},
      {"colon in a name", {"X-A: b", "c"}, false},
      {"empty name", {"", "c"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = get(fake.origin() + "/echo");
    (c.credential ? r.credentialHeaders : r.headers).push_back(c.header);
    auto got = perform(Context::background(), r);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("Get \"" + fake.origin() + "/echo\": invalid header "));
    // The message may not repeat the header's value, which can be a key: "abc" is the start of the
    // one in the first case.
    EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("abc")));
  }
  // The headers are checked before anything is sent, so the server has seen nothing from any case.
  EXPECT_TRUE(fake.requests().empty());
}

TEST(HttpClient, RefusedFirstAddresses) {
  struct Case {
    std::string url;
    Schemes schemes;
    std::string want;
  };
  // No server is needed: the address is judged before a connection is made. The third case uses
  // the wider HttpOrHttps setting and is still refused, because that setting only adds plain http
  // to other hosts.
  const Case cases[] = {
      {"file:///etc/passwd", Schemes::HttpsOrLoopbackHttp, "Get \"file:///etc/passwd\": unsupported protocol scheme \"file\""},
      {"http://example.invalid/v1?key=secret", Schemes::HttpsOrLoopbackHttp,
       "Get \"http://example.invalid/v1\": plain http is only allowed to a loopback address; use https"},
      {"gopher://127.0.0.1/", Schemes::HttpOrHttps, "Get \"gopher://127.0.0.1/\": unsupported protocol scheme \"gopher\""},
      {"not an address", Schemes::HttpsOrLoopbackHttp, "Get \"not an address\": invalid address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Request r = get(c.url);
    r.schemes = c.schemes;
    auto got = perform(Context::background(), r);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.want);
  }
}

// A transfer that hangs (no reply at all, or half a body) ends within a
// second of the context's end, with the context's own error code.
TEST(HttpClient, StalledTransfersEndPromptlyWithTheirContext) {
  Fake fake;
  struct Case {
    const char* path;
    bool deadline;  // the context's deadline instead of a cancel
  };
  // Each stall is tried with both ways a context can end, since waiting for the headers and
  // waiting for more of the body are different states of the transfer.
  const Case cases[] = {{"/stall-head", false}, {"/stall-body", false}, {"/stall-head", true}, {"/stall-body", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + (c.deadline ? " deadline" : " cancel"));
    Context ctx = c.deadline ? Context::withTimeout(Context::background(), 300ms) : Context::withCancel(Context::background());
    Request r = get(fake.origin() + c.path);
    // Without a limit of its own the request can only end through the context, so the error must
    // be the context's.
    r.timeout = 0ms;
    // Stays empty in the deadline cases, where the context ends by itself, which is why the join
    // below asks joinable() first.
    std::thread canceller;
    if (!c.deadline)
      canceller = std::thread([&] {
        std::this_thread::sleep_for(300ms);
        ctx.cancel();
      });
    auto started = Clock::now();
    auto got = perform(ctx, r);
    auto took = Clock::now() - started;
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(got);
    EXPECT_LT(took, promptBound(300ms, 1000ms));
    EXPECT_TRUE(got.error().is(c.deadline ? ErrorCode::Deadline : ErrorCode::Cancelled)) << got.error().message();
    EXPECT_EQ(got.error().message(), "Get \"" + fake.origin() + c.path + "\": " +
                                         (c.deadline ? "context deadline exceeded" : "context canceled"));
  }
}

TEST(HttpClient, RequestTimeLimitAndAlreadyEndedContext) {
  Fake fake;
  Request r = get(fake.origin() + "/stall-head");
  // The request's own limit shares the Deadline code with an expired context, but its message
  // names the limit. That is how the two can be told apart.
  r.timeout = 400ms;
  auto started = Clock::now();
  auto got = perform(Context::background(), r);
  EXPECT_LT(Clock::now() - started, promptBound(400ms, 1100ms));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorCode::Deadline));
  EXPECT_EQ(got.error().message(), "Get \"" + fake.origin() + "/stall-head\": request timed out after 400ms");

  Context ended = Context::withCancel(Context::background());
  ended.cancel();
  size_t before = fake.requests().size();
  auto never = perform(ended, get(fake.origin() + "/text/1"));
  ASSERT_FALSE(never);
  EXPECT_TRUE(never.error().is(ErrorCode::Cancelled));
  // A context that has already ended stops the request before it reaches the server, so the count
  // stays the same.
  EXPECT_EQ(fake.requests().size(), before);
}

TEST(HttpClient, StallLimitEndsATransferThatMovesNothing) {
  Fake fake;
  Request r = get(fake.origin() + "/stall-body");
  r.timeout = 0ms;
  // With the whole-request limit off, only this one can end the transfer. Half the body arrives at
  // once, and the limit runs out after 1 s in which nothing more comes.
  r.stallTimeout = 1s;
  auto started = Clock::now();
  auto got = perform(Context::background(), r);
  EXPECT_LT(Clock::now() - started, promptBound(1s, 1500ms));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "Get \"" + fake.origin() + "/stall-body\": no data moved for 1s");
  EXPECT_TRUE(got.error().is(ErrorCode::Deadline));
}

TEST(HttpClient, ErrorsNeverCarryTheQuery) {
  Fake fake;
  // Puts the word in two queries: inside the escaped redirect target and, after the plain &, in
  // the first address. The refusal names both addresses, so both must be cut.
  auto got = perform(Context::background(), get(fake.origin() + "/to?u=" + escape("file:///x?key=canary") + "&key=canary"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("canary")));
}

TEST(HttpClient, TlsTrustsTheCertificateAuthorityFromTheEnvironment) {
  TestCertificate cert;
  Fake fake(&cert);
  struct Case {
    const char* variable;  // nullptr: none set
    bool wantOK;
  };
  // The first case is the control: with no variable set the test's certificate is unknown and the
  // request must fail, so the later successes come from the variable. The variables are cleared at
  // the top of each round, or the second would still be set in the third.
  const Case cases[] = {{nullptr, false}, {"SSL_CERT_FILE", true}, {"CURL_CA_BUNDLE", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable ? c.variable : "none");
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("CURL_CA_BUNDLE");
    if (c.variable) ::setenv(c.variable, cert.cert.c_str(), 1);
    // The variable changes between rounds within one process, so it must be read for each request
    // and not once at the start.
    auto got = perform(Context::background(), get(fake.origin() + "/text/3"));
    EXPECT_EQ(got.has_value(), c.wantOK) << (got ? "" : got.error().message());
    if (got) {
      EXPECT_EQ(got->body, "xxx");
    }
  }
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("CURL_CA_BUNDLE");
}

// A listening socket on 127.0.0.1 with a free port.
int listenOnLoopback(int& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Zeroed, so the port is 0 and the kernel picks a free one. The getsockname() call below reads
  // back which one it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  port = ntohs(addr.sin_port);
  ::listen(fd, 8);
  // The caller owns the socket and has to close it.
  return fd;
}

// A loopback listener that answers every connection with fixed bytes, or,
// with no reply given, never accepts (the kernel still completes the TCP
// handshake, so the client waits for the server's first word for ever).
class RawServer {
public:
  explicit RawServer(std::optional<std::string> reply) {
    // Done before the thread starts, because the thread accepts on this socket. Connections wait
    // in the listen queue until it does.
    m_listen = listenOnLoopback(m_port);
    if (reply)
      m_thread = std::thread([this, r = *reply] {
        while (true) {
          int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
          // The way out of the loop: accept fails once the destructor has shut the socket down.
          if (c < 0) return;
          // A single read takes the request, whose content is ignored. It is enough for the small
          // GET used here.
          char buf[4096];
          ::recv(c, buf, sizeof buf, 0);
          ::send(c, r.data(), r.size(), MSG_NOSIGNAL);
          ::close(c);
        }
      });
  }
  ~RawServer() {
    ::shutdown(m_listen, SHUT_RDWR);
    ::close(m_listen);
    // The shutdown above must come first, as it wakes a thread blocked in accept. A server without
    // a reply has no thread to join.
    if (m_thread.joinable()) m_thread.join();
  }
  int port() const { return m_port; }

private:
  int m_listen = -1;
  int m_port = 0;
  std::thread m_thread;
};

TEST(HttpClient, CancelDuringTheTlsHandshake) {
  RawServer silent(std::nullopt);
  Context ctx = Context::withCancel(Context::background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(300ms);
    ctx.cancel();
  });
  // An https address, so after the TCP connection the client sends its first TLS message and waits
  // for an answer that never comes. The cancel has to work in that state too.
  Request r = get("https://127.0.0.1:" + std::to_string(silent.port()) + "/x");
  r.timeout = 0ms;
  auto started = Clock::now();
  auto got = perform(ctx, r);
  canceller.join();
  EXPECT_LT(Clock::now() - started, promptBound(300ms, 1000ms));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().is(ErrorCode::Cancelled)) << got.error().message();
}

TEST(HttpClient, ReasonPhraseFromTheWireIsMadeSafe) {
  // The byte FF can't occur in UTF-8. The space after it also ends the hex escape, which would
  // otherwise take in a following hex digit.
  RawServer teapot(std::string("HTTP/1.1 418 I'm \xFF a teapot\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi"));
  auto got = perform(Context::background(), get("http://127.0.0.1:" + std::to_string(teapot.port()) + "/"));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->status, 418);
  // EF BF BD is U+FFFD, the replacement character, in UTF-8. Only the bad byte is replaced and the
  // rest of the phrase is kept.
  EXPECT_EQ(got->reason, "I'm \xEF\xBF\xBD a teapot");
  EXPECT_EQ(got->body, "hi");
}

// A CONNECT proxy on the loopback interface that records what it was asked
// to reach and pumps bytes both ways.
class ConnectProxy {
public:
  ConnectProxy() {
    m_listen = listenOnLoopback(m_port);
    m_accept = std::thread([this] {
      while (true) {
        int c = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // One thread per connection. Only the accept thread adds to the list, and the destructor
        // walks it after joining that thread, so it needs no lock.
        m_workers.emplace_back([this, c] { serve(c); });
      }
    });
  }
  ~ConnectProxy() {
    // Set first, so that open tunnels leave their loop at the next poll timeout. The accept thread
    // is joined before the workers, since until then it could still add one.
    m_stop = true;
    ::shutdown(m_listen, SHUT_RDWR);
    ::close(m_listen);
    m_accept.join();
    for (auto& w : m_workers) w.join();
  }
  int port() const { return m_port; }
  std::vector<std::string> asked() {
    std::lock_guard lock(m_mu);
    return m_asked;
  }

private:
  // Runs on a worker thread and owns the client socket, which it closes at the end on both the
  // refused and the tunnelled path.
  void serve(int client) {
    std::string head;
    // The head is read one byte at a time so that nothing after its blank line is taken: those
    // bytes belong to the tunnel.
    char ch;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(client, &ch, 1, 0) == 1) head += ch;
    std::string line = head.substr(0, head.find("\r\n"));
    {
      std::lock_guard lock(m_mu);
      m_asked.push_back(line);
    }
    // "CONNECT 127.0.0.1:PORT HTTP/1.1"
    size_t colon = line.rfind(':'), space = line.rfind(' ');
    int port = colon != std::string::npos && space > colon ? std::atoi(line.substr(colon + 1, space - colon - 1).c_str()) : 0;
    int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // Connects to the loopback address whatever host the line names. Only the port is used.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (!line.starts_with("CONNECT ") || ::connect(up, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ::send(client, "HTTP/1.1 502 Bad Gateway\r\n\r\n", 28, MSG_NOSIGNAL);
    } else {
      // An array and not a pointer, so sizeof gives its length. The - 1 leaves out the closing
      // zero byte.
      const char ok[] = "HTTP/1.1 200 Connection established\r\n\r\n";
      ::send(client, ok, sizeof ok - 1, MSG_NOSIGNAL);
      // Client at 0 and server at 1, so the other end of i is always 1 - i.
      pollfd fds[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      char buf[16384];
      // The 100 ms limit makes an idle tunnel look at m_stop regularly. Without it the destructor
      // would wait until one side closed.
      while (!m_stop && ::poll(fds, 2, 100) >= 0) {
        bool closed = false;
        for (int i = 0; i < 2 && !closed; ++i) {
          // POLLHUP counts as well, so that a side that has gone is read, gives 0 bytes and ends
          // the tunnel.
          if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
          ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
          // A send that takes fewer bytes than were read also ends the tunnel, because the rest
          // would be lost from the stream.
          if (n <= 0 || ::send(fds[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) closed = true;
        }
        if (closed) break;
      }
    }
    ::close(up);
    ::close(client);
  }

  int m_listen = -1;
  int m_port = 0;
  std::atomic<bool> m_stop{false};
  std::thread m_accept;
  std::vector<std::thread> m_workers;
  std::mutex m_mu;
  // Guarded by m_mu, as the workers append while a test may be reading. The accessor returns a
  // copy for the same reason.
  std::vector<std::string> m_asked;
};

TEST(HttpClient, HttpsGoesThroughTheProxyFromTheEnvironment) {
  TestCertificate cert;
  Fake fake(&cert);
  ConnectProxy proxy;
  // Settings from the machine could change the outcome: a NO_PROXY entry for loopback would go
  // round the proxy, and libcurl takes the lower-case https_proxy before the upper-case name set
  // below.
  for (const char* v : {"NO_PROXY", "no_proxy", "https_proxy", "CURL_CA_BUNDLE"}) ::unsetenv(v);
  ::setenv("HTTPS_PROXY", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  ::setenv("SSL_CERT_FILE", cert.cert.c_str(), 1);
  // The variables are cleared right after this call and before the first ASSERT, so a failure
  // can't leave later tests pointed at a proxy that is gone.
  auto got = perform(Context::background(), get(fake.origin() + "/text/4"));
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->body, "xxxx");
  // Exactly one CONNECT, naming the Fake's own port. The reply above came through the tunnel, with
  // the certificate checked against the Fake and not the proxy.
  EXPECT_EQ(proxy.asked(), (std::vector<std::string>{"CONNECT 127.0.0.1:" + std::to_string(fake.port()) + " HTTP/1.1"}));
}

TEST(HttpClient, AddressHelpers) {
  struct Redact {
    const char* in;
    const char* out;
  };
  // User name, password, query and fragment are dropped, while the port and path stay. Text that
  // isn't a full address is still cut at the question mark, so a key can't get through that way.
  const Redact redactions[] = {
      {"https://h.example/v1beta/models/m:predict?key=SECRET", "https://h.example/v1beta/models/m:predict"},
      {"https://user:pw@h.example:8443/p#frag", "https://h.example:8443/p"},
      {"http://127.0.0.1:5/a/b?x=1&key=2", "http://127.0.0.1:5/a/b"},
      {"garbage?key=SECRET", "garbage"},
  };
  for (const auto& r : redactions) EXPECT_EQ(redactURL(r.in), r.out) << r.in;

  struct Host {
    const char* host;
    bool loopback;
  };
  const Host hosts[] = {{"127.0.0.1", true}, {"127.255.3.4", true}, {"localhost", true}, {"LOCALHOST", true},
                        {"::1", true},       {"[::1]", true},       {"128.0.0.1", false}, {"127.0.0.1.nip.io", false},
                        {"127.0.0", false},  {"example.com", false}, {"", false}};
  for (const auto& h : hosts) EXPECT_EQ(isLoopbackHost(h.host), h.loopback) << h.host;

  // A host matches if it is the domain itself or ends in a dot and the domain, whatever the case.
  // Comparing the ending alone would let evilgoogleapis.com through.
  EXPECT_TRUE(hostWithinDomain("generativelanguage.googleapis.com", "googleapis.com"));
  EXPECT_TRUE(hostWithinDomain("GoogleAPIs.com", "googleapis.com"));
  EXPECT_FALSE(hostWithinDomain("evilgoogleapis.com", "googleapis.com"));
  EXPECT_FALSE(hostWithinDomain("googleapis.com.evil.net", "googleapis.com"));

  // Scheme and host come back in lower case, a missing port becomes the scheme's usual one, and
  // the query isn't part of the path.
  auto parts = parseURL("HTTPS://Example.COM/x?y");
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(parts->host, "example.com");
  EXPECT_EQ(parts->port, 443);
  EXPECT_EQ(parts->path, "/x");
}

}  // namespace
}  // namespace rv::net
