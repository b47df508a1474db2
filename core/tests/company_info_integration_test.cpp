/*
 * Runs fetch_company_info on a client connected over loopback and checks the CompanyInfo it gives,
 * or its absence, together with the log lines. The fixture connects to a scripted peer before the
 * test body; its fetch helper starts the call in the background, reads the request the client
 * sent, lets the test answer under that request's id, and waits for the result. The answers are
 * records, an end message, an error or a closed connection. The last test makes the same call
 * against the simulated gateway instead.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <optional>
#include <string>
#include <vector>

#include "ibkr/client.hpp"
#include "ibkr/company_info.hpp"
#include "simgw/server.hpp"
#include "testing/async_run.hpp"
#include "testing/log_capture.hpp"
#include "testing/script_peer.hpp"

namespace ostrel::ibkr {
namespace {

using namespace std::chrono_literals;
using testing::contract_data_fields;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::LogCapture;
using testing::PeerSession;
using testing::ScriptPeer;

using Fields = std::vector<std::string>;

class CompanyInfoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // logs_ is already capturing at this point and most tests match the whole log, so connecting
    // must add no line of its own.
    auto client = testing::run_blocking(rt_, [this]() {
      return Client::connect(rt_.executor(), "127.0.0.1", peer_.port(), 7, ClientOptions{});
    });
    // A fatal failure in SetUp makes GoogleTest skip the test body, so fetch does not run without
    // a client.
    ASSERT_TRUE(client.has_value()) << client.error().text;
    client_ = *client;
    session_ = peer_.session();
  }

  // Runs fetch_company_info while the peer answers its request with `answer(req_id)`.
  template <class Answer>
  std::optional<CompanyInfo> fetch(const std::string& symbol, Answer answer) {
    // Started in the background because this thread plays the gateway: waiting here would leave
    // the request unanswered. The symbol is captured by value, so the task does not depend on the
    // caller's string.
    auto result =
        testing::start_task(rt_, [this, symbol]() { return fetch_company_info(client_, symbol); });
    auto request = session_->next_request();
    // Throws because GoogleTest's ASSERT macros need a void function; the exception fails the
    // test.
    if (!request) throw std::runtime_error("no contract details request");
    request_ = *request;
    // Field 2 of the request is its id, which the replies must repeat to belong to this call.
    answer(request_.at(2));
    if (result.wait_for(5s) != std::future_status::ready) throw std::runtime_error("no result");
    return result.get();
  }

  // Members are destroyed in reverse order: the fixture drops its client before the runtime, and
  // the log capture goes last.
  LogCapture logs_;
  ScriptPeer peer_;
  rt::Runtime rt_;
  std::shared_ptr<Client> client_;
  PeerSession* session_ = nullptr;
  // Outlives the call to fetch so that a test can check the fields sent.
  Fields request_;
};

TEST_F(CompanyInfoTest, FirstOfSeveralRecordsIsUsedAndLoggedOnce) {
  auto info = fetch("IBM", [&](const std::string& id) {
    session_->send(
        contract_data_fields(id, "IBM", "INTL BUSINESS MACHINES CORP", "Technology", "Computers"));
    session_->send(contract_data_fields(id, "IBM", "IBM on another listing", "Other", "Other"));
    session_->send({"52", "1", id});
  });
  // The client picks the request id, so field 2 is compared with itself; the other fields are
  // fixed.
  EXPECT_EQ(request_, (Fields{"9", "8", request_[2], "0", "IBM", "STK", "", "0", "", "", "SMART",
                              "", "USD", "", "", "0", "", "", ""}));
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (CompanyInfo{"INTL BUSINESS MACHINES CORP", "Technology", "Computers", 0.01}));
  EXPECT_THAT(logs_.lines(), ElementsAre("INFO ostrel::ibkr: IBM: INTL BUSINESS MACHINES CORP | "
                                         "Technology / Computers"));
}

TEST_F(CompanyInfoTest, EmptyTextsAreKeptAsTheyCame) {
  auto info = fetch("XYZ", [&](const std::string& id) {
    session_->send(contract_data_fields(id, "XYZ", "", "", ""));
    session_->send({"52", "1", id});
  });
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(*info, (CompanyInfo{"", "", "", 0.01}));
  // A record with empty texts still counts as found: the separators are logged around nothing,
  // with no warning.
  EXPECT_THAT(logs_.lines(), ElementsAre("INFO ostrel::ibkr: XYZ:  |  / "));
}

TEST_F(CompanyInfoTest, EscapedLongNameComesOutAsUtf8) {
  auto info = fetch("GLE", [&](const std::string& id) {
    session_->send(contract_data_fields(id, "GLE", "SOCI\\u00c9T\\u00c9 G\\u00c9N\\u00c9RALE",
                                        "Financial", "Banks"));
    session_->send({"52", "1", id});
  });
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->long_name, "SOCIÉTÉ GÉNÉRALE");
}

// The price increment as the record has it; none when it is no usable increment.
TEST_F(CompanyInfoTest, MinTickIsKeptOnlyWhenPositive) {
  // The fifth value is the largest finite double, which parses but is no increment. The sixth is
  // beyond the range of a double, and like the empty text it must not fail the record.
  const std::vector<std::pair<std::string, std::optional<double>>> cases{
      {"0.0001", 0.0001},
      {"0.25", 0.25},
      {"0", std::nullopt},
      {"-0.01", std::nullopt},
      {"1.7976931348623157E308", std::nullopt},
      {"1.7976931348623157e309", std::nullopt},
      {"", std::nullopt}};
  for (const auto& [sent, kept] : cases) {
    SCOPED_TRACE(sent);
    auto info = fetch("IBM", [&](const std::string& id) {
      auto fields = contract_data_fields(id, "IBM", "INTL BUSINESS MACHINES CORP", "", "");
      // Field 14 of a contract record is the price increment; the helper's own value there is the
      // 0.01 seen in the other tests.
      fields.at(14) = sent;
      session_->send(fields);
      session_->send({"52", "1", id});
    });
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->min_tick, kept);
  }
}

TEST_F(CompanyInfoTest, NoRecordsGivesNoneWithAWarning) {
  // The end message alone finishes the request, with a warning worded differently from that of a
  // failed one.
  auto info = fetch("IBM", [&](const std::string& id) { session_->send({"52", "1", id}); });
  EXPECT_FALSE(info.has_value());
  EXPECT_THAT(logs_.lines(), ElementsAre("WARN ostrel::ibkr: No contract details found for IBM"));
}

// Records that came before an error are not used.
TEST_F(CompanyInfoTest, ErrorGivesNoneWithAWarning) {
  auto info = fetch("NOSUCH", [&](const std::string& id) {
    session_->send(contract_data_fields(id, "NOSUCH", "Partial", "", ""));
    session_->send(
        {"4", "2", id, "200", "No security definition has been found for the request", ""});
  });
  EXPECT_FALSE(info.has_value());
  // Matching the whole log also shows that the partial record left no INFO line.
  EXPECT_THAT(logs_.lines(),
              ElementsAre("WARN ostrel::ibkr: Failed to fetch contract details for NOSUCH: [200] "
                          "No security definition has been found for the request"));
}

// A reply that never ends must not pile up records until the time bound.
TEST_F(CompanyInfoTest, RecordFloodFailsTheRequestAtOnce) {
  auto info = fetch("IBM", [&](const std::string& id) {
    // No end message follows, so the count has to end the request: the 65th record is one too
    // many.
    for (int i = 0; i < 100; ++i) session_->send(contract_data_fields(id, "IBM", "Flood", "", ""));
  });
  EXPECT_FALSE(info.has_value());
  EXPECT_THAT(logs_.lines(),
              ElementsAre("WARN ostrel::ibkr: Failed to fetch contract details for IBM: more than "
                          "64 contract details records for one request; a stock has one"));
}

// The gateway's texts reach the page without controls or reordering marks, at most 256
// characters each, and the log line cannot be forged by them.
TEST_F(CompanyInfoTest, TextsAreCleanedAndCut) {
  // Mixes an escaped newline, a raw escape byte and the right-to-left override U+202E, followed by
  // more text than is kept.
  const std::string long_name = "Evil\\u000aCorp \x1b[31m\xE2\x80\xAE" + std::string(300, 'x');
  auto info = fetch("IBM", [&](const std::string& id) {
    session_->send(contract_data_fields(id, "IBM", long_name, "Tech\nnology", "A"));
    session_->send({"52", "1", id});
  });
  ASSERT_TRUE(info.has_value());
  // Newline and escape byte become spaces and the override disappears, leaving 15 characters; 241
  // of the x's fill up the 256, and the ellipsis comes on top.
  const std::string shown = "Evil Corp  [31m" + std::string(241, 'x') + "\xE2\x80\xA6";
  EXPECT_EQ(*info, (CompanyInfo{shown, "Tech nology", "A", 0.01}));
  EXPECT_THAT(logs_.lines(),
              ElementsAre("INFO ostrel::ibkr: IBM: " + shown + " | Tech nology / A"));
}

TEST_F(CompanyInfoTest, LostConnectionGivesNoneWithAWarning) {
  auto info = fetch("IBM", [&](const std::string&) { session_->close(); });
  EXPECT_FALSE(info.has_value());
  const auto lines = logs_.lines();
  ASSERT_FALSE(lines.empty());
  // The match stops before the port, which is not fixed, and lines logged ahead of this one are
  // allowed.
  EXPECT_THAT(lines.back(),
              HasSubstr("WARN ostrel::ibkr: Failed to fetch contract details for IBM: "
                        "connection to 127.0.0.1:"));
}

TEST(CompanyInfoAgainstSimulatedGateway, ReadsTheFirstRecordOrLogsWhyNot) {
  LogCapture logs;
  rt::Runtime runtime;
  simgw::Server gateway{simgw::Options{}};
  auto client = testing::run_blocking(runtime, [&]() {
    return Client::connect(runtime.executor(), "127.0.0.1", gateway.port(), 7, ClientOptions{});
  });
  ASSERT_TRUE(client.has_value()) << client.error().text;
  auto fetch = [&](std::string symbol) {
    // Capturing by reference works here because run_blocking returns the finished result, so
    // symbol and client outlive the task.
    return testing::run_blocking(runtime, [&]() { return fetch_company_info(*client, symbol); });
  };
  EXPECT_EQ(fetch("IBM"),
            (CompanyInfo{"INTL BUSINESS MACHINES CORP", "Technology", "Computers", 0.01}));
  EXPECT_EQ(fetch("NOSUCH"), std::nullopt);
  EXPECT_THAT(
      logs.lines(),
      ElementsAre("INFO ostrel::ibkr: IBM: INTL BUSINESS MACHINES CORP | Technology / "
                  "Computers",
                  ::testing::StartsWith(
                      "WARN ostrel::ibkr: Failed to fetch contract details for NOSUCH: [200]")));
}

}  // namespace
}  // namespace ostrel::ibkr
