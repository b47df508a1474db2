/*
 * Plays the gateway end of a TCP connection so that client tests can run against real sockets. One
 * accept thread takes connections in turn, walks each through the handshake its plan prescribes,
 * and then closes the descriptor, parks it in held_fds_ or hands it to a PeerSession. From then on
 * the session's own reader thread turns incoming bytes into frames and frames into field lists,
 * which the test thread collects under a mutex and condition variable. Threads are joined before
 * the descriptors they use are closed.
 */
#include "testing/script_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace ostrel::testing {

namespace {

// Loops because recv may return fewer bytes than asked for. End of stream and errors both give
// false, and bytes already read are then lost to the caller. A count of zero succeeds without
// touching the socket.
bool read_exact(int fd, char* out, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::recv(fd, out, n, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Errors end the write without telling the caller, so a test notices a vanished client through the
// reading side instead.
void write_all(int fd, const std::string& bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the whole test process.
    const ssize_t put = ::send(fd, p, left, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return;
    p += put;
    left -= static_cast<std::size_t>(put);
  }
}

std::uint32_t length_at(const char* b) {
  // Plain char may be signed, so a byte of 0x80 or more would sign-extend before the shift. Read
  // as unsigned and big-endian, 00 00 01 02 gives 258.
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  return (std::uint32_t{u[0]} << 24) | (std::uint32_t{u[1]} << 16) | (std::uint32_t{u[2]} << 8) |
         std::uint32_t{u[3]};
}

// A zero length yields an empty payload, not nullopt; nullopt means the stream ended or failed
// before the frame was complete.
std::optional<std::string> read_frame(int fd) {
  char header[4];
  if (!read_exact(fd, header, 4)) return std::nullopt;
  std::string payload(length_at(header), '\0');
  if (!read_exact(fd, payload.data(), payload.size())) return std::nullopt;
  return payload;
}

// Each NUL closes a field, so "9\0\0" gives {"9", ""}. Bytes after the last NUL are dropped.
std::vector<std::string> split_fields(const std::string& payload) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '\0') {
      fields.push_back(payload.substr(start, i - start));
      start = i + 1;
    }
  }
  return fields;
}

// The caller owns the returned descriptor. Port 0 lets the kernel pick a free port, which
// getsockname then reads back, so parallel test runs do not collide.
int listen_loopback(std::uint16_t* port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

std::vector<std::string> contract_data_fields(const std::string& req_id, const std::string& symbol,
                                              const std::string& long_name,
                                              const std::string& industry,
                                              const std::string& category) {
  // The list is positional: empty strings hold their places, and adding or removing one shifts
  // whatever follows. The request id comes second, where the client finds the request the answer
  // belongs to.
  return {"10",      req_id,         symbol,       "STK",  "",        "",      "0",    "",
          "SMART",   "USD",          symbol,       symbol, symbol,    "8314",  "0.01", "",
          "LMT,MKT", "SMART,NYSE",   "1",          "0",    long_name, "NYSE",  "",     industry,
          category,  "Services",     "US/Eastern", "",     "",        "",      "0",    "1",
          "ISIN",    "US4592001014", "1",          "",     "",        "26,26", "",     "COMMON",
          "0.0001",  "0.0001",       "100",        "0"};
}

// reader_ is the last member declared, so the mutex, queue and flag exist before the thread starts
// using them.
PeerSession::PeerSession(int fd) : fd_(fd), reader_([this] { read_loop(); }) {}

// The shutdown wakes a reader blocked in recv. Closing comes after the join, since a closed
// descriptor's number could be reused while the reader still held it.
PeerSession::~PeerSession() {
  ::shutdown(fd_, SHUT_RDWR);
  reader_.join();
  ::close(fd_);
}

void PeerSession::send(const std::vector<std::string>& fields) {
  write_all(fd_, ScriptPeer::frame(fields));
}

void PeerSession::send_raw(const std::string& bytes) { write_all(fd_, bytes); }

std::optional<std::vector<std::string>> PeerSession::next_request(
    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // Requests queued before the end of the stream are still handed out; nullopt then means a
  // timeout or a closed and drained stream.
  if (!changed_.wait_for(lock, timeout, [&] { return !requests_.empty() || eof_; })) {
    return std::nullopt;
  }
  if (requests_.empty()) return std::nullopt;
  auto out = std::move(requests_.front());
  requests_.pop_front();
  return out;
}

bool PeerSession::wait_closed(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return eof_; });
}

// Only shuts the socket down; the destructor releases the descriptor. The reader sees the end of
// stream too, so wait_closed also returns true after this call.
void PeerSession::close() { ::shutdown(fd_, SHUT_RDWR); }

void PeerSession::read_loop() {
  while (auto payload = read_frame(fd_)) {
    std::lock_guard lock(mutex_);
    requests_.push_back(split_fields(*payload));
    changed_.notify_all();
  }
  std::lock_guard lock(mutex_);
  eof_ = true;
  changed_.notify_all();
}

ScriptPeer::ScriptPeer(std::vector<PeerPlan> plans) : plans_(std::move(plans)) {
  // accept_loop indexes with plans_.size() - 1, which would wrap around on an empty list.
  if (plans_.empty()) plans_.push_back(PeerPlan{});
  listen_fd_ = listen_loopback(&port_);
  // Started last, because the thread reads the plans and the listening descriptor without a lock.
  acceptor_ = std::thread([this] { accept_loop(); });
}

// After the join nothing can add to the lists any more. Pointers obtained from session() end here,
// as clearing the sessions destroys them.
ScriptPeer::~ScriptPeer() {
  stopping_ = true;
  acceptor_.join();
  ::close(listen_fd_);
  std::lock_guard lock(mutex_);
  for (const int fd : held_fds_) ::close(fd);
  sessions_.clear();
}

void ScriptPeer::accept_loop() {
  std::size_t index = 0;
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The 20 ms timeout lets an idle loop notice stopping_ without needing a connection to wake
    // it.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // With two plans, connections 0, 1, 2 and 3 get plans 0, 1, 1 and 1. A connection that fails
    // its handshake uses up its turn as well.
    serve(fd, plans_[std::min(index, plans_.size() - 1)]);
    ++index;
  }
}

// Owns fd from here on, so every path must close it, park it or pass it to a session.
void ScriptPeer::serve(int fd, const PeerPlan& plan) {
  // "API\0", then a length-prefixed version range.
  char api[4];
  char length[4];
  if (!read_exact(fd, api, 4) || !read_exact(fd, length, 4)) {
    ::close(fd);
    return;
  }
  std::string range(length_at(length), '\0');
  if (!read_exact(fd, range.data(), range.size())) {
    ::close(fd);
    return;
  }
  if (!plan.answer_hello) {
    std::lock_guard lock(mutex_);
    held_fds_.push_back(fd);
    return;
  }
  write_all(fd, frame({std::to_string(plan.server_version), "20240115 09:30:01 EST"}));
  const auto start = read_frame(fd);
  if (!start) {
    ::close(fd);
    return;
  }
  const auto fields = split_fields(*start);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the plan's outcome is played, so refused and early-closed connections are
    // listed too. A startApi with fewer than three fields counts as -1.
    client_ids_.push_back(fields.size() > 2 ? std::stoi(fields[2]) : -1);
    changed_.notify_all();
  }
  switch (plan.after) {
    case PeerPlan::After::InUse:
      write_all(fd, frame({"4", "2", "-1", "326",
                           "Unable to connect as the client id is already in use. Retry with a "
                           "unique client id.",
                           ""}));
      ::close(fd);
      return;
    case PeerPlan::After::CloseEarly:
      ::close(fd);
      return;
    case PeerPlan::After::Silent: {
      std::lock_guard lock(mutex_);
      held_fds_.push_back(fd);
      return;
    }
    case PeerPlan::After::Ready:
      break;
  }
  // Sent before the session is published, so a test holding the session knows these bytes precede
  // its own.
  write_all(fd, frame({"15", "1", "DU1234567,"}) + frame({"9", "1", "1"}) + plan.after_ready);
  std::lock_guard lock(mutex_);
  // From here the session's thread is the only reader of fd; serve must not read from it again.
  sessions_.push_back(std::make_unique<PeerSession>(fd));
  changed_.notify_all();
}

// The index counts Ready connections only: after an InUse plan and a Ready one, session(0) is the
// second connection. The pointer stays valid as the list grows, because the vector holds
// unique_ptrs.
PeerSession* ScriptPeer::session(std::size_t i, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return sessions_.size() > i; })) return nullptr;
  return sessions_[i].get();
}

std::vector<int> ScriptPeer::client_ids() const {
  std::lock_guard lock(mutex_);
  return client_ids_;
}

std::string ScriptPeer::frame(const std::vector<std::string>& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload.push_back('\0');
  }
  // The length leaves out its own four bytes: {"9", "1", "1"} makes a 6-byte payload behind 00 00
  // 00 06. An empty list makes a bare zero length.
  const auto n = static_cast<std::uint32_t>(payload.size());
  std::string out{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                  static_cast<char>(n)};
  return out + payload;
}

std::uint16_t ScriptPeer::closed_port() {
  std::uint16_t port = 0;
  ::close(listen_loopback(&port));
  return port;
}

}  // namespace ostrel::testing
