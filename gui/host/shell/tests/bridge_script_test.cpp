#include "bridge_script.hpp"

#include <gtest/gtest.h>
#include <jsc/jsc.h>

#include <nlohmann/json.hpp>
#include <string>

namespace ostrel::gui {
namespace {

// The bridge runs in a bare JavaScriptCore context standing in for the page: a window that is the
// global object and a message handler whose answer each test decides.
class BridgeScript : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = jsc_context_new();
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
    if (JSCException* e = jsc_context_get_exception(context_)) {
      ADD_FAILURE() << "script threw: " << jsc_exception_get_message(e) << "\n" << code;
      jsc_context_clear_exception(context_);
    }
    std::string text = "undefined";
    if (value != nullptr) {
      if (char* json = jsc_value_to_json(value, 0)) {
        text = json;
        g_free(json);
      }
      g_object_unref(value);
    }
    return text;
  }

  // Settles invoke(...) and returns {"ok": value} or {"error": reason} as JSON.
  nlohmann::json settle(const std::string& invoke_call) {
    eval("globalThis.settled = undefined; " + invoke_call +
         ".then((v) => { settled = {ok: v}; }, (e) => { settled = {error: e}; });");
    return nlohmann::json::parse(eval("settled"), nullptr, false);
  }

  JSCContext* context_ = nullptr;
};

TEST_F(BridgeScript, DeliversPayloadsIntactToEveryListenerOfTheEventOnly) {
  eval(R"js(
    globalThis.got = [];
    ostrel.listen('depth-update', (e) => got.push(['a', e.payload]));
    ostrel.listen('depth-update', () => { throw new Error('listener broke'); });
    ostrel.listen('depth-update', (e) => got.push(['b', e.payload]));
    ostrel.listen('trade-update', (e) => got.push(['trade', e.payload]));
  )js");
  const nlohmann::json payload = {
      {"text", "quote \" backslash \\ </script> \u2028 line \u2029 end"},
      {"nested", {{"n", 1.5}, {"none", nullptr}, {"list", {1, 2, 3}}}},
      {"unicode", "caf\u00e9 \u2502 \u2191"}};
  auto script = event_script("depth-update", payload.dump());
  ASSERT_TRUE(script.has_value());
  eval(*script);

  const auto got = nlohmann::json::parse(eval("got"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], nlohmann::json::array({"a", payload}));
  EXPECT_EQ(got[1], nlohmann::json::array({"b", payload}));
  EXPECT_EQ(eval("faults"), R"(["page error: listener broke"])");
}

TEST_F(BridgeScript, ReportsPageFaultsToTheHostAndTheConsole) {
  eval(R"js(
    pageEvents.securitypolicyviolation({violatedDirective: 'script-src', blockedURI: '',
                                        sourceFile: 'ostrel://app/index.html', lineNumber: 3});
    pageEvents.error({message: 'boom', filename: 'ostrel://app/main.js', lineno: 7, colno: 2});
    pageEvents.unhandledrejection({reason: new Error('nobody caught this')});
  )js");
  const auto faults = nlohmann::json::parse(eval("faults"));
  EXPECT_EQ(faults, nlohmann::json::parse(R"([
      "CSP violation: script-src blocked inline at ostrel://app/index.html:3",
      "page error: boom at ostrel://app/main.js:7:2",
      "unhandled rejection: nobody caught this"])"));
  EXPECT_EQ(nlohmann::json::parse(eval("logged")), faults);
}

TEST_F(BridgeScript, AnEventNameCannotBreakOutOfItsLiteral) {
  eval("globalThis.hit = false; globalThis.names = [];");
  eval("ostrel.listen('x\"); hit = true; (\"', (e) => names.push(e.event));");
  for (const char* name : {"x\"); hit = true; (\"", "x'); hit = true; ('", "a\nb\\", "\xff\xfe"}) {
    auto script = event_script(name, "{}");
    ASSERT_TRUE(script.has_value()) << name;
    eval(*script);
  }
  EXPECT_EQ(eval("hit"), "false");
  EXPECT_EQ(eval("names"), R"(["x\"); hit = true; (\""])");
}

TEST_F(BridgeScript, RefusesPayloadsThatAreNotJson) {
  for (const char* payload : {"", "{", "1; hit = true", "{\"a\": 1} + 1", "undefined", "'text'"}) {
    EXPECT_FALSE(event_script("depth-update", payload).has_value()) << payload;
  }
  EXPECT_TRUE(event_script("connection-status", "null").has_value());
}

TEST_F(BridgeScript, AnEventBeforeTheBridgeExistsIsDropped) {
  JSCContext* bare = jsc_context_new();
  g_object_unref(jsc_context_evaluate(bare, "globalThis.window = globalThis;", -1));
  auto script = event_script("depth-update", "{}");
  ASSERT_TRUE(script.has_value());
  JSCValue* value = jsc_context_evaluate(bare, script->c_str(), -1);
  EXPECT_EQ(jsc_context_get_exception(bare), nullptr);
  if (value != nullptr) g_object_unref(value);
  g_object_unref(bare);
}

TEST_F(BridgeScript, InvokePostsTheCommandWithItsArguments) {
  settle("ostrel.invoke('connect', {symbol: 'AAPL'})");
  settle("ostrel.invoke('get_state')");
  settle("ostrel.invoke(42, null)");
  EXPECT_EQ(nlohmann::json::parse(eval("posted")),
            nlohmann::json::parse(R"([{"command": "connect", "args": {"symbol": "AAPL"}},
                                      {"command": "get_state", "args": {}},
                                      {"command": "42", "args": {}}])"));
}

TEST_F(BridgeScript, InvokeResolvesWithTheResultParsedInKeyOrderAndNullForNothing) {
  const std::string state =
      R"({"symbol":"AAPL","connected":true,"depth":7,"ibkr_rows":10,"company_info":null})";
  eval("answer = () => Promise.resolve(" + nlohmann::json(state).dump() + ");");
  EXPECT_EQ(settle("ostrel.invoke('get_state')"),
            nlohmann::json({{"ok", nlohmann::json::parse(state)}}));
  eval(
      "globalThis.keys = undefined; ostrel.invoke('get_state').then((v) => { keys = "
      "Object.keys(v); });");
  EXPECT_EQ(eval("keys"), R"(["symbol","connected","depth","ibkr_rows","company_info"])");

  for (const char* nothing : {"'null'", "undefined", "null"}) {
    eval(std::string("answer = () => Promise.resolve(") + nothing + ");");
    EXPECT_EQ(settle("ostrel.invoke('disconnect')"), nlohmann::json::parse(R"({"ok": null})"))
        << nothing;
  }
}

TEST_F(BridgeScript, InvokeRejectsAResultThatIsNotJsonWithText) {
  eval("answer = () => Promise.resolve('{not json');");
  const auto settled = settle("ostrel.invoke('get_state')");
  ASSERT_TRUE(settled.contains("error")) << settled;
  EXPECT_TRUE(settled["error"].is_string()) << settled;
}

TEST_F(BridgeScript, InvokeRejectsWithTheErrorTextItself) {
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
  eval("try { window.ostrel = {}; } catch (e) {} try { ostrel.invoke = null; } catch (e) {}");
  EXPECT_EQ(eval("typeof ostrel.invoke + ' ' + typeof ostrel.listen"), "\"function function\"");
  eval(std::string(bridge_script()));
  eval("globalThis.count = 0; ostrel.listen('e', () => { count += 1; });");
  eval(*event_script("e", "{}"));
  EXPECT_EQ(eval("count"), "1");
}

}  // namespace
}  // namespace ostrel::gui
