#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "record/format.hpp"

namespace ostrel::record {

// What the window shows of a recording.
struct RecorderStatus {
  std::string file;
  bool active = false;  // frames are being written
  // Frames left out so far because the writer fell behind; every one is in a gap record.
  std::uint64_t frames_lost = 0;
  std::optional<std::string> error;  // why recording stopped, or never started
  bool operator==(const RecorderStatus&) const = default;
};

// Frames a connection's reader collected from one read, handed over in one go.
class FrameBatch {
 public:
  void add(std::string_view payload);
  bool empty() const { return frames_ == 0; }
  std::uint64_t frames() const { return frames_; }
  const std::string& bytes() const { return bytes_; }
  void clear() {
    bytes_.clear();
    frames_ = 0;
  }

 private:
  std::string bytes_;  // framed as on the wire: a 4-byte big-endian length, then the payload
  std::uint64_t frames_ = 0;
};

// Writes a recording off the depth path: callers only copy bytes into a bounded buffer, which a
// thread of its own compresses and writes. When the buffer is full, frames are dropped (never
// waited for) and the gap is marked in the file. A write that fails stops the recording; the
// program goes on without it. The file is whole (its last compressed frame ended, with its
// checksum) once close() returns.
class Recorder {
 public:
  struct Options {
    std::size_t buffer_bytes = std::size_t{64} << 20;
    std::chrono::milliseconds flush_every{50};
    int level = 1;
    // Raw bytes after which a compressed frame is closed: a corrupt byte loses one frame's worth.
    std::size_t frame_bytes = std::size_t{8} << 20;
  };
  using Listener = std::function<void(const RecorderStatus&)>;

  // Creates the file (never overwrites one) and writes its header.
  static std::expected<std::shared_ptr<Recorder>, std::string> open(const std::string& path);
  static std::expected<std::shared_ptr<Recorder>, std::string> open(const std::string& path,
                                                                    Options options);

  Recorder(int fd, std::string path, Options options);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Told of a failure and of each new count of frames left out (at most once per flush), from
  // whichever thread saw it; never under a lock.
  void set_listener(Listener listener);
  RecorderStatus status() const;

  // A new connection after its handshake; returns the segment's number. Frames and
  // subscriptions of an older segment (a connection still closing) are dropped from then on.
  std::uint64_t begin_segment(int server_version, std::string address, std::int32_t client_id);
  void subscription(std::uint64_t segment, SubscriptionInfo info);
  // Takes the batch's frames, stamped now; leaves the batch empty.
  void append(std::uint64_t segment, FrameBatch& batch);
  // Same for `frames` frames laid out as on the wire (each a 4-byte big-endian length and its
  // payload), as a connection's read buffer holds them: one copy per read.
  void append(std::uint64_t segment, std::string_view framed, std::uint64_t frames);

  // Waits until everything handed over so far is written, a gap still open included.
  void flush();

  // Ends the recording: marks a gap still open, ends the compressed frame with its checksum and
  // closes the file. What is handed over afterwards is dropped, and the listener is no longer
  // told. The destructor calls it; a clean exit calls it itself, as a task still running may hold
  // the recorder past the end.
  void close();

  // Counted for tests and benchmarks.
  std::uint64_t frames_written() const { return frames_written_.load(); }
  std::uint64_t bytes_on_disk() const { return bytes_on_disk_.load(); }
  // CPU time of the writer thread so far: what recording costs beside the depth path.
  std::uint64_t writer_cpu_ns() const { return writer_cpu_ns_.load(); }

 private:
  using Clock = std::chrono::steady_clock;
  void run();
  std::int64_t since_segment_us() const;
  bool push(RecordType type, std::string_view body, std::uint64_t frames);
  void put_entry(RecordType type, std::int64_t time_us, std::string_view body);
  // Puts the open gap's record in the buffer, after everything taken before it.
  void close_gap();
  void fail(std::string text);
  void notify(const RecorderStatus& status);
  // Writer thread: encodes the taken entries and writes them compressed.
  bool write_out(std::string_view entries, bool end_frame);
  bool write_all(std::string_view bytes);

  const int fd_;
  const std::string path_;
  const Options options_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable flushed_;
  std::string pending_;  // entries: type u8, time i64, length u32, body
  std::uint64_t current_segment_ = 0;
  Clock::time_point segment_start_;
  std::uint64_t lost_frames_ = 0;
  std::uint64_t lost_bytes_ = 0;
  std::int64_t gap_start_us_ = 0;
  bool gap_open_ = false;
  std::uint64_t lost_told_ = 0;  // status_.frames_lost as last told
  bool stop_ = false;
  bool flush_wanted_ = false;
  bool failure_told_ = false;  // the failure is logged and its listener has returned
  std::uint64_t handed_ = 0;   // entries' bytes handed to the writer
  std::uint64_t written_ = 0;  // ... and written by it
  RecorderStatus status_;
  Listener listener_;
  std::atomic<bool> failed_{false};
  std::once_flag closed_;

  std::atomic<std::uint64_t> frames_written_{0};
  std::atomic<std::uint64_t> bytes_on_disk_{0};
  std::atomic<std::uint64_t> writer_cpu_ns_{0};

  // Writer thread only.
  struct Compressor;
  std::unique_ptr<Compressor> z_;
  RecordEncoder encoder_;
  std::string raw_;
  std::size_t raw_in_frame_ = 0;

  std::thread thread_;
};

}  // namespace ostrel::record
