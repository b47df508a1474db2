/*
 * Runs the real bridge script in JavaScriptCore without a web view and checks both directions of
 * traffic. Host events go through DeliveryBatch and kDeliverBatchBody to the listeners; page calls
 * go through invoke to a fake message handler and back as a settled promise. The tests read their
 * results from globals such as got, faults and posted, which live as long as one test's context.
 * SetUp builds a new context each time, so no listener or fault carries over.
 */
#include "bridge_script.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::gui {
namespace {

using namespace std::string_literals;

// The bridge runs in a bare JavaScriptCore context standing in for the page: a window that is the
// global object and a message handler whose answer each test decides.
class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
    // The handler looks up answer at each call, so a test changes the reply by assigning a new
    // function. These globals are set before the bridge is evaluated, so it finds them from its
    // first line.
    eval(R"js(
      globalThis.window = globalThis;
      globalThis.faults = [];
      globalThis.logged = [];
      globalThis.console = {error: (...a) => logged.push(a.join(' ')), log: () => {}};
      globalThis.pageEvents = {};
      globalThis.addEventListener = (name, f) => { pageEvents[name] = f; };
      globalThis.posted = [];
      globalThis.answer = () => undefined;
      globalThis.webkit = {messageHandlers: {
        ostrel: {postMessage(message) { posted.push(message); return answer(message); }},
        ostrelFault: {postMessage(text) { faults.push(text); }}}};
    )js");
    eval(std::string(bridge_script()));
  }
  void TearDown() override { g_object_unref(context_); }

  // Evaluates and returns the result as JSON text ("undefined" when it has none).
  std::string eval(const std::string& code) {
    JSCValue* value = jsc_context_evaluate(context_, code.c_str(), -1);
    // A script that throws fails the test here, so the tests need no check of their own. Clearing
    // the exception keeps the next eval from reporting it again.
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "script threw: " << jsc_exception_get_message(e) << "\n" << code;
      jsc_context_clear_exception(context_);
    }
    std::string text = "undefined";
    if (value != nullptr) {
      // There is no JSON for undefined, so the call gives null and the default text stays. A
      // string result keeps its JSON quotes, which the expected values must include.
      if (char* json = jsc_value_to_json(value, 0)) {
        text = json;
        g_free(json);
      }
      g_object_unref(value);
    }
    return text;
  }

  // Delivers the way the host does: its one body, run as a function of the batch text.
  std::string deliver(const std::string& batch_text) {
    // The text enters as a value, not as source, so no quoting of ours can alter what the bridge
    // has to parse.
    JSCValue* text = jsc_value_new_string(context_, batch_text.c_str());
    jsc_context_set_value(context_, "hostBatch", text);
    g_object_unref(text);
    return eval("(function (batch) { " + std::string(kDeliverBatchBody) + " })(hostBatch)");
  }

  std::string deliver_one(std::string_view event, const std::string& payload_json) {
    DeliveryBatch batch;
    batch.add(event, payload_json);
    return deliver(std::move(batch).finish());
  }

  // Settles invoke(...) and returns {"ok": value} or {"error": reason} as JSON.
  nlohmann::json settle(const std::string& invoke_call) {
    // Resetting settled first keeps an earlier outcome from passing for this one. JavaScriptCore
    // runs the pending promise callbacks before evaluate returns, so the next eval already sees
    // the result.
    eval("globalThis.settled = undefined; " + invoke_call +
         ".then((v) => { settled = {ok: v}; }, (e) => { settled = {error: e}; });");
    // A promise that has not settled reads as "undefined", which is not JSON; with exceptions off
    // it becomes a discarded value and the caller's comparison fails instead of the parse
    // throwing.
    return nlohmann::json::parse(eval("settled"), nullptr, false);
  }

  JSCContext* context_ = nullptr;
};

// The second listener throws on purpose: the one registered after it must still be called, and the
// error must end up in faults.
TEST_F(BridgeScript, DeliversTheTextAsWrittenToEveryListenerOfTheEventOnly) {
  eval(R"js(
    globalThis.got = [];
    ostrel.listen('depth-update', (e) => got.push(['a', e.event, Object.keys(e.payload), e.payload]));
    ostrel.listen('depth-update', () => { throw new Error('listener broke'); });
    ostrel.listen('depth-update', (e) => got.push(['b', e.event, Object.keys(e.payload.nested)]));
    ostrel.listen('trade-update', (e) => got.push(['trade', e.payload]));
  )js");
  // Keys in no sorted order: the page gets them as the host wrote them.
  const std::string payload = R"({"zeta":1,"alpha":"quote \" backslash \\ </script> \u2028 line)"
                              "\xe2\x80\xa8 raw \xe2\x80\xa9 end caf\xc3\xa9 \xe2\x94\x82\","
                              R"("nested":{"n":1.5,"none":null,"list":[1,2,3],"b":true}})";
  deliver_one("depth-update", payload);

  const auto got = nlohmann::json::parse(eval("got"));
  // One entry each from listeners a and b; the throwing one adds none, and the trade listener is
  // not called.
  ASSERT_EQ(got.size(), 2u) << got;
  EXPECT_EQ(got[0][1], "depth-update");
  // nlohmann::json sorts object keys, so comparing whole payloads cannot show their order. The key
  // lists, being arrays, can.
  EXPECT_EQ(got[0][2], nlohmann::json::parse(R"(["zeta", "alpha", "nested"])"));
  EXPECT_EQ(got[0][3], nlohmann::json::parse(payload));
  EXPECT_EQ(got[1][2], nlohmann::json::parse(R"(["n", "none", "list", "b"])"));
  EXPECT_EQ(eval("faults"), R"(["page error: listener broke"])");
}

TEST_F(BridgeScript, EventsOfOneBatchArriveInOrderEachPrintAsItsOwnEvent) {
  eval(R"js(
    globalThis.got = [];
    for (const name of ['connection-status', 'depth-update', 'trade-update']) {
      ostrel.listen(name, (e) => {
        if (e.payload.boom) throw new Error('listener broke on ' + e.payload.n);
        got.push([e.event, e.payload.n]);
      });
    }
  )js");
  DeliveryBatch batch;
  batch.add("connection-status", R"({"n":1})");
  batch.add("depth-update", R"({"n":2})");
  batch.add("trade-update", std::vector<std::string>{});  // adds nothing
  // The three prints go in with one add but must arrive as three events: 4 throws, and 5 after it
  // still gets through.
  const std::vector<std::string> prints = {R"({"n":3})", R"({"n":4,"boom":true})", R"({"n":5})"};
  batch.add("trade-update", prints);
  batch.add("depth-update", R"({"n":6})");
  // The body yields no value, so a delivery has no result to carry back.
  EXPECT_EQ(deliver(std::move(batch).finish()), "undefined");

  EXPECT_EQ(nlohmann::json::parse(eval("got")),
            nlohmann::json::parse(R"([["connection-status", 1], ["depth-update", 2],
                                      ["trade-update", 3], ["trade-update", 5],
                                      ["depth-update", 6]])"));
  EXPECT_EQ(eval("faults"), R"(["page error: listener broke on 4"])");
}

// Nothing in a name or a payload runs as script: the batch is data, parsed, never evaluated. Text
// that is not JSON is reported and nothing of its batch is delivered.
TEST_F(BridgeScript, NoTextRunsAndATextThatIsNotJsonIsReported) {
  eval("globalThis.hit = false; globalThis.names = []; globalThis.got = [];");
  eval("ostrel.listen('x\"); hit = true; (\"', (e) => names.push(e.event));");
  eval("ostrel.listen('depth-update', (e) => got.push(e.payload));");
  for (const char* name : {"x\"); hit = true; (\"", "x'); hit = true; ('", "a\nb\\", "\xff\xfe"}) {
    deliver_one(name, "{}");
  }
  // Only the first of the four names has a listener, and it arrives as the same text it was sent
  // as.
  EXPECT_EQ(eval("names"), R"(["x\"); hit = true; (\""])");

  const std::string bad[] = {"", "{", "1; hit = true", "{\"a\": 1} + 1", "undefined", "'text'",
                             "\"}]); hit = true; //"};
  for (const std::string& payload : bad) {
    DeliveryBatch batch;
    // A good event goes ahead of the bad one to show that the batch is refused whole: its {"n":1}
    // must not turn up in got.
    batch.add("depth-update", R"({"n":1})");
    batch.add("depth-update", payload);
    deliver(std::move(batch).finish());
    // The same payload goes in by the single-event entry as well, where dump() turns it into a
    // quoted script string.
    eval("window.__ostrelDeliver('depth-update', " + nlohmann::json(payload).dump() + ");");
  }
  for (const char* shape : {"{}", "1", "[1, [\"depth-update\"]]"}) deliver(shape);
  // A bare null is valid JSON, so it is delivered and is the only entry in got.
  deliver_one("depth-update", "null");
  EXPECT_EQ(eval("got"), "[null]");
  EXPECT_EQ(eval("hit"), "false");
  // Seven bad payloads, each sent in a batch and then singly, make 14 faults; the sum leaves
  // exactly 2 for all other deliveries in this test, 16 in total.
  EXPECT_EQ(nlohmann::json::parse(eval("faults")).size(), 2 * std::size(bad) + 2) << eval("faults");
}

TEST_F(BridgeScript, ABatchBeforeTheBridgeExistsIsDropped) {
  JSCContext* bare = jsc_context_new();
  // This context has a window but no bridge, as in a document where the script has not run yet.
  // The body must then do nothing rather than throw.
  g_object_unref(jsc_context_evaluate(bare, "globalThis.window = globalThis;", -1));
  DeliveryBatch batch;
  batch.add("depth-update", "{}");
  const std::string call = "(function (batch) { " + std::string(kDeliverBatchBody) + " })(" +
                           nlohmann::json(std::move(batch).finish()).dump() + ")";
  JSCValue* value = jsc_context_evaluate(bare, call.c_str(), -1);
  EXPECT_EQ(jsc_context_get_exception(bare), nullptr);
  if (value != nullptr) g_object_unref(value);
  g_object_unref(bare);
}

TEST_F(BridgeScript, InvokePostsTheCommandWithItsArguments) {
  settle("ostrel.invoke('connect', {symbol: 'AAPL'})");
  settle("ostrel.invoke('get_state')");
  settle("ostrel.invoke(42, null)");
  // Arguments left out or null become an empty object, and a command that is not a string is
  // turned into one: 42 is posted as "42".
  EXPECT_EQ(nlohmann::json::parse(eval("posted")),
            nlohmann::json::parse(R"([{"command": "connect", "args": {"symbol": "AAPL"}},
                                      {"command": "get_state", "args": {}},
                                      {"command": "42", "args": {}}])"));
}

TEST_F(BridgeScript, InvokeResolvesWithTheResultParsedInKeyOrderAndNullForNothing) {
  const std::string state =
      R"({"symbol":"AAPL","connected":true,"depth":7,"ibkr_rows":10,"company_info":null})";
  // Dumping the std::string gives a quoted literal, so the handler answers with JSON text, and
  // parsing it is the bridge's job.
  eval("answer = () => Promise.resolve(" + nlohmann::json(state).dump() + ");");
  EXPECT_EQ(settle("ostrel.invoke('get_state')"),
            nlohmann::json({{"ok", nlohmann::json::parse(state)}}));
  // The comparison above ignores key order, so the order is read separately through Object.keys.
  eval(
      "globalThis.keys = undefined; ostrel.invoke('get_state').then((v) => { keys = "
      "Object.keys(v); });");
  EXPECT_EQ(eval("keys"), R"(["symbol","connected","depth","ibkr_rows","company_info"])");

  // The JSON text null, undefined and a real null must all resolve to null, so the page has one
  // value to test for.
  for (const char* nothing : {"'null'", "undefined", "null"}) {
    eval(std::string("answer = () => Promise.resolve(") + nothing + ");");
    EXPECT_EQ(settle("ostrel.invoke('disconnect')"), nlohmann::json::parse(R"({"ok": null})"))
        << nothing;
  }
}

TEST_F(BridgeScript, InvokeRejectsAResultThatIsNotJsonWithText) {
  eval("answer = () => Promise.resolve('{not json');");
  const auto settled = settle("ostrel.invoke('get_state')");
  // Stops here if nothing was rejected, because the next line reads the key. The wording comes
  // from the engine, so only its being a string is checked.
  ASSERT_TRUE(settled.contains("error")) << settled;
  EXPECT_TRUE(settled["error"].is_string()) << settled;
}

TEST_F(BridgeScript, InvokeRejectsWithTheErrorTextItself) {
  // Three ways to fail: a rejected Error, a rejected plain string and a handler that throws before
  // it returns a promise. Each must reach the page as the bare text, without an "Error:" prefix.
  const struct {
    const char* answer;
    const char* text;
  } cases[] = {
      {"() => Promise.reject(new Error('Symbol cannot be empty'))", "Symbol cannot be empty"},
      {"() => Promise.reject('IBKR connect failed: refused')", "IBKR connect failed: refused"},
      {"() => { throw new TypeError('cannot clone'); }", "cannot clone"},
  };
  for (const auto& c : cases) {
    eval(std::string("answer = ") + c.answer + ";");
    EXPECT_EQ(settle("ostrel.invoke('connect', {symbol: ' '})"),
              nlohmann::json({{"error", c.text}}))
        << c.answer;
  }
}

TEST_F(BridgeScript, TheBridgeCannotBeReplacedByThePage) {
  // An assignment may throw or be ignored, and either is accepted; what counts is that both
  // functions are still there afterwards.
  eval("try { window.ostrel = {}; } catch (e) {} try { ostrel.invoke = null; } catch (e) {}");
  EXPECT_EQ(eval("typeof ostrel.invoke + ' ' + typeof ostrel.listen"), "\"function function\"");
  eval("try { window.__ostrelDeliver = () => {}; window.__ostrelDeliverBatch = () => {}; } catch (e) {}");
  // Evaluating the bridge a second time must not throw, since eval would record that as a failure.
  eval(std::string(bridge_script()));
  eval("globalThis.count = 0; ostrel.listen('e', () => { count += 1; });");
  deliver_one("e", "{}");
  // A replaced delivery function would leave the count at 0, and a listener called twice would
  // make it 2.
  EXPECT_EQ(eval("count"), "1");
}

}  // namespace
}  // namespace ostrel::gui
