#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vantrel::testing {

// A stream for code that writes to a file descriptor: an anonymous temporary
// file, which is not a terminal, so layout takes its width from COLUMNS or 80.
class CapturedStream {
 public:
  CapturedStream() : file_(std::tmpfile()) {}
  CapturedStream(const CapturedStream&) = delete;
  CapturedStream& operator=(const CapturedStream&) = delete;
  ~CapturedStream() {
    if (file_ != nullptr) std::fclose(file_);
  }

  int fd() const { return fileno(file_); }

  std::string text() const {
    std::string out;
    char buffer[4096];
    for (off_t offset = 0;;) {
      const ssize_t count = ::pread(fd(), buffer, sizeof buffer, offset);
      if (count <= 0) break;
      out.append(buffer, static_cast<std::size_t>(count));
      offset += count;
    }
    return out;
  }

 private:
  std::FILE* file_;
};

}  // namespace vantrel::testing
