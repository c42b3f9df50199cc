#include "cli/argument_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <system_error>

#include "cli/quote.hpp"

namespace vantrel::cli {
namespace {

// The system's text for an error number, with a lower-case first letter as it
// reads inside a longer message: "no such file or directory".
std::string systemText(int error) {
  std::string text = std::system_category().message(error);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Collects lines as bytes arrive.
class LineSplitter {
 public:
  // Takes the next bytes; gives false when a line grows beyond the limit.
  bool take(std::string_view bytes) {
    for (;;) {
      const std::size_t end = bytes.find('\n');
      line_.append(bytes.substr(0, end));
      // A carriage return at the end of a line does not count, so an open
      // line may be one byte over the limit if that byte is one.
      if (line_.size() > kMaxArgumentLine + 1) return false;
      if (end == std::string_view::npos) {
        return line_.size() <= kMaxArgumentLine || line_.back() == '\r';
      }
      if (!finishLine()) return false;
      bytes.remove_prefix(end + 1);
    }
  }

  // Ends the last line when the file does not end with a line feed; gives
  // false when it is too long.
  bool finish() { return line_.empty() || finishLine(); }

  std::vector<std::string>& words() { return words_; }
  std::size_t lineNumber() const { return lines_ + 1; }

 private:
  bool finishLine() {
    if (!line_.empty() && line_.back() == '\r') line_.pop_back();
    if (line_.size() > kMaxArgumentLine) return false;
    ++lines_;
    if (!line_.starts_with('#')) words_.push_back(std::move(line_));
    line_.clear();
    return true;
  }

  std::string line_;
  std::vector<std::string> words_;
  std::size_t lines_ = 0;
};

}  // namespace

std::expected<std::vector<std::string>, std::string> readArgumentFile(const std::string& path) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return std::unexpected("failed to open arguments file " + quote(path) + ": open " + path +
                           ": " + systemText(errno));
  }
  const auto readFailure = [&](const std::string& cause) {
    return std::unexpected("failed to read arguments from " + quote(path) + ": " + cause);
  };

  LineSplitter splitter;
  const auto lineTooLong = [&] {
    return "line " + std::to_string(splitter.lineNumber()) + " is longer than " +
           std::to_string(kMaxArgumentLine) + " bytes";
  };
  std::size_t total = 0;
  char buffer[65536];
  for (;;) {
    const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      return readFailure("read " + path + ": " + systemText(errno));
    }
    if (count == 0) break;
    total += static_cast<std::size_t>(count);
    if (total > kMaxArgumentFile) {
      return readFailure("file is longer than " + std::to_string(kMaxArgumentFile) + " bytes");
    }
    if (!splitter.take(std::string_view(buffer, static_cast<std::size_t>(count)))) {
      return readFailure(lineTooLong());
    }
  }
  if (!splitter.finish()) return readFailure(lineTooLong());
  return std::move(splitter.words());
}

}  // namespace vantrel::cli
