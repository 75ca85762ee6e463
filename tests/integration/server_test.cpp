// The session rules, the bridge, the event stream and the routing of the real
// program, over real HTTP.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <vector>

#include "core/json.h"
#include "reelvane_process.h"
#include "support/event_stream.h"

using rvtest::ReelvaneProcess;

namespace {

// Checks a running Reelvane server from the outside: who gets in, how bridge calls fail, when
// events flow, how paths are routed and how the process ends. Each test spawns its own
// ReelvaneProcess with its own port, token and data folder, so sessions, events and logs do not
// mix. session() supplies the cookie for page, media and readiness requests, while bridgeCall()
// adds the header that bridge calls need as well. Tests that count on events open the stream
// before they post readiness, and those that look at the log read it from the data folder while
// app still exists.
httplib::Headers session(const ReelvaneProcess& app) { return {{"Cookie", app.cookie()}}; }

// Returns the raw result instead of parsed JSON, because the tests compare the status and the
// exact text of the body. The result is false when no answer came.
httplib::Result bridgeCall(httplib::Client& cli, const ReelvaneProcess& app, const std::string& body) {
  return cli.Post("/_bridge/call", {{"Cookie", app.cookie()}, {"X-Reelvane-Bridge", "1"}}, body, "application/json");
}

}  // namespace

TEST(Server, SessionRules) {
  ReelvaneProcess app;
  httplib::Client cli("127.0.0.1", app.port);

  auto noCookie = cli.Get("/");
  ASSERT_TRUE(noCookie);
  EXPECT_EQ(noCookie->status, 403);
  EXPECT_EQ(noCookie->body, "forbidden");

  // This token has the right length and only legal hex digits, so nothing but its value is wrong.
  auto wrongToken = cli.Get("/?token=" + std::string(64, '0'));
  EXPECT_EQ(wrongToken->status, 403);
  // An empty or shortened token is no token: no cookie for it.
  for (const std::string& t : {std::string(), app.token.substr(0, 1), app.token.substr(0, 63), app.token + "0"}) {
    // The lengths tried are 0, 1, 63 and 65. A comparison over the shorter length would accept the
    // first three, and one that stops after 64 characters would accept the last.
    auto r = cli.Get("/?token=" + t);
    ASSERT_TRUE(r) << t;
    EXPECT_EQ(r->status, 403) << "token " << t;
    // Checked apart from the status, because a browser stores a cookie from a 403 answer too.
    EXPECT_FALSE(r->has_header("Set-Cookie")) << "token " << t;
  }

  // The client does not follow redirects, so the 303 itself can be checked. It sends a browser on
  // to an address without the token. The client keeps no cookies either, which is why later
  // requests pass the cookie by hand.
  auto exchange = cli.Get("/?token=" + app.token);
  ASSERT_TRUE(exchange);
  EXPECT_EQ(exchange->status, 303);
  EXPECT_EQ(exchange->get_header_value("Location"), "/");
  EXPECT_EQ(exchange->get_header_value("Set-Cookie"),
            "reelvane_session=" + app.token + "; HttpOnly; SameSite=Strict; Path=/");

  auto page = cli.Get("/", session(app));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("<div id=\"root\">"), std::string::npos);
  EXPECT_EQ(page->get_header_value("Cache-Control"), "no-cache");
  EXPECT_EQ(page->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_NE(page->get_header_value("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  // Without this header a browser does not let scripts of other origins read the page.
  EXPECT_FALSE(page->has_header("Access-Control-Allow-Origin"));

  // The first four cases carry the right cookie and differ only in Host or Origin; the other five
  // differ only in the cookie. A refusal therefore points to one single rule.
  struct Case {
    const char* what;
    httplib::Headers headers;
  };
  for (const auto& c : std::vector<Case>{
           {"foreign Host", {{"Cookie", app.cookie()}, {"Host", "evil.example:" + std::to_string(app.port)}}},
           {"wrong port", {{"Cookie", app.cookie()}, {"Host", "127.0.0.1:1"}}},
           {"foreign Origin", {{"Cookie", app.cookie()}, {"Origin", "http://evil.example"}}},
           {"other port Origin", {{"Cookie", app.cookie()}, {"Origin", "http://127.0.0.1:1"}}},
           {"wrong cookie", {{"Cookie", "reelvane_session=" + std::string(64, 'a')}}},
           {"empty cookie", {{"Cookie", "reelvane_session="}}},
           {"shortened cookie", {{"Cookie", "reelvane_session=" + app.token.substr(0, 1)}}},
           {"prefix of the cookie", {{"Cookie", "reelvane_session=" + app.token.substr(0, 63)}}},
           {"lengthened cookie", {{"Cookie", "reelvane_session=" + app.token + "0"}}},
       }) {
    auto r = cli.Get("/", c.headers);
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, 403) << c.what;
  }
  auto sameOrigin = cli.Get("/", {{"Cookie", app.cookie()}, {"Origin", "http://127.0.0.1:" + std::to_string(app.port)}});
  EXPECT_EQ(sameOrigin->status, 200);
  auto localhost = cli.Get("/", {{"Cookie", app.cookie()}, {"Host", "localhost:" + std::to_string(app.port)}});
  EXPECT_EQ(localhost->status, 200);

  // Media and assets are behind the cookie too.
  EXPECT_EQ(cli.Get("/_media/?path=/etc/passwd")->status, 403);
  EXPECT_EQ(cli.Get("/favicon.png")->status, 403);
}

TEST(Server, BridgeCalls) {
  ReelvaneProcess app;
  httplib::Client cli("127.0.0.1", app.port);

  auto state = bridgeCall(cli, app, R"({"service":"DemoService","method":"GetState","args":[]})");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(state->body, R"({"result":{"active":false}})");

  auto unknown = bridgeCall(cli, app, R"({"service":"VideoService","method":"Foo","args":[]})");
  EXPECT_EQ(unknown->status, 404);
  EXPECT_EQ(unknown->body, R"({"error":"unknown method VideoService.Foo"})");

  auto wrongCount = bridgeCall(cli, app, R"({"service":"DemoService","method":"MarkUIReady","args":[]})");
  EXPECT_EQ(wrongCount->status, 400);
  EXPECT_NE(wrongCount->body.find("DemoService.MarkUIReady"), std::string::npos);

  // Argument positions in the error text count from 1, so the number 42, the only argument, is
  // "argument 1".
  auto wrongType = bridgeCall(cli, app, R"({"service":"VideoService","method":"GetMediaInfo","args":[42]})");
  EXPECT_EQ(wrongType->status, 400);
  EXPECT_NE(wrongType->body.find("VideoService.GetMediaInfo: argument 1"), std::string::npos);

  auto garbage = bridgeCall(cli, app, "{not json");
  EXPECT_EQ(garbage->status, 400);

  // An error from the method itself comes with status 200 and an "error" key. The 4xx answers
  // above are for calls that could not be carried out as sent: an unknown name, wrong arguments or
  // a body that is not JSON.
  auto methodError = bridgeCall(cli, app, R"({"service":"VideoService","method":"GetMediaURL","args":[""]})");
  EXPECT_EQ(methodError->status, 200);
  EXPECT_EQ(methodError->body, R"({"error":"empty path"})");

  // Without the bridge header (what a cross-origin form could send) the call is refused.
  auto noHeader = cli.Post("/_bridge/call", session(app), R"({"service":"DemoService","method":"GetState","args":[]})",
                           "application/json");
  // The cookie is valid, so the missing header alone causes the refusal. An HTML form cannot set
  // such a header, and a script from another origin needs the server's consent first.
  EXPECT_EQ(noHeader->status, 403);

  // The process survives all of it.
  EXPECT_EQ(bridgeCall(cli, app, R"({"service":"DemoService","method":"GetState","args":[]})")->status, 200);
}

TEST(Server, EventsFlowOnlyAfterRuntimeReady) {
  ReelvaneProcess app;
  rv::testsupport::EventStream stream(app.port, app.cookie());
  ASSERT_TRUE(stream.connected());
  // Announce readiness like the front end does, once its stream is open.
  httplib::Client cli("127.0.0.1", app.port);
  auto ready = cli.Post("/_bridge/ready", session(app), R"({"window":"main"})", "application/json");
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  // The text ends at the opening brace, so any status object will do, whatever FFmpeg state this
  // machine has.
  EXPECT_TRUE(stream.waitFor("event: ffmpeg:status\ndata: {", std::chrono::seconds(20))) << stream.text();
  stream.stop();
  // The process is still running here, so the line has to reach the file without waiting for
  // shutdown.
  std::ifstream log(app.dataDir() / "reelvane.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("[App] Window runtime ready; releasing held events"), std::string::npos);
}

// Bridge calls from several clients at once while readiness announcements
// broadcast events to an open stream (what the thread-sanitizer build checks
// the server, the registry and the event hub with), then a clean shutdown.
TEST(Server, ConcurrentCallsAndEventsThenACleanShutdown) {
  ReelvaneProcess app;
  rv::testsupport::EventStream stream(app.port, app.cookie());
  ASSERT_TRUE(stream.connected());
  // The first two calls answer with a result and the third with a fixed error text; the check in
  // the threads accepts just these two forms.
  const std::string calls[] = {
      R"({"service":"DemoService","method":"GetState","args":[]})",
      R"({"service":"FFmpegService","method":"GetStatus","args":[]})",
      R"({"service":"VideoService","method":"GetMediaURL","args":[""]})",
  };
  constexpr int kClients = 6, kRounds = 20;
  std::atomic<int> answered{0}, announced{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    // t is copied because the loop changes it while threads run. The rest is captured by reference
    // and outlives the threads, which are joined below.
    clients.emplace_back([&, t] {
      httplib::Client cli("127.0.0.1", app.port);
      cli.set_read_timeout(60, 0);
      for (int i = 0; i < kRounds; ++i) {
        // The sum t + i picks the request, so the threads mix kinds at any moment. With t + i = 8
        // a thread announces readiness; with 5 it sends calls[2].
        if ((t + i) % 4 == 0) {
          auto ready = cli.Post("/_bridge/ready", session(app), R"({"window":"main"})", "application/json");
          if (ready && ready->status == 200) ++announced;
          continue;
        }
        auto r = bridgeCall(cli, app, calls[(t + i) % 3]);
        if (r && r->status == 200 && (r->body.starts_with(R"({"result":)") || r->body == R"({"error":"empty path"})"))
          ++answered;
      }
    });
  }
  for (auto& c : clients) c.join();
  // Repeats the condition of the threads instead of fixing a number. Each thread covers 20 sums in
  // a row, 5 of them multiples of 4, so 6 threads give 30 announcements and 90 calls.
  int announcements = 0;
  for (int t = 0; t < kClients; ++t)
    for (int i = 0; i < kRounds; ++i) announcements += (t + i) % 4 == 0;
  EXPECT_EQ(announced.load(), announcements);
  EXPECT_EQ(answered.load(), kClients * kRounds - announcements);
  // Each announcement releases an FFmpeg status to the stream.
  auto statuses = [&] {
    // Works on one copy of the text, so positions stay valid while the stream goes on receiving.
    const std::string text = stream.text(), head = "event: ffmpeg:status\ndata: {";
    int n = 0;
    for (size_t at = text.find(head); at != std::string::npos; at = text.find(head, at + 1)) ++n;
    return n;
  };
  // Events reach the stream on their own time, after the posts are answered, so this polls for up
  // to about 20 seconds.
  for (int i = 0; i < 200 && statuses() < announcements; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_GE(statuses(), announcements) << stream.text();
  stream.stop();
  // stop() returns a negative number when a signal ended the process, so 0 means that it exited by
  // itself within the grace period.
  EXPECT_EQ(app.stop(), 0);
}

TEST(Server, MediaRouting) {
  ReelvaneProcess app;
  httplib::Client cli("127.0.0.1", app.port);
  // What follows /_media/ in the path does not matter, only the query value does. /_mediax shows
  // that the route is not a bare prefix match, and the last case that a valid cookie alone opens
  // no folder.
  struct Case {
    std::string path;
    int status;
    std::string body;
  };
  for (const auto& c : std::vector<Case>{
           {"/_media", 400, "missing path"},
           {"/_media/", 400, "missing path"},
           {"/_media/anything?path=", 400, "missing path"},
           {"/_mediax", 404, "not found"},
           {"/media/", 404, "not found"},
           {"/_media/?path=/etc/passwd", 403, "forbidden"},
       }) {
    auto r = cli.Get(c.path, session(app));
    ASSERT_TRUE(r) << c.path;
    EXPECT_EQ(r->status, c.status) << c.path;
    // The media route ends its texts with a newline, as Go's http.Error does.
    std::string body = r->body;
    // Removes one newline at most, so the same comparison fits the routes that send none.
    if (!body.empty() && body.back() == '\n') body.pop_back();
    EXPECT_EQ(body, c.body) << c.path;
  }
}

TEST(Server, HashedAssetsAreImmutable) {
  ReelvaneProcess app;
  httplib::Client cli("127.0.0.1", app.port);
  auto page = cli.Get("/", session(app));
  ASSERT_TRUE(page);
  std::smatch m;
  // The pattern contains a parenthesis followed by a quote, which would end a plain raw string,
  // hence the delimiter "re". The match points into page->body, so page has to outlive m.
  std::regex script(R"re(src="/(assets/[^"]+\.js)")re");
  ASSERT_TRUE(std::regex_search(page->body, m, script)) << page->body;
  auto js = cli.Get("/" + m[1].str(), session(app));
  ASSERT_TRUE(js);
  EXPECT_EQ(js->status, 200);
  // The lifetime is 365 days. The page itself is sent with no-cache, so a browser checks it again
  // and learns from it which asset files to load.
  EXPECT_EQ(js->get_header_value("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(js->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
}

TEST(Server, CleanShutdownOnSigterm) {
  ReelvaneProcess app;
  auto dataDir = app.dataDir();
  std::string token = app.token;
  EXPECT_EQ(app.stop(), 0);
  // The data folder stays until app is destroyed, so the log can be read after the process has
  // ended.
  std::ifstream log(dataDir / "reelvane.log");
  std::string text((std::istreambuf_iterator<char>(log)), {});
  EXPECT_NE(text.find("--- Reelvane 0.4.53 starting (linux) at "), std::string::npos);
  EXPECT_NE(text.find("[App] Stopped"), std::string::npos);
  // The token opens a session and belongs only in the address line on standard output.
  EXPECT_EQ(text.find(token), std::string::npos) << "the session token reached the log";
}
