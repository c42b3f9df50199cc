#include "cmd/vantrel/front/process_figures.hpp"

#include <dirent.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {
namespace {

std::optional<std::string> readWhole(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<double> number(std::string_view text) {
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The system's boot time in seconds since the epoch: from /proc/stat, or
// where a sandbox hides it (a unit's ProcSubset=pid) from the wall clock
// less the time since boot. Read once: it does not change, and the start
// time made of it must not move between two scrapes.
std::optional<double> readBootTime() {
  if (const auto stat = readWhole("/proc/stat")) {
    const std::size_t at = stat->find("\nbtime ");
    if (at != std::string::npos) {
      const std::size_t from = at + 7;
      return number(std::string_view(*stat).substr(from, stat->find('\n', from) - from));
    }
  }
  timespec wall{};
  timespec sinceBoot{};
  if (clock_gettime(CLOCK_REALTIME, &wall) != 0 || clock_gettime(CLOCK_BOOTTIME, &sinceBoot) != 0) {
    return std::nullopt;
  }
  const auto seconds = [](const timespec& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
  };
  return seconds(wall) - seconds(sinceBoot);
}

std::optional<double> bootTime() {
  static const std::optional<double> boot = readBootTime();
  return boot;
}

std::optional<double> openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  double count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(dir);
  return count - 1;  // the directory's own descriptor
}

}  // namespace

ProcessFigures readProcessFigures() {
  ProcessFigures figures;
  figures.openFds = openDescriptors();
  if (rlimit files{}; getrlimit(RLIMIT_NOFILE, &files) == 0) {
    figures.maxFds = static_cast<double>(files.rlim_cur);
  }
  // The fields after the command's name, which is in parentheses and may
  // hold blanks and parentheses itself.
  const auto stat = readWhole("/proc/self/stat");
  if (!stat) return figures;
  const std::size_t close = stat->rfind(')');
  if (close == std::string::npos) return figures;
  std::vector<std::string_view> fields;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  while (!rest.empty()) {
    const std::size_t start = rest.find_first_not_of(" \n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::size_t end = rest.find_first_of(" \n");
    fields.push_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  // fields[0] is field 3 of proc(5): state.
  const auto field = [&](std::size_t number_) -> std::optional<double> {
    if (number_ < 3 || number_ - 3 >= fields.size()) return std::nullopt;
    return number(fields[number_ - 3]);
  };
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(sysconf(_SC_PAGESIZE));
  if (const auto user = field(14), system = field(15); user && system && ticks > 0) {
    figures.cpuSeconds = (*user + *system) / ticks;
  }
  if (const auto vsize = field(23)) figures.virtualBytes = *vsize;
  if (const auto rss = field(24)) figures.residentBytes = *rss * pageSize;
  if (const auto start = field(22), boot = bootTime(); start && boot && ticks > 0) {
    figures.startTimeSeconds = *boot + *start / ticks;
  }
  return figures;
}

}  // namespace vantrel
