#pragma once

#include "config/args.hpp"
#include "host.hpp"
#include "recording_shell.hpp"
#include "simgw/server.hpp"
#include "testing/log_capture.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>

namespace ostrel::gui::testing {

// A headless host against an in-process simulated gateway on loopback.
class HostFixture : public ::testing::Test {
 protected:
  struct Answer {
    bool ok = false;
    std::string text;
    nlohmann::json json() const { return nlohmann::json::parse(text); }
  };

  void start_gateway(simgw::Options options = {}) {
    options.rate = options.rate == 40.0 ? 200.0 : options.rate;
    gateway_ = std::make_unique<simgw::Server>(options);
  }

  void start_host(config::Args args) { host_ = std::make_unique<Host>(std::move(args), shell_); }

  config::Args args_for_gateway() const {
    config::Args args = config::default_args();
    args.host = "127.0.0.1";
    args.port = gateway_ ? gateway_->port() : closed_port();
    args.client_id = 7;
    return args;
  }

  // A loopback port with nothing listening on it.
  static std::uint16_t closed_port();

  std::future<Answer> invoke_async(const std::string& command, const std::string& args = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    host_->invoke(command, args, [promise](bool ok, std::string text) {
      promise->set_value(Answer{ok, std::move(text)});
    });
    return future;
  }

  Answer invoke(const std::string& command, const std::string& args = "{}") {
    auto future = invoke_async(command, args);
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << command << " did not answer";
      return {};
    }
    return future.get();
  }

  nlohmann::json state() { return invoke("get_state").json(); }

  bool wait_connected(const std::string& symbol) {
    return shell_.wait_for([&](const auto& events) {
      for (const auto& e : events) {
        if (e.name == "connection-status" && e.payload()["connected"] == true &&
            e.payload()["symbol"] == symbol) {
          return true;
        }
      }
      return false;
    });
  }

  // Every connection to the gateway is closed. A feed's publishers own its subscriptions, and
  // the subscriptions the connection: a publisher still running keeps it open. Once this holds,
  // nothing of a stopped feed can reach the shell any more.
  bool gateway_connections_closed() {
    return gateway_->wait_for([](const simgw::Stats& s) {
      return s.live_connections == 0 && s.live_depth_streams == 0 && s.live_trade_streams == 0;
    });
  }

  // A feed left running would end with its tasks suspended on one another, which the leak
  // checker reports at exit: stop it as the disconnect command does. No test may have seen a
  // publisher emit after its feed was stopped.
  void TearDown() override {
    if (host_) invoke("disconnect");
    EXPECT_EQ(shell_.dropped(), 0u) << shell_.late_names();
  }

  ostrel::testing::LogCapture logs_;
  RecordingShell shell_;
  std::unique_ptr<simgw::Server> gateway_;
  std::unique_ptr<Host> host_;
};

inline std::uint16_t HostFixture::closed_port() {
  // Bind an ephemeral port, then let it go: nothing listens there afterwards.
  simgw::Server probe(simgw::Options{});
  const auto port = probe.port();
  probe.stop();
  return port;
}

}  // namespace ostrel::gui::testing
