#include "controls/settings_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/error.h"

namespace veltrane {

namespace {

// Closes a descriptor on every path out of a scope unless released first.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

[[noreturn]] void fail(const std::filesystem::path& path, int error) {
  throw Error(std::string(std::strerror(error)) + " (" + path.string() + ")");
}

}  // namespace

std::optional<std::string> read_bounded_file(const std::filesystem::path& path, std::size_t limit) {
  // Non-blocking open: opening a FIFO for reading would otherwise wait for a writer.
  Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (file.get() < 0) return std::nullopt;
  struct stat info {};
  if (::fstat(file.get(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  if (info.st_size < 0 || static_cast<std::size_t>(info.st_size) > limit) return std::nullopt;
  std::string content;
  char buffer[16384];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (got == 0) break;
    // The file may grow while it is read: the limit holds for what is actually read.
    if (content.size() + static_cast<std::size_t>(got) > limit) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(got));
  }
  return content;
}

void write_file_atomically(const std::filesystem::path& path, std::string_view contents, const FileWriteOps& ops) {
  const auto do_write = ops.write ? ops.write : [](int fd, const void* data, std::size_t size) {
    return ::write(fd, data, size);
  };
  const auto do_fsync = ops.fsync ? ops.fsync : [](int fd) { return ::fsync(fd); };

  const std::filesystem::path folder = path.parent_path().empty() ? "." : path.parent_path();
  std::error_code created;
  std::filesystem::create_directories(folder, created);
  if (created) fail(folder, created.value());

  // mkstemps creates the file exclusively (O_EXCL) under a name no other file has.
  std::string temporary = (folder / (path.stem().string() + "-XXXXXX.tmp")).string();
  Descriptor file(::mkstemps(temporary.data(), 4));
  if (file.get() < 0) fail(folder, errno);
  ::fcntl(file.get(), F_SETFD, FD_CLOEXEC);

  int error = 0;
  std::size_t written = 0;
  while (error == 0 && written < contents.size()) {
    const ssize_t count = do_write(file.get(), contents.data() + written, contents.size() - written);
    if (count < 0) {
      if (errno != EINTR) error = errno;
    } else if (count == 0) {
      error = EIO;
    } else {
      written += static_cast<std::size_t>(count);
    }
  }
  if (error == 0 && do_fsync(file.get()) != 0) error = errno;
  // Close errors matter too: some file systems report a failed write only here.
  if (::close(file.release()) != 0 && error == 0) error = errno;
  if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error != 0) {
    ::unlink(temporary.c_str());
    fail(path, error);
  }
  // Make the rename itself durable. A failure here is not reported: the new file is already whole
  // and in place, and the old one is gone, so "could not save" would be untrue.
  Descriptor directory(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (directory.get() >= 0) ::fsync(directory.get());
}

}  // namespace veltrane
