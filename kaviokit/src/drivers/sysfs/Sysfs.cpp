#include "drivers/sysfs/Sysfs.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>

namespace kavio::sysfs {

namespace fs = std::filesystem;

fs::path defaultRoot() {
    const char* v = std::getenv("KAVIO_SYSFS_ROOT");
    return v && *v ? fs::path(v) : fs::path("/sys");
}

std::optional<std::string> readAttribute(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line) && !in.eof()) return std::nullopt;
    if (in.bad()) return std::nullopt;
    auto first = line.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return std::string();
    auto last = line.find_last_not_of(" \t\r\n");
    return line.substr(first, last - first + 1);
}

std::optional<int64_t> readInteger(const fs::path& file) {
    auto text = readAttribute(file);
    if (!text || text->empty()) return std::nullopt;
    int64_t value = 0;
    const char* begin = text->data();
    const char* end = begin + text->size();
    if (*begin == '+') ++begin;
    auto [p, ec] = std::from_chars(begin, end, value);
    if (ec != std::errc() || p != end) return std::nullopt;
    return value;
}

std::vector<fs::path> listClass(const fs::path& root, const std::string& className) {
    std::vector<fs::path> entries;
    std::error_code ec;
    fs::directory_iterator it(root / "class" / className, ec);
    if (ec) return entries;
    for (const auto& e : it) entries.push_back(e.path());
    std::sort(entries.begin(), entries.end());
    return entries;
}

}  // namespace kavio::sysfs
