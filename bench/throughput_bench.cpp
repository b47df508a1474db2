// One-shot throughput of a depth burst from a running ostrel-simgw, for bench/throughput.sh:
//   ours  the host's depth path: client, subscribe_depth, its channel of 1000 and the host's
//         run_depth_publisher, which applies every update under the book's lock and emits (to a
//         page that drops them) every 100 ms;
//   raw   the floor: a blocking loopback socket that speaks the handshake by hand, asks for the
//         depth and reads the bytes, counting frames, until the marker row has arrived.
//   paced the same host path against a paced feed (the simulator's --rate), for a fixed time;
//   paced-raw  its floor: that feed read by a raw socket with the same 10 ms gather.
// Prints one line: "<mode> messages=N seconds=S rate=R cpu_ns_per_msg=C", the paced modes also
// how that CPU splits and how often the process woke. Without --mode it says
// how it is meant to be run, so `make bench` can start it like the other benchmark binaries.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <filesystem>
#include <variant>
#include <vector>

#include "app_state.hpp"
#include "config/args.hpp"
#include "depth_publisher.hpp"
#include "ibkr/connect.hpp"
#include "ibkr/depth.hpp"
#include "logging/logging.hpp"
#include "rt/runtime.hpp"
#include "rt/task.hpp"
#include "rt/watch.hpp"
#include "simgw/options.hpp"

namespace {

using namespace ostrel;
using Clock = std::chrono::steady_clock;

struct Result {
  std::uint64_t messages = 0;
  double seconds = 0.0;
  double writer_cpu = 0.0;  // seconds of the recorder's writer thread
};

// User and system time of the whole process so far: a steadier figure than the rate when the
// machine is shared.
struct CpuUse {
  double seconds = 0.0;
  long wakes = 0;  // voluntary context switches: each a sleep and a wake-up

  CpuUse operator-(const CpuUse& o) const { return {seconds - o.seconds, wakes - o.wakes}; }
};

CpuUse cpu_use() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return {secs(u.ru_utime) + secs(u.ru_stime), u.ru_nvcsw};
}

double cpu_seconds() { return cpu_use().seconds; }

struct Settings {
  std::string mode;
  std::uint16_t port = 0;
  std::string symbol = "BURST";
  int rows = 10;
  int client_id = 1;
  double timeout_s = 120.0;
  double paced_s = 10.0;
  std::string record;  // --record FILE: the depth path with a recording
  int record_level = record::Recorder::Options{}.level;
};

// The page is not there: emissions are built (the cost of a tick) and dropped.
class NullShell : public gui::Shell {
 public:
  void emit(std::string, std::string) override {}
  void begin_feed(std::uint64_t) override {}
  void emit_feed(std::uint64_t, std::string, std::string) override {}
  void set_title(std::string) override {}
  void set_always_on_top(bool, Done done) override { done(std::nullopt); }
  void close_window(Done done) override { done(std::nullopt); }
};

// The marker row is applied last (nothing follows it): the book shows it as an ask.
bool holds_marker(const book::DepthBook& book) {
  for (const auto& [position, entry] : book.asks) {
    if (entry.price == simgw::kBurstMarkerPrice) return true;
  }
  return false;
}

// The host's own depth publisher on the subscription, as the program runs it.
rt::TaskHandle start_publisher(gui::AppHandle app, std::shared_ptr<gui::AppState> state,
                               rt::Receiver<ibkr::DepthEvent> rx, rt::WatchReceiver<bool> stop_rx) {
  return rt::spawn(app.executor, [app, state, rx = std::move(rx),
                                  stop_rx = std::move(stop_rx)]() mutable -> asio::awaitable<void> {
    // Named: g++ 12 frees a temporary inside co_await twice.
    gui::FeedContext feed{0, 0, "BENCH"};
    co_await gui::run_depth_publisher(app, state, feed, std::move(rx), std::move(stop_rx));
  });
}

// The host's own publisher applies the burst; a watcher looks at the book every 20 ms, and the
// book's time of last update dates the end exactly.
asio::awaitable<Result> measure(gui::AppHandle app, std::shared_ptr<gui::AppState> state,
                                const Settings& s) {
  ibkr::ClientOptions options;
  options.recorder = state->recorder;
  auto client = co_await ibkr::connect(state->args, options);
  if (!client) throw std::runtime_error(client.error().text);
  state->book = book::DepthBook(s.symbol, s.rows);
  auto [stop_tx, stop_rx] = rt::make_watch(app.executor, false);

  const auto t0 = Clock::now();
  auto rx = ibkr::subscribe_depth(std::move(*client), s.symbol, s.rows);
  auto publisher = start_publisher(app, state, std::move(rx), std::move(stop_rx));

  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(std::chrono::milliseconds(20));
    co_await timer.async_wait(asio::use_awaitable);
    const auto& book = state->book;
    if (holds_marker(book)) {
      const Result r{book.update_count,
                     std::chrono::duration<double>(book.last_update - t0).count()};
      stop_tx.send(true);
      co_await publisher.join();
      co_return r;
    }
    if (publisher.finished()) throw std::runtime_error("depth stream ended early");
  }
}

// A paced feed (the simulator's --rate): the host's depth path runs for `paced_s` seconds after a
// second of settling; the result is the rows the book took meanwhile. With the process's CPU time
// over the same span this is the intake's cost per row when rows come a few at a time, each read
// and each hop a wake-up of its own.
asio::awaitable<Result> measure_paced(gui::AppHandle app, std::shared_ptr<gui::AppState> state,
                                      const Settings& s, CpuUse& cpu) {
  auto client = co_await ibkr::connect(state->args);
  if (!client) throw std::runtime_error(client.error().text);
  state->book = book::DepthBook(s.symbol, s.rows);
  auto [stop_tx, stop_rx] = rt::make_watch(app.executor, false);
  auto rx = ibkr::subscribe_depth(std::move(*client), s.symbol, s.rows);
  auto publisher = start_publisher(app, state, std::move(rx), std::move(stop_rx));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(std::chrono::seconds(1));
  co_await timer.async_wait(asio::use_awaitable);
  const std::uint64_t rows0 = state->book.update_count;
  const CpuUse cpu0 = cpu_use();
  const auto t0 = Clock::now();
  timer.expires_after(std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(s.paced_s)));
  co_await timer.async_wait(asio::use_awaitable);
  const std::uint64_t rows = state->book.update_count - rows0;
  cpu = cpu_use() - cpu0;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  stop_tx.send(true);
  co_await publisher.join();
  co_return Result{rows, seconds};
}

Result run_ours(const Settings& s, CpuUse* paced_cpu = nullptr) {
  // Log lines go to stderr, so stdout carries the figure alone.
  logging::install(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  // As the program runs it.
  rt::Runtime runtime;
  NullShell shell;
  config::Args args = config::default_args();
  args.host = "127.0.0.1";
  args.port = s.port;
  args.client_id = s.client_id;
  auto state = std::make_shared<gui::AppState>(runtime.executor(), args);
  gui::AppHandle app{&shell, runtime.executor()};
  if (!s.record.empty()) {
    record::Recorder::Options options;
    options.level = s.record_level;
    auto recorder = record::Recorder::open(s.record, options);
    if (!recorder) throw std::runtime_error(recorder.error());
    state->recorder = std::move(*recorder);
  }

  auto promise = std::make_shared<std::promise<Result>>();
  auto future = promise->get_future();
  rt::spawn(runtime.executor(), [&, promise]() -> asio::awaitable<void> {
    try {
      if (paced_cpu != nullptr) {
        promise->set_value(co_await measure_paced(app, state, s, *paced_cpu));
      } else {
        promise->set_value(co_await measure(app, state, s));
      }
    } catch (...) {
      promise->set_exception(std::current_exception());
    }
  });
  if (future.wait_for(std::chrono::duration<double>(s.timeout_s)) != std::future_status::ready) {
    throw std::runtime_error("no marker row before the time-out");
  }
  auto result = future.get();
  runtime.stop();
  if (state->recorder) {
    // Counted in: what the writer still has to compress is part of the recording's cost.
    state->recorder->flush();
    result.writer_cpu = static_cast<double>(state->recorder->writer_cpu_ns()) / 1e9;
    state->recorder.reset();
  }
  return result;
}

std::string frame(const std::vector<std::string>& fields) {
  std::string payload;
  for (const auto& f : fields) {
    payload += f;
    payload += '\0';
  }
  const std::uint32_t n = htonl(static_cast<std::uint32_t>(payload.size()));
  std::string out(reinterpret_cast<const char*>(&n), 4);
  return out + payload;
}

void send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("send failed");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void recv_exact(int fd, char* out, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, out, size, 0);
    if (n <= 0) throw std::runtime_error("connection closed during the handshake");
    out += n;
    size -= static_cast<std::size_t>(n);
  }
}

// One whole frame's payload; only used before the burst.
std::string read_payload(int fd) {
  std::uint32_t n = 0;
  recv_exact(fd, reinterpret_cast<char*>(&n), 4);
  std::string payload(ntohl(n), '\0');
  recv_exact(fd, payload.data(), payload.size());
  return payload;
}

// Counts frames whose payload starts with the depth row id, skipping over everything else.
class FrameCounter {
 public:
  void feed(const char* p, std::size_t n) {
    while (n > 0) {
      if (have_ < kPeek) {
        const std::size_t take = std::min(n, kPeek - have_);
        std::memcpy(head_.data() + have_, p, take);
        have_ += take;
        p += take;
        n -= take;
        if (have_ < kPeek) return;
        std::uint32_t len = 0;
        std::memcpy(&len, head_.data(), 4);
        len = ntohl(len);
        if (std::memcmp(head_.data() + 4, "13\0", 3) == 0) ++depth_rows_;
        skip_ = len - 3;
      }
      const std::size_t step = std::min<std::size_t>(n, skip_);
      p += step;
      n -= step;
      skip_ -= step;
      if (skip_ == 0) have_ = 0;
    }
  }
  std::uint64_t depth_rows() const { return depth_rows_; }

 private:
  // The length and the first three bytes of a payload; every payload is longer than that.
  static constexpr std::size_t kPeek = 7;
  std::array<char, kPeek> head_{};
  std::size_t have_ = 0;
  std::uint64_t skip_ = 0;
  std::uint64_t depth_rows_ = 0;
};

// A blocking loopback socket that has spoken the handshake by hand.
int open_raw(const Settings& s) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(s.port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("cannot connect to 127.0.0.1");
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  const std::string version_range = "v100..193";
  const std::uint32_t n = htonl(static_cast<std::uint32_t>(version_range.size()));
  send_all(fd, std::string("API\0", 4) + std::string(reinterpret_cast<const char*>(&n), 4) +
                   version_range);
  const std::string hello = read_payload(fd);
  if (hello.substr(0, hello.find('\0')) != "193") throw std::runtime_error("unexpected version");
  send_all(fd, frame({"71", "2", std::to_string(s.client_id), ""}));
  while (read_payload(fd).substr(0, 2) != std::string_view("9\0", 2)) {
  }
  return fd;
}

void ask_depth(int fd, const Settings& s) {
  send_all(fd, frame({"10", "5", "1", "0", s.symbol, "STK", "", "0", "", "", "SMART", "", "USD", "",
                      "", std::to_string(s.rows), "1", ""}));
}

Result run_raw(const Settings& s) {
  const int fd = open_raw(s);
  const auto t0 = Clock::now();
  ask_depth(fd, s);
  // The marker is an ask row priced 999999, the last depth row of the burst.
  constexpr std::string_view kNeedle("\0000\000999999\0", 10);
  std::vector<char> buf(256 * 1024 + kNeedle.size());
  FrameCounter counter;
  std::size_t carry = 0;
  for (;;) {
    const ssize_t got = ::recv(fd, buf.data() + carry, buf.size() - carry, 0);
    if (got <= 0) throw std::runtime_error("connection closed before the marker row");
    counter.feed(buf.data() + carry, static_cast<std::size_t>(got));
    const std::size_t have = carry + static_cast<std::size_t>(got);
    if (::memmem(buf.data(), have, kNeedle.data(), kNeedle.size()) != nullptr) break;
    carry = std::min(have, kNeedle.size() - 1);
    std::memmove(buf.data(), buf.data() + have - carry, carry);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return Result{counter.depth_rows(), seconds};
}

// The floor of the paced figure: the same feed read the plainest way with the same gather (sleep
// 10 ms after a read that emptied the socket, then read what came), counting frames. What is left
// per row is the wake-up, the read and the kernel's TCP, with nothing of ours in between.
Result run_paced_raw(const Settings& s, CpuUse& cpu) {
  const int fd = open_raw(s);
  ask_depth(fd, s);
  std::vector<char> buf(64 * 1024);
  FrameCounter counter;
  auto read_for = [&](Clock::duration span) {
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      ::usleep(10'000);
      for (;;) {
        const ssize_t got = ::recv(fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (got == 0) throw std::runtime_error("connection closed");
        if (got < 0) break;
        counter.feed(buf.data(), static_cast<std::size_t>(got));
        if (static_cast<std::size_t>(got) < buf.size()) break;
      }
    }
  };
  read_for(std::chrono::seconds(1));
  const std::uint64_t rows0 = counter.depth_rows();
  const CpuUse cpu0 = cpu_use();
  const auto t0 = Clock::now();
  read_for(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s.paced_s)));
  cpu = cpu_use() - cpu0;
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  ::close(fd);
  return Result{counter.depth_rows() - rows0, seconds};
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  CLI::App app{"Depth burst throughput against a running ostrel-simgw --burst N"};
  app.allow_extras();  // `make bench` passes Google Benchmark flags to every bench binary
  app.add_option("--mode", s.mode,
                 "ours, raw, paced (ours against a --rate feed) or paced-raw (its floor)")
      ->check(CLI::IsMember({"ours", "raw", "paced", "paced-raw"}));
  app.add_option("--seconds", s.paced_s, "paced: how long to measure");
  app.add_option("--port", s.port, "the simulator's port on 127.0.0.1");
  app.add_option("--symbol", s.symbol);
  app.add_option("--rows", s.rows);
  app.add_option("--client-id", s.client_id);
  app.add_option("--timeout", s.timeout_s, "seconds to wait for the marker row");
  app.add_option("--record", s.record, "ours: record the feed into this new file");
  app.add_option("--record-level", s.record_level, "ours: the recording's zstd level");
  CLI11_PARSE(app, argc, argv);
  if (s.mode.empty() || s.port == 0) {
    std::puts("throughput: measured side by side by bench/throughput.sh (needs --mode and --port)");
    return 0;
  }
  try {
    const double cpu0 = cpu_seconds();
    CpuUse paced_cpu;
    const bool paced = s.mode == "paced" || s.mode == "paced-raw";
    const Result r = s.mode == "ours"        ? run_ours(s)
                     : s.mode == "paced"     ? run_ours(s, &paced_cpu)
                     : s.mode == "paced-raw" ? run_paced_raw(s, paced_cpu)
                                             : run_raw(s);
    const double cpu = paced ? paced_cpu.seconds : cpu_seconds() - cpu0;
    std::printf("%s messages=%llu seconds=%.6f rate=%.0f cpu_ns_per_msg=%.0f", s.mode.c_str(),
                static_cast<unsigned long long>(r.messages), r.seconds,
                static_cast<double>(r.messages) / r.seconds,
                cpu * 1e9 / static_cast<double>(r.messages));
    if (paced) {
      // Each wake-up costs about the same whatever it brings: at a paced rate the wake-ups, not
      // the rows, set the CPU per row.
      std::printf(" wakes_per_s=%.0f cpu_us_per_wake=%.1f",
                  static_cast<double>(paced_cpu.wakes) / r.seconds,
                  paced_cpu.wakes > 0 ? cpu * 1e6 / static_cast<double>(paced_cpu.wakes) : 0.0);
    }
    if (!s.record.empty()) {
      std::error_code ec;
      const auto bytes = std::filesystem::file_size(s.record, ec);
      std::printf(" recorded_bytes=%llu bytes_per_row=%.2f writer_cpu_ns_per_msg=%.0f"
                  " depth_path_cpu_ns_per_msg=%.0f",
                  static_cast<unsigned long long>(bytes),
                  static_cast<double>(bytes) / static_cast<double>(r.messages),
                  r.writer_cpu * 1e9 / static_cast<double>(r.messages),
                  (cpu - r.writer_cpu) * 1e9 / static_cast<double>(r.messages));
    }
    std::printf("\n");
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "throughput %s: %s\n", s.mode.c_str(), e.what());
    return 1;
  }
}
