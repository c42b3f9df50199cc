#pragma once

// Runs Debian's promtool (Prometheus's own parser and rule tester) on
// expressions that the tests produced.

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::promql::testing {

inline std::optional<std::string> findPromtool() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    std::string path = std::string(dir) + "/promtool";
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a command line with its standard error folded into the output. The
// command carries its own time limit through timeout(1).
inline CommandResult runCommand(const std::string& command) {
  CommandResult result;
  std::string line = "timeout 60 " + command + " 2>&1";
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return result;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) result.output.append(buf, n);
  int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// A fresh directory under the test temporary directory, removed with the
// object.
class ScratchDir {
 public:
  ScratchDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-promql-XXXXXX");
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~ScratchDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Appends `text` as a YAML literal block scalar, indented by `indent`. The
// printer's texts are one line of valid UTF-8 without control characters.
inline void appendBlock(std::string& yaml, std::string_view text, int indent) {
  yaml += "|-\n";
  yaml.append(static_cast<std::size_t>(indent), ' ');
  yaml += text;
  yaml += '\n';
}

// Writes the expressions as recording rules, one group per expression, and
// runs `promtool check rules`. Gives promtool's exit status and output.
inline CommandResult checkRules(const std::string& promtool,
                                const std::vector<std::string>& expressions) {
  ScratchDir dir;
  std::string yaml = "groups:\n";
  for (std::size_t i = 0; i < expressions.size(); ++i) {
    yaml += "  - name: g" + std::to_string(i) + "\n    rules:\n      - record: r" +
            std::to_string(i) + "\n        expr: ";
    appendBlock(yaml, expressions[i], 10);
  }
  const auto file = dir.path() / "rules.yml";
  std::ofstream(file) << yaml;
  return runCommand(promtool + " check rules " + file.string());
}

}  // namespace vantrel::promql::testing
