/*
 * Exercises the path from a JSON argument list to a C++ method and back, and the gate that holds
 * back events for the frontend. A service fills a MethodTable in bindMethods, ServiceRegistry
 * finds the method by service and name, and the table decodes the positional arguments, runs the
 * method and wraps the answer in a CallOutcome. The event sink and its readiness flag are shared
 * by the whole process, so the gate test closes them before it starts and again at the end.
 */
#include "core/service.h"

#include <gtest/gtest.h>

#include "core/events.h"

namespace {

struct Point {
  int x = 0;
  int y = 0;
};
// Gives Point its JSON form with the keys x and y. A key that is absent leaves the default, so
// {"x": 1} decodes with y = 0.
RV_JSON_RECORD(Point, x, y)

class EchoService : public rv::Service {
public:
  std::string_view serviceName() const override { return "EchoService"; }
  // Each method stands for one return shape: plain value, Result with a value, Result without one,
  // void, and a throw.
  void bindMethods(rv::MethodTable& t) override {
    t.add("Join", this, &EchoService::Join);
    t.add("Scale", this, &EchoService::Scale);
    t.add("Fail", this, &EchoService::Fail);
    t.add("Nothing", this, &EchoService::Nothing);
    t.add("Boom", this, &EchoService::Boom);
  }
  std::string Join(std::string a, int b, bool c) { return a + std::to_string(b) + (c ? "!" : "?"); }
  // The int casts drop the fraction, and the caller receives the Point itself, not a wrapper
  // around it.
  rv::Result<Point> Scale(Point p, double f) { return Point{int(p.x * f), int(p.y * f)}; }
  rv::Result<void> Fail() { return rv::fail("it went wrong"); }
  void Nothing() {}
  int Boom() { throw std::runtime_error("bad"); }
};

}  // namespace

TEST(ServiceRegistry, DecodesPositionalArgumentsAndEncodesResults) {
  EchoService svc;
  rv::ServiceRegistry reg;
  reg.add(svc);
  auto ok = reg.call("EchoService", "Join", rv::Json::parse(R"(["a", 2, true])"));
  EXPECT_EQ(ok.kind, rv::CallOutcome::Kind::Result);
  // "a", then 2 as text, then "!" because the flag is true.
  EXPECT_EQ(ok.result, "a2!");
  // Whole numbers written as fractions still convert when they fit.
  EXPECT_EQ(reg.call("EchoService", "Join", rv::Json::parse(R"(["a", -7.0, false])")).result, "a-7?");
  auto scaled = reg.call("EchoService", "Scale", rv::Json::parse(R"([{"x": 2, "y": 3}, 2])"));
  EXPECT_EQ(scaled.result.dump(), R"({"x":4,"y":6})");
  auto err = reg.call("EchoService", "Fail", rv::Json::array());
  EXPECT_EQ(err.kind, rv::CallOutcome::Kind::MethodError);
  EXPECT_EQ(err.message, "it went wrong");
  // A void method answers JSON null.
  EXPECT_TRUE(reg.call("EchoService", "Nothing", rv::Json::array()).result.is_null());
}

TEST(ServiceRegistry, BadArgumentsNameMethodAndArgument) {
  EchoService svc;
  rv::ServiceRegistry reg;
  reg.add(svc);
  struct Case { const char* method; const char* args; const char* message; };
  // The numbers sit where a careless conversion would go unnoticed. 4294967306 is 2^32 + 10 and
  // would wrap to 10, -2147483649 is one below the smallest int, and 18446744073709551615 is the
  // largest unsigned 64-bit value. Messages count arguments from 1. An argument value that is an
  // object instead of an array counts as 0 arguments.
  for (const auto& c : std::vector<Case>{
           {"Join", R"(["a", 2])", "EchoService.Join expects 3 arguments, got 2"},
           {"Join", R"(["a", "2", true])", "EchoService.Join: argument 2 must be an integer, got string"},
           {"Join", R"(["a", 2.5, true])", "EchoService.Join: argument 2 must be an integer, got number"},
           {"Join", R"(["a", 4294967306, true])",
            "EchoService.Join: argument 2 must be an integer from -2147483648 to 2147483647, got 4294967306"},
           {"Join", R"(["a", -2147483649, true])",
            "EchoService.Join: argument 2 must be an integer from -2147483648 to 2147483647, got -2147483649"},
           {"Join", R"(["a", 1e300, true])",
            "EchoService.Join: argument 2 must be an integer from -2147483648 to 2147483647, got 1e+300"},
           {"Join", R"(["a", 18446744073709551615, true])",
            "EchoService.Join: argument 2 must be an integer from -2147483648 to 2147483647, got 18446744073709551615"},
           {"Join", R"([1, 2, true])", "EchoService.Join: argument 1 must be a string, got number"},
           {"Join", R"(["a", 2, 1])", "EchoService.Join: argument 3 must be a boolean, got number"},
           {"Scale", R"([{"x": "no"}, 1])", "EchoService.Scale: argument 1 must be a value of the declared type, got object"},
           {"Scale", R"({"x": 1})", "EchoService.Scale expects 2 arguments, got 0"},
           // A record's integer field refuses a number it cannot hold.
           {"Scale", R"([{"x": 1e300}, 1])", "EchoService.Scale: argument 1 must be a value of the declared type, got object"},
       }) {
    auto out = reg.call("EchoService", c.method, rv::Json::parse(c.args));
    EXPECT_EQ(out.kind, rv::CallOutcome::Kind::BadArguments) << c.args;
    EXPECT_EQ(out.message, c.message);
  }
  // An unknown method is named together with its service; an unknown service gives the same kind
  // of outcome.
  EXPECT_EQ(reg.call("EchoService", "Foo", rv::Json::array()).message, "unknown method EchoService.Foo");
  EXPECT_EQ(reg.call("Nope", "Foo", rv::Json::array()).kind, rv::CallOutcome::Kind::UnknownMethod);
}

TEST(MethodTable, DecodersAnswerAsTheCallWithoutRunningIt) {
  // Counts its runs, so the test can tell decoding from calling.
  struct Counting : rv::Service {
    int runs = 0;
    std::string_view serviceName() const override { return "Counting"; }
    void bindMethods(rv::MethodTable& t) override { t.add("Take", this, &Counting::Take); }
    int Take(Point p, int n) { return ++runs + p.x + n; }
  } svc;
  rv::MethodTable t{"Counting"};
  svc.bindMethods(t);
  // Every bound method has to have a decoder beside it.
  ASSERT_EQ(t.decoders().size(), t.methods().size());
  // One list that decodes, then too few arguments, a record field out of range, and a fraction
  // where an integer is due.
  for (const char* args : {R"([{"x": 1}, 2])", R"([{"x": 1}])", R"([{"x": 1e300}, 2])", R"([{"x": 1}, 2.5])"}) {
    auto decoded = t.decoders().at("Take")(rv::Json::parse(args));
    auto called = t.methods().at("Take")(rv::Json::parse(args));
    EXPECT_EQ(decoded.kind, called.kind) << args;
    EXPECT_EQ(decoded.message, called.message) << args;
    // The decoder never calls Take, so on success it has no value to give and answers null.
    if (decoded.kind == rv::CallOutcome::Kind::Result) EXPECT_TRUE(decoded.result.is_null()) << args;
  }
  EXPECT_EQ(svc.runs, 1);  // only the one successful call ran
}

TEST(ServiceRegistry, ExceptionInMethodReachesPanicHandlerNotTheCaller) {
  EchoService svc;
  rv::ServiceRegistry reg;
  reg.add(svc);
  std::string seen, stack;
  // The handler gets the exception's text and a stack trace; the caller sees only a MethodError
  // outcome.
  reg.setPanicHandler([&](const std::string& what, const std::string& st) { seen = what; stack = st; });
  auto out = reg.call("EchoService", "Boom", rv::Json::array());
  EXPECT_EQ(out.kind, rv::CallOutcome::Kind::MethodError);
  EXPECT_EQ(seen, "bad");
  EXPECT_FALSE(stack.empty());
}

TEST(EmitGate, EventsBeforeReadinessAreDiscarded) {
  std::vector<std::string> got;
  // Clearing the sink also clears readiness, which an earlier test in this process may have left
  // set.
  rv::setEventSink(nullptr);  // the gate closed
  rv::setEventSink([&](std::string_view name, const rv::Json&) { got.emplace_back(name); });
  // A sink is attached but the runtime is not ready, so this event is dropped, not queued: it does
  // not turn up after setRuntimeReady.
  rv::EmitToFrontend("early", rv::Json::object());
  // emitDirect skips the readiness check and needs only a sink.
  rv::emitDirect("files-dropped", rv::Json::object());
  rv::setRuntimeReady();
  rv::EmitToFrontend("late", rv::Json::object());
  // The sink refers to the local vector, so it has to be detached before the test returns.
  rv::setEventSink(nullptr);
  rv::EmitToFrontend("detached", rv::Json::object());
  EXPECT_EQ(got, (std::vector<std::string>{"files-dropped", "late"}));
  EXPECT_FALSE(rv::runtimeReady());
}

// An argument more than the method takes is refused too, never dropped.
TEST(ServiceRegistry, ExtraArgumentsAreRefused) {
  EchoService svc;
  rv::ServiceRegistry reg;
  reg.add(svc);
  struct Case { const char* method; const char* args; const char* message; };
  // The count is checked even for a method without parameters, where a single null is already one
  // too many.
  for (const auto& c : std::vector<Case>{
           {"Join", R"(["a", 2, true, "extra"])", "EchoService.Join expects 3 arguments, got 4"},
           {"Nothing", R"([null])", "EchoService.Nothing expects 0 arguments, got 1"},
       }) {
    auto out = reg.call("EchoService", c.method, rv::Json::parse(c.args));
    EXPECT_EQ(out.kind, rv::CallOutcome::Kind::BadArguments) << c.args;
    EXPECT_EQ(out.message, c.message);
  }
}
