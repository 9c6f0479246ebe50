/*
 * Reads a whole file through POSIX calls, checks that it is UTF-8 and passes the text to the
 * parser, returning failures as error values.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/utf8.hpp"
#include "yaml_strict/document.hpp"

namespace yaml_strict {

std::expected<std::string, base::IoError> read_file(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(base::io_error_from_errno(errno));
  std::string out;
  char buffer[16384];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal may interrupt the read before any data arrives, so it is tried again.
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(base::io_error_from_errno(err));
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // Checked once at the end, since a character can straddle two reads.
  if (!base::utf8::is_utf8(out)) {
    return std::unexpected(base::io_error(base::IoKind::InvalidData, "stream did not contain valid UTF-8"));
  }
  return out;
}

std::expected<Document, Error> load_file(const std::filesystem::path& path) {
  auto text = read_file(path);
  if (!text) return std::unexpected(Error(ErrorKind::Io, text.error().message, text.error().source));
  return parse(*text);
}

}  // namespace yaml_strict
