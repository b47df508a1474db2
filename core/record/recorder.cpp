/*
 * Writes received frames to a new recording without making the feed wait for the disk. Callers
 * queue entries in pending_ under the mutex, and one writer thread swaps that buffer out, encodes
 * the entries as records, compresses them and writes them. When the buffer is full, frames are
 * counted instead of queued, and a gap record tells of them before the next entry. begin_segment()
 * gives out a number that later calls must bring, so calls from an older connection are ignored. A
 * write failure ends the recording but not the program; close() writes what is queued and ends the
 * compressed frame.
 */
#include "record/recorder.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "logging/logging.hpp"

namespace ostrel::record {

namespace {

// Appends a value in the machine's own byte order. These bytes live just between push() and
// write_out() in one process; the encoder gives the file its own layout.
template <class T>
void put(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

// Copies the value out because entries are packed, so an offset may not be aligned for T. The
// caller makes sure that the bytes are there.
template <class T>
T get(std::string_view in, std::size_t at) {
  T v;
  std::memcpy(&v, in.data() + at, sizeof v);
  return v;
}

// An entry's type, time and body length. put_entry() writes them in this order and write_out()
// reads them at offsets 0, 1 and 9, so the three change together.
constexpr std::size_t kEntryHead = 1 + 8 + 4;
// The queued amount at which append() wakes the writer before flush_every has passed.
constexpr std::size_t kWakeBytes = 64 * 1024;

}  // namespace

struct Recorder::Compressor {
  ZSTD_CCtx* ctx = ZSTD_createCCtx();
  std::string out = std::string(ZSTD_CStreamOutSize(), '\0');
  ~Compressor() { ZSTD_freeCCtx(ctx); }
};

// Puts a four-byte length, highest byte first, before the payload: 300 bytes are preceded by 0, 0,
// 1, 44. write_out() splits the batch by these lengths.
void FrameBatch::add(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const char length[4] = {static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                          static_cast<char>(n >> 8), static_cast<char>(n)};
  bytes_.append(length, 4);
  bytes_.append(payload);
  ++frames_;
}

namespace {

std::uint32_t big_endian_at(std::string_view s, std::size_t at) {
  // The step through unsigned char matters: a byte of 0x80 or more in a signed char would be
  // sign-extended and spoil the higher bits.
  const auto b = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + i])); };
  return b(0) << 24 | b(1) << 16 | b(2) << 8 | b(3);
}

}  // namespace

std::expected<std::shared_ptr<Recorder>, std::string> Recorder::open(const std::string& path) {
  return open(path, Options{});
}

// Writes the header before any thread exists, so the caller learns at once of a file that cannot
// be written. O_EXCL means that the file was made here, so removing it after a failure cannot
// destroy an earlier recording and leaves the name free.
std::expected<std::shared_ptr<Recorder>, std::string> Recorder::open(const std::string& path,
                                                                     Options options) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      return std::unexpected(
          fmt::format("cannot record to {}: the file exists (a recording is never overwritten)",
                      path));
    }
    return std::unexpected(fmt::format("cannot record to {}: {}", path, std::strerror(errno)));
  }
  const std::string header = file_header();
  std::size_t done = 0;
  while (done < header.size()) {
    const auto n = ::write(fd, header.data() + done, header.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::string text = std::strerror(n < 0 ? errno : ENOSPC);
      ::close(fd);
      ::unlink(path.c_str());
      return std::unexpected(fmt::format("cannot record to {}: {}", path, text));
    }
    done += static_cast<std::size_t>(n);
  }
  return std::make_shared<Recorder>(fd, path, options);
}

Recorder::Recorder(int fd, std::string path, Options options)
    : fd_(fd), path_(std::move(path)), options_(options), z_(std::make_unique<Compressor>()) {
  status_.file = path_;
  status_.active = true;
  ZSTD_CCtx_setParameter(z_->ctx, ZSTD_c_compressionLevel, options_.level);
  // A corrupt byte is found at its frame's end instead of being read as records.
  ZSTD_CCtx_setParameter(z_->ctx, ZSTD_c_checksumFlag, 1);
  // The header is already on disk, written by open().
  bytes_on_disk_ = kFileHeaderSize;
  // Started last, because run() uses the compressor, the options and the status set above.
  thread_ = std::thread([this] { run(); });
}

Recorder::~Recorder() { close(); }

// Runs once, whether called by the owner, the destructor or both. The order matters: stop_ is set
// under the mutex so the writer cannot miss it, the join lets it write what is queued, and the
// descriptor is closed after its last user is gone.
void Recorder::close() {
  std::call_once(closed_, [this] {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
      // The window may be going away with the process.
      listener_ = nullptr;
    }
    wake_.notify_all();
    thread_.join();
    ::close(fd_);
    {
      std::lock_guard lock(mutex_);
      status_.active = false;
    }
    if (!failed_.load()) {
      logging::record().info("Recording to {} closed: {} frames, {} bytes", path_,
                             frames_written_.load(), bytes_on_disk_.load());
    }
  });
}

void Recorder::set_listener(Listener listener) {
  std::lock_guard lock(mutex_);
  listener_ = std::move(listener);
}

RecorderStatus Recorder::status() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// Calls a copy with the mutex released, so a listener may call status() or set_listener(). It runs
// on the writer thread and must not call close() or flush(), which can wait for that same thread.
void Recorder::notify(const RecorderStatus& status) {
  Listener listener;
  {
    std::lock_guard lock(mutex_);
    listener = listener_;
  }
  if (listener) listener(status);
}

// Reads segment_start_, which begin_segment() changes, so the mutex must be held.
std::int64_t Recorder::since_segment_us() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - segment_start_)
      .count();
}

// Queues an entry, or counts its frames as lost and returns false. The caller holds the mutex. The
// limit applies to frames alone; segments and subscriptions are queued even when the buffer is
// full, since later frames depend on them.
bool Recorder::push(RecordType type, std::string_view body, std::uint64_t frames) {
  const std::int64_t t = since_segment_us();
  const std::size_t size = kEntryHead + body.size();
  // A batch is taken or refused whole. With a limit of 1000 and 900 bytes pending, a body of 87
  // just fits with its 13-byte head; one of 88 is lost.
  if (type == RecordType::Frame && pending_.size() + size > options_.buffer_bytes) {
    if (!gap_open_) {
      gap_open_ = true;
      gap_start_us_ = t;
    }
    lost_frames_ += frames;
    // Counts payload bytes without the length prefixes: two frames of 300 bytes arrive as 608 and
    // count as 600.
    lost_bytes_ += body.size() - frames * 4;
    status_.frames_lost += frames;
    return false;
  }
  // Whatever comes next follows the gap, in the file as on the wire.
  close_gap();
  put_entry(type, t, body);
  return true;
}

void Recorder::put_entry(RecordType type, std::int64_t time_us, std::string_view body) {
  pending_.push_back(static_cast<char>(type));
  put(pending_, time_us);
  put(pending_, static_cast<std::uint32_t>(body.size()));
  pending_ += body;
  // The running total of queued entry bytes. flush() compares it with written_, which counts the
  // same bytes once the writer has dealt with them.
  handed_ += kEntryHead + body.size();
}

// Queues the open gap, if there is one, with the time of its first lost frame. It must come before
// any later entry, or times would run backwards in the file. It goes past the buffer limit,
// because a full buffer is what opened the gap.
void Recorder::close_gap() {
  if (!gap_open_) return;
  std::string gap;
  put(gap, lost_frames_);
  put(gap, lost_bytes_);
  put_entry(RecordType::Gap, gap_start_us_, gap);
  gap_open_ = false;
  lost_frames_ = 0;
  lost_bytes_ = 0;
}

// Returns the new segment's number, or 0 when the recording has failed or is closing. The body is
// built before locking to hold the feed up less; the address goes last as it has no fixed length.
std::uint64_t Recorder::begin_segment(int server_version, std::string address,
                                      std::int32_t client_id) {
  if (failed_.load()) return 0;
  const auto utc = std::chrono::duration_cast<std::chrono::microseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  std::string body;
  put(body, static_cast<std::int64_t>(utc));
  put(body, static_cast<std::int32_t>(server_version));
  put(body, client_id);
  body += address;
  std::lock_guard lock(mutex_);
  if (stop_) return 0;
  // A gap still open is the old segment's: push() marks it before the new segment begins.
  segment_start_ = Clock::now();
  push(RecordType::Segment, body, 0);
  return ++current_segment_;
}

void Recorder::subscription(std::uint64_t segment, SubscriptionInfo info) {
  if (failed_.load()) return;
  std::string body;
  body.push_back(static_cast<char>(info.kind));
  put(body, info.request_id);
  put(body, info.rows);
  body += info.symbol;
  std::lock_guard lock(mutex_);
  // A late call from an earlier connection brings an old number and is dropped, as its symbol
  // would otherwise land in the wrong segment.
  if (segment != current_segment_ || stop_) return;
  push(RecordType::Subscription, body, 0);
}

void Recorder::append(std::uint64_t segment, FrameBatch& batch) {
  if (batch.empty()) return;
  append(segment, batch.bytes(), batch.frames());
  // The bytes were copied into the queue or counted as lost, so the batch is emptied either way
  // and can be reused.
  batch.clear();
}

// framed must have the form FrameBatch builds and frames must be its exact count, since push()
// works out the lost payload bytes from both.
void Recorder::append(std::uint64_t segment, std::string_view framed, std::uint64_t frames) {
  if (frames == 0 || failed_.load()) return;
  std::lock_guard lock(mutex_);
  if (segment != current_segment_ || stop_) return;
  if (pending_.size() >= kWakeBytes && !flush_wanted_) {
    // A fast feed: hand over early, so both buffers stay small and warm in the cache.
    flush_wanted_ = true;
    wake_.notify_one();
  }
  // A frame left out is counted here and told by the writer: the depth path does no more.
  push(RecordType::Frame, framed, frames);
}

// Waits until everything queued before the call has been handled. The gap is closed first so that
// the target includes it; entries queued later don't lengthen the wait. After a failure the
// dropped entries would keep written_ below the target, so failure_told_ ends the wait instead.
void Recorder::flush() {
  std::unique_lock lock(mutex_);
  close_gap();
  const std::uint64_t target = handed_;
  flush_wanted_ = true;
  wake_.notify_all();
  flushed_.wait(lock, [&] { return written_ >= target || failure_told_ || stop_; });
}

// Marks the failure first, then tells the listener, then sets failure_told_, so a flush() that the
// failure releases returns after the listener has heard of it. The queue is dropped and its memory
// given back.
void Recorder::fail(std::string text) {
  RecorderStatus status;
  {
    std::lock_guard lock(mutex_);
    failed_ = true;
    status_.active = false;
    status_.error = text;
    pending_.clear();
    pending_.shrink_to_fit();
    status = status_;
  }
  logging::record().error("Recording to {} stopped: {}; the viewer goes on without recording",
                          path_, text);
  notify(status);
  {
    std::lock_guard lock(mutex_);
    failure_told_ = true;
  }
  flushed_.notify_all();
}

// The writer thread's loop: take the queue under the mutex, then report, compress and write
// without it, so a slow disk does not block callers.
void Recorder::run() {
  std::string taken;
  for (;;) {
    bool stopping = false;
    std::optional<RecorderStatus> lost;
    bool first_loss = false;
    {
      std::unique_lock lock(mutex_);
      // The timeout lets a quiet feed reach the disk too, without filling the buffer or asking for
      // a flush.
      wake_.wait_for(lock, options_.flush_every, [&] { return stop_ || flush_wanted_; });
      flush_wanted_ = false;
      // Nothing after the gap is in the buffer yet: its record goes last, and is on disk with it.
      close_gap();
      taken.clear();
      // Swapping hands over the entries without copying and gives callers the emptied buffer, with
      // its memory, to fill next.
      taken.swap(pending_);
      stopping = stop_;
      // The listener hears of losses when the count has changed: going from 0 to 5 to 9 notifies
      // twice but logs once.
      if (status_.frames_lost != lost_told_ && !failed_.load()) {
        first_loss = lost_told_ == 0;
        lost_told_ = status_.frames_lost;
        lost = status_;
      }
    }
    if (first_loss) {
      logging::record().warn(
          "Recording to {} cannot keep up with the feed: frames are left out, and each gap is "
          "marked in the file",
          path_);
    }
    if (lost) notify(*lost);
    if (!failed_.load() && (!taken.empty() || stopping)) {
      // The last write ends the compressed frame: its checksum makes the file whole.
      if (!write_out(taken, stopping)) fail(fmt::format("cannot write: {}", std::strerror(errno)));
    }
    timespec cpu{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu);
    writer_cpu_ns_ = static_cast<std::uint64_t>(cpu.tv_sec) * 1'000'000'000u +
                     static_cast<std::uint64_t>(cpu.tv_nsec);
    {
      std::lock_guard lock(mutex_);
      // Counts entry bytes, not compressed ones, to match handed_, and does so after the write, so
      // a waiting flush() finds its data handed to the file.
      written_ += taken.size();
    }
    flushed_.notify_all();
    // stop_ was read under the same lock as the swap, and append() queues nothing once it is set,
    // so no frames are left behind.
    if (stopping) return;
  }
}

// A write may take just part of the bytes, so the rest is tried again. On failure errno holds the
// reason, which run() puts in its message.
bool Recorder::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = ENOSPC;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
    bytes_on_disk_ += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Encodes the entries, compresses them and writes the result; false leaves the reason in errno.
// Entries must come in queue order, because the encoder stores each time as a change from the one
// before.
bool Recorder::write_out(std::string_view entries, bool end_frame) {
  raw_.clear();
  std::uint64_t frames = 0;
  for (std::size_t at = 0; at + kEntryHead <= entries.size();) {
    const auto type = static_cast<RecordType>(entries[at]);
    const auto t = get<std::int64_t>(entries, at + 1);
    const auto size = get<std::uint32_t>(entries, at + 9);
    const std::string_view body = entries.substr(at + kEntryHead, size);
    at += kEntryHead + size;
    switch (type) {
      case RecordType::Segment: {
        // The address sits last in the entry but third in SegmentInfo, hence the offsets 0, 8, 16,
        // 12. The entry's own time is not used.
        SegmentInfo info{get<std::int64_t>(body, 0), get<std::int32_t>(body, 8), std::string(body.substr(16)),
                         get<std::int32_t>(body, 12)};
        encoder_.segment(raw_, info);
        break;
      }
      case RecordType::Subscription: {
        SubscriptionInfo info{static_cast<StreamKind>(body[0]), get<std::int32_t>(body, 1),
                              get<std::int32_t>(body, 5), std::string(body.substr(9))};
        encoder_.subscription(raw_, t, info);
        break;
      }
      case RecordType::Frame:
        // Splits a batch into one record per frame, all with the batch's time. A 608-byte body of
        // two 300-byte frames is read at 0 and 304, and ends at 608.
        for (std::size_t f = 0; f + 4 <= body.size();) {
          const auto n = big_endian_at(body, f);
          encoder_.frame(raw_, t, body.substr(f + 4, n));
          f += 4 + n;
          ++frames;
        }
        break;
      case RecordType::Gap:
        encoder_.gap(raw_, t, get<std::uint64_t>(body, 0), get<std::uint64_t>(body, 8));
        break;
    }
  }
  raw_in_frame_ += raw_.size();
  // Size is checked after a whole batch, so a compressed frame may pass the limit: with
  // frame_bytes at 1000, batches of 600 and 500 end it at 1100. Each end gives readers another
  // place to start decompressing from.
  const bool end = end_frame || raw_in_frame_ >= options_.frame_bytes;
  ZSTD_inBuffer in{raw_.data(), raw_.size(), 0};
  // Each batch is flushed to the file, so a kill loses at most the batch being written.
  const ZSTD_EndDirective mode = end ? ZSTD_e_end : ZSTD_e_flush;
  // One call may fill the output before zstd is finished, so this repeats until the input is used
  // up and nothing is left to flush.
  for (;;) {
    ZSTD_outBuffer out{z_->out.data(), z_->out.size(), 0};
    const std::size_t left = ZSTD_compressStream2(z_->ctx, &out, &in, mode);
    if (ZSTD_isError(left)) {
      // zstd does not report through errno, so a value is set for run() to describe.
      errno = EIO;
      return false;
    }
    if (!write_all(std::string_view(z_->out.data(), out.pos))) return false;
    if (left == 0 && in.pos == in.size) break;
  }
  if (end) raw_in_frame_ = 0;
  // Added after every byte was written, so a batch that failed midway is not counted.
  frames_written_ += frames;
  return true;
}

}  // namespace ostrel::record
