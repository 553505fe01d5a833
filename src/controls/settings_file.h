#pragma once
#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// Settings files are a few kilobytes; anything far larger is not ours and is not read.
inline constexpr std::size_t MAX_SETTINGS_BYTES = 1 << 20;

// The whole content of a regular file of at most `limit` bytes, or none when it is missing, not a
// regular file (a FIFO or device would block or never end), too large or unreadable.
std::optional<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit);

// System calls of the atomic write, replaceable so tests can make them fail.
struct FileWriteOps {
  std::function<ssize_t(int fd, const void* data, std::size_t size)> write;
  std::function<int(int fd)> fsync;
};

// Replaces `path` with `contents` so that a reader sees either the old file or the whole new one:
// the text goes to an exclusively created "<stem>-XXXXXX.tmp" beside it, is flushed to disk, and is
// renamed over the old file. On failure the old file is untouched, the temporary file is removed and
// Error carries the system's reason.
void write_file_atomically(const std::filesystem::path& path, std::string_view contents,
                           const FileWriteOps& ops = {});

}  // namespace veltrane
