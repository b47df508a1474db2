#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "record/format.hpp"

struct ZSTD_DCtx_s;

namespace ostrel::record {

// The bytes of a recording, read at any offset: a file (read as needed, never whole) or memory.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `size` bytes at `at` into `into`; how many, or why none could be read.
  virtual std::expected<std::size_t, std::string> read(std::uint64_t at, char* into,
                                                       std::size_t size) const = 0;
};

// The file at `path`, held open: readers share it and never see another file under the name.
std::expected<std::shared_ptr<const ByteSource>, std::string> file_source(const std::string& path);
std::shared_ptr<const ByteSource> memory_source(std::string bytes);
// Bytes the caller keeps alive for as long as any reader of them.
std::shared_ptr<const ByteSource> view_source(std::string_view bytes);

// Where a record begins, to read again from there.
struct Position {
  std::uint64_t frame_byte = kFileHeaderSize;  // the compressed frame that holds it
  std::uint64_t skip = 0;                      // its bytes decompressed before the record
  std::uint64_t stream_byte = 0;               // in the whole decompressed stream
  std::uint64_t record = 0;                    // records before it
};

// Reads a recording's records one after another as they are asked for, decompressing only as
// far as the record asked for: memory stays bounded by one record and the compressor's window,
// however large the file. Errors name what is wrong and where.
class RecordReader {
 public:
  // Reads the header; the error says why the bytes are not a recording this program reads.
  static std::expected<RecordReader, std::string> open(std::shared_ptr<const ByteSource> source);

  RecordReader(RecordReader&&) noexcept;
  RecordReader& operator=(RecordReader&&) noexcept;
  ~RecordReader();

  // The next record, nullopt at the end of what can be read, or what is wrong. A frame's payload
  // points into the reader and stays valid until the next call. After an error, the same error.
  std::expected<std::optional<DecodedRecord>, std::string> next();
  // Where the record that next() returned last began.
  const Position& position() const { return position_; }
  // Reads on from a record's position (one that next() gave for a segment record).
  std::expected<void, std::string> seek(const Position& at);

  std::uint16_t version() const { return version_; }
  std::uint64_t file_size() const { return source_->size(); }
  // At the end: the file stopped inside a compressed frame (its writer was killed), and what
  // was read is everything up to its last complete record.
  bool cut_off() const { return cut_off_; }

 private:
  RecordReader(std::shared_ptr<const ByteSource> source, std::uint16_t version);
  void reset_stream(std::uint64_t frame_byte, std::uint64_t stream_byte);
  // Decompresses more into the buffer: true when it grew, false at the end of the input.
  std::expected<bool, std::string> fill();
  // At least `n` bytes buffered (false: the input ended first).
  std::expected<bool, std::string> ensure(std::size_t n);
  std::expected<std::optional<DecodedRecord>, std::string> read_next();
  std::string fail(std::string text);

  std::shared_ptr<const ByteSource> source_;
  std::uint16_t version_ = 0;
  std::unique_ptr<ZSTD_DCtx_s, void (*)(ZSTD_DCtx_s*)> dctx_;

  std::vector<char> input_;
  std::size_t in_pos_ = 0, in_size_ = 0;
  std::uint64_t in_at_ = 0;      // file offset of input_[0]
  std::uint64_t next_read_ = 0;  // file offset of the next read
  bool in_frame_ = false;        // the decompressor is inside a frame
  bool draining_ = false;        // it filled the last output: it may hold more

  std::unique_ptr<char[]> buffer_;  // decompressed, [begin_, end_) not yet taken
  std::size_t capacity_ = 0, begin_ = 0, end_ = 0;
  std::uint64_t stream_at_ = 0;  // stream offset of buffer_[begin_]
  // Starts of the compressed frames whose output may still be asked for: file byte, stream byte.
  std::deque<std::pair<std::uint64_t, std::uint64_t>> frames_;

  RecordDecoder decoder_;
  std::uint64_t records_ = 0;
  Position position_;
  bool cut_off_ = false;
  std::optional<std::string> error_;
};

}  // namespace ostrel::record
