#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

// The fields of a contractData message (10) at server version 193: a US stock with one ISIN.
std::vector<std::string> contract_data_fields(const std::string& req_id, const std::string& symbol,
                                              const std::string& long_name,
                                              const std::string& industry,
                                              const std::string& category);

// How the peer answers one connection.
struct PeerPlan {
  enum class After {
    Ready,       // nextValidId, then stay for the test to drive
    InUse,       // error 326 with id -1, then close
    CloseEarly,  // close right after startApi
    Silent,      // answer nothing after startApi
  };
  int server_version = 193;
  bool answer_hello = true;  // false: never send the server version
  After after = After::Ready;
  std::string after_ready;  // raw bytes sent right behind nextValidId
};

// The gateway side of one connection the peer accepted and made ready.
class PeerSession {
 public:
  explicit PeerSession(int fd);
  ~PeerSession();
  PeerSession(const PeerSession&) = delete;
  PeerSession& operator=(const PeerSession&) = delete;

  void send(const std::vector<std::string>& fields);
  void send_raw(const std::string& bytes);
  // The next frame the client sent after startApi, split into fields.
  std::optional<std::vector<std::string>> next_request(
      std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // True once the client has closed its end.
  bool wait_closed(std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void close();

 private:
  void read_loop();

  int fd_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::vector<std::string>> requests_;
  bool eof_ = false;
  std::thread reader_;
};

// A scripted gateway on 127.0.0.1 and an ephemeral port: accepts connections one after another,
// reads the hello and startApi, and answers each by its plan (the last plan repeats).
class ScriptPeer {
 public:
  explicit ScriptPeer(std::vector<PeerPlan> plans = {PeerPlan{}});
  ~ScriptPeer();
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // The i-th session that reached Ready, once it has.
  PeerSession* session(std::size_t i = 0,
                       std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Client ids from the startApi of every connection so far, in order.
  std::vector<int> client_ids() const;

  // Encodes one frame.
  static std::string frame(const std::vector<std::string>& fields);
  // A port on 127.0.0.1 nobody listens on (bound, then closed).
  static std::uint16_t closed_port();

 private:
  void accept_loop();
  void serve(int fd, const PeerPlan& plan);

  std::vector<PeerPlan> plans_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int> client_ids_;
  std::vector<int> held_fds_;  // Silent connections, closed at the end
  std::vector<std::unique_ptr<PeerSession>> sessions_;
  std::thread acceptor_;
};

}  // namespace ostrel::testing
