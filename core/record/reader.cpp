/*
 * Turns a recording's bytes back into records, decompressing just as much as each record needs.
 * next() passes to read_next(), which calls ensure() for the bytes it wants; ensure() calls fill()
 * until they are buffered, and fill() reads from the ByteSource and runs the zstd decompressor.
 * Taken bytes leave the front of the buffer while stream_at_ follows them, so a record's place can
 * be told both in the decompressed stream and from the start of its compressed frame. seek() uses
 * such a place to restart decompression at that frame and skip forward. Failures after opening are
 * kept, and next() repeats them until a seek resets the stream.
 */
#include "record/reader.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace ostrel::record {

namespace {

// 8 MiB: what zstd asks for up to level 19; the writer's level 1 uses 512 KiB. A frame that
// wants more is refused instead of being given the memory.
constexpr int kMaxWindowLog = 23;
// The most compressed input held at once; a smaller source gets a buffer of its own size.
constexpr std::size_t kInputBytes = 64 * 1024;
// The least free room fill() offers the decompressor in one call.
constexpr std::size_t kOutputStep = 128 * 1024;

// Owns the descriptor and closes it with the last reader that shares it. The size is the one taken
// at opening, so bytes added to the file later are not read through it.
class FileSource final : public ByteSource {
 public:
  FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  std::expected<std::size_t, std::string> read(std::uint64_t at, char* into,
                                               std::size_t size) const override {
    for (;;) {
      // pread takes the offset with each call and moves no file position, so readers sharing the
      // descriptor don't disturb one another.
      const auto n = ::pread(fd_, into, size, static_cast<off_t>(at));
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) {
        return std::unexpected(fmt::format("cannot read at byte {}: {}", at, std::strerror(errno)));
      }
    }
  }

 private:
  int fd_;
  std::uint64_t size_;
};

// Holds its own bytes or views the caller's. When it owns them, bytes_ points into owned_, so a
// copied or moved object could view the old one's storage; make_shared builds it in place.
class MemorySource final : public ByteSource {
 public:
  MemorySource(std::string owned, std::string_view bytes)
      : owned_(std::move(owned)), bytes_(owned_.empty() ? bytes : owned_) {}
  std::uint64_t size() const override { return bytes_.size(); }
  std::expected<std::size_t, std::string> read(std::uint64_t at, char* into,
                                               std::size_t size) const override {
    if (at >= bytes_.size()) return 0;
    const auto n = std::min<std::uint64_t>(size, bytes_.size() - at);
    std::memcpy(into, bytes_.data() + at, n);
    return static_cast<std::size_t>(n);
  }

 private:
  // Must stay declared before bytes_: members are initialized in this order, and bytes_ is made
  // from the finished owned_.
  std::string owned_;
  std::string_view bytes_;
};

void free_dctx(ZSTD_DCtx* d) { ZSTD_freeDCtx(d); }

}  // namespace

std::expected<std::shared_ptr<const ByteSource>, std::string> file_source(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(fmt::format("cannot open: {}", std::strerror(errno)));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const std::string why = S_ISDIR(st.st_mode) ? "a directory" : std::strerror(errno);
    ::close(fd);
    return std::unexpected(fmt::format("cannot read: {}", why));
  }
  return std::make_shared<FileSource>(fd, static_cast<std::uint64_t>(st.st_size));
}

std::shared_ptr<const ByteSource> memory_source(std::string bytes) {
  return std::make_shared<MemorySource>(std::move(bytes), std::string_view());
}

std::shared_ptr<const ByteSource> view_source(std::string_view bytes) {
  return std::make_shared<MemorySource>(std::string(), bytes);
}

std::expected<RecordReader, std::string> RecordReader::open(
    std::shared_ptr<const ByteSource> source) {
  char head[kFileHeaderSize];
  std::size_t got = 0;
  // A source may give fewer bytes than asked, so this goes on until the header is full or the
  // source ends. A short file is then judged by read_file_header() on the bytes it has.
  while (got < sizeof head) {
    auto n = source->read(got, head + got, sizeof head - got);
    if (!n) return std::unexpected(std::move(n.error()));
    if (*n == 0) break;
    got += *n;
  }
  auto version = read_file_header(std::string_view(head, got));
  if (!version) return std::unexpected(std::move(version.error()));
  if (*version > kFormatVersion) {
    return std::unexpected(
        fmt::format("recording format version {} is newer than this program reads (up to {})",
                    *version, kFormatVersion));
  }
  if (*version == 0) return std::unexpected(std::string("recording format version 0 is not valid"));
  RecordReader reader(std::move(source), *version);
  // A constructor cannot return an error, so a decompressor that could not be created is noticed
  // here, before any use of the reader.
  if (!reader.dctx_) return std::unexpected(std::string("out of memory"));
  return reader;
}

// The window limit is set once and outlives every seek, because reset_stream() resets the session
// and not the parameters. input_ takes its size from source_, which is declared earlier and so is
// ready.
RecordReader::RecordReader(std::shared_ptr<const ByteSource> source, std::uint16_t version)
    : source_(std::move(source)),
      version_(version),
      dctx_(ZSTD_createDCtx(), free_dctx),
      input_(static_cast<std::size_t>(std::min<std::uint64_t>(kInputBytes, source_->size()))) {
  if (dctx_) ZSTD_DCtx_setParameter(dctx_.get(), ZSTD_d_windowLogMax, kMaxWindowLog);
  reset_stream(kFileHeaderSize, 0);
}

RecordReader::RecordReader(RecordReader&&) noexcept = default;
RecordReader& RecordReader::operator=(RecordReader&&) noexcept = default;
RecordReader::~RecordReader() = default;

// Puts the reader at the start of a compressed frame, with stream_byte as the offset of its first
// decompressed byte. The output buffer's memory is kept for reuse. records_ is left alone, so
// seek() sets it afterwards, and the fresh decoder knows no segment, which is why reading should
// resume at a segment record.
void RecordReader::reset_stream(std::uint64_t frame_byte, std::uint64_t stream_byte) {
  if (dctx_) ZSTD_DCtx_reset(dctx_.get(), ZSTD_reset_session_only);
  in_pos_ = in_size_ = 0;
  in_at_ = next_read_ = frame_byte;
  in_frame_ = draining_ = false;
  begin_ = end_ = 0;
  stream_at_ = stream_byte;
  // frames_ holds at least one entry from here on, as read_next() drops the front only when
  // another follows; front() and back() need no check.
  frames_.assign(1, {frame_byte, stream_byte});
  decoder_ = RecordDecoder{};
  cut_off_ = false;
  error_.reset();
}

std::string RecordReader::fail(std::string text) {
  error_ = text;
  return text;
}

// Each round reads input if none is left, makes room, then decompresses once. Rounds that yield no
// output, such as one that consumed just a frame header, are repeated, so true means that at least
// one new byte is buffered.
std::expected<bool, std::string> RecordReader::fill() {
  for (;;) {
    // A decompressor that filled its output may hold more although its input is used up. It is
    // drained before reading on, or the end of the file would hide those last bytes.
    if (in_pos_ == in_size_ && !draining_) {
      const std::uint64_t size = source_->size();
      if (next_read_ >= size) return false;
      auto n = source_->read(
          next_read_, input_.data(),
          static_cast<std::size_t>(std::min<std::uint64_t>(input_.size(), size - next_read_)));
      if (!n) return std::unexpected(fail(std::move(n.error())));
      if (*n == 0) return false;
      in_at_ = next_read_;
      in_pos_ = 0;
      in_size_ = *n;
      next_read_ += *n;
    }
    // From an empty buffer the first call allocates 131072 bytes. If that is full and 100000 bytes
    // were taken, the remaining 31072 move to the front; the free 100000 are still under one step,
    // so the buffer doubles to 262144. Moving or replacing the buffer invalidates views into it,
    // hence a payload's short life.
    if (capacity_ - end_ < kOutputStep) {
      // Taken bytes make room first; the buffer grows only for a record longer than it.
      if (begin_ > 0) {
        std::memmove(buffer_.get(), buffer_.get() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
      }
      if (capacity_ - end_ < kOutputStep) {
        const std::size_t grown = std::max(end_ + kOutputStep, 2 * capacity_);
        std::unique_ptr<char[]> bigger(new char[grown]);
        if (end_ > 0) std::memcpy(bigger.get(), buffer_.get(), end_);
        buffer_ = std::move(bigger);
        capacity_ = grown;
      }
    }
    ZSTD_inBuffer in{input_.data(), in_size_, in_pos_};
    ZSTD_outBuffer out{buffer_.get() + end_, capacity_ - end_, 0};
    const std::size_t ret = ZSTD_decompressStream(dctx_.get(), &out, &in);
    if (ZSTD_isError(ret)) {
      if (ZSTD_getErrorCode(ret) == ZSTD_error_frameParameter_windowTooLarge) {
        return std::unexpected(fail(fmt::format(
            "the compressed frame at byte {} asks for a window of more than {} MiB (a recording's "
            "is far smaller)",
            frames_.back().first, (std::size_t{1} << kMaxWindowLog) >> 20)));
      }
      return std::unexpected(fail(fmt::format(
          "corrupt compressed data near byte {} (in the compressed frame at byte {}): {}",
          in_at_ + in.pos, frames_.back().first, ZSTD_getErrorName(ret))));
    }
    in_pos_ = in.pos;
    end_ += out.pos;
    draining_ = out.pos == out.size;
    in_frame_ = ret != 0;
    // Zero means that a frame is decoded and fully flushed. Its end in the stream is what was
    // taken plus what is buffered: with stream_at_ at 1000 and 500 bytes waiting, the next frame
    // starts at 1500. This needs in_pos_ and end_ already updated.
    if (ret == 0) {
      // A frame ended: the next begins here. An empty one gives way to the one after it.
      const std::pair<std::uint64_t, std::uint64_t> start{in_at_ + in_pos_,
                                                          stream_at_ + (end_ - begin_)};
      if (frames_.back().second == start.second) {
        frames_.back() = start;
      } else {
        frames_.push_back(start);
      }
    }
    if (out.pos > 0) return true;
  }
}

// When the input ends early, the bytes gathered so far stay buffered, so the caller can report how
// many there were. A call may move the buffer; take pointers into it afterwards.
std::expected<bool, std::string> RecordReader::ensure(std::size_t n) {
  while (end_ - begin_ < n) {
    auto more = fill();
    if (!more || !*more) return more;
  }
  return true;
}

std::expected<std::optional<DecodedRecord>, std::string> RecordReader::next() {
  if (error_) return std::unexpected(*error_);
  return read_next();
}

std::expected<std::optional<DecodedRecord>, std::string> RecordReader::read_next() {
  // One byte of the record must be buffered before its position is worked out: by then the end of
  // the frame before it has been seen, and frames_ knows the frame it is in.
  auto first = ensure(1);
  if (!first) return std::unexpected(std::move(first.error()));
  // The frames that began before this record, but the last of them, are done with.
  while (frames_.size() >= 2 && frames_[1].second <= stream_at_) frames_.pop_front();
  // With frames starting at stream bytes 0, 5000 and 9000 and a record at 7000, the first is
  // dropped and the record's skip is 7000 - 5000 = 2000.
  const Position here{frames_.front().first, stream_at_ - frames_.front().second, stream_at_,
                      records_};
  const auto where = [&](std::string_view what) {
    return fmt::format(
        "corrupt record {} (byte {} of the decompressed stream, in the compressed frame at byte "
        "{}): {}",
        here.record, here.stream_byte, here.frame_byte, what);
  };
  // The input ended with `have` bytes of a record that needs `need` (0: its head is not whole).
  const auto ended =
      [&](std::size_t have,
          std::size_t need) -> std::expected<std::optional<DecodedRecord>, std::string> {
    // Only a writer stopped mid-way leaves a frame open, and then half a record is the end.
    if (in_frame_) {
      cut_off_ = true;
      return std::nullopt;
    }
    // Outside an open frame, no bytes left is a normal end, but leftovers are damage: 30 bytes of
    // a 50-byte record give an error here, while inside an open frame they end the reading
    // quietly.
    if (have == 0) return std::nullopt;
    if (need == 0) {
      return std::unexpected(
          fail(where("its head runs past the end of the complete compressed frames")));
    }
    return std::unexpected(fail(where(fmt::format(
        "it claims {} bytes, and the complete compressed frames hold {}", need, have))));
  };
  if (!*first) return ended(0, 0);

  std::optional<RecordHead> head;
  for (;;) {
    const std::size_t have = end_ - begin_;
    auto h = read_head(std::string_view(buffer_.get() + begin_, std::min<std::size_t>(have, 11)));
    if (!h) return std::unexpected(fail(where(h.error())));
    if (*h) {
      head = **h;
      break;
    }
    // Asking for one byte more than there is forces a fill, so each round has new bytes to try or
    // ends at the input's end.
    auto more = ensure(have + 1);
    if (!more) return std::unexpected(std::move(more.error()));
    if (!*more) return ended(end_ - begin_, 0);
  }
  const std::size_t total = head->head_size + head->body_size;
  auto whole = ensure(total);
  if (!whole) return std::unexpected(std::move(whole.error()));
  if (!*whole) return ended(end_ - begin_, total);

  auto rec = decoder_.decode(
      *head, std::string_view(buffer_.get() + begin_ + head->head_size, head->body_size));
  if (!rec) return std::unexpected(fail(where(rec.error())));
  // Both move together to keep stream_at_ the offset of buffer_[begin_]. The bytes themselves stay
  // put until a later fill, so the returned payload can point at them. A record that failed to
  // decode changes none of this, and position() still names the last good one.
  begin_ += total;
  stream_at_ += total;
  ++records_;
  position_ = here;
  return std::move(*rec);
}

// A record at stream byte 7000 with skip 2000 restarts the stream at 5000 and drops 2000 bytes.
// The first check keeps that subtraction from wrapping below zero, and a refused position leaves
// the reader as it was.
std::expected<void, std::string> RecordReader::seek(const Position& at) {
  if (at.frame_byte < kFileHeaderSize || at.skip > at.stream_byte) {
    return std::unexpected(std::string("not a position in this recording"));
  }
  reset_stream(at.frame_byte, at.stream_byte - at.skip);
  records_ = at.record;
  for (std::uint64_t left = at.skip; left > 0;) {
    // Skipped bytes are dropped before more are decompressed, so a long skip does not make the
    // buffer grow.
    if (begin_ == end_) {
      auto more = fill();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) {
        return std::unexpected(fail(fmt::format(
            "the recording ends before byte {} of its decompressed stream", at.stream_byte)));
      }
    }
    const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left, end_ - begin_));
    begin_ += take;
    stream_at_ += take;
    left -= take;
  }
  return {};
}

}  // namespace ostrel::record
