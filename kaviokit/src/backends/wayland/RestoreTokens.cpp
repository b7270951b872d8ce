/*
 * Keeps a map from output name to restore token in one JSON object file. Every query rereads the
 * whole file, and every change rewrites the whole file, so nothing is cached between calls. A
 * missing, unparsable or non-object file reads as an empty map. replace() writes a sibling ".tmp"
 * file and renames it over the original.
 */
#include "backends/wayland/RestoreTokens.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "kavio/common/Log.h"

namespace kavio::wayland {

namespace {
constexpr Logger kLog(kKitSubsystem, "RestoreTokens");
}

std::map<std::string, std::string> RestoreTokens::load() {
    std::map<std::string, std::string> out;
    std::ifstream in(file_);
    if (!in) return out;
    std::stringstream ss;
    ss << in.rdbuf();
    // Parsing without exceptions gives a discarded value on bad JSON; that value is not an object,
    // so it takes the branch below.
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (!j.is_object()) {
        // A damaged file only costs a chooser: it is replaced on the next Start.
        kLog.error("%s is not a JSON object; the outputs will be chosen again", file_.c_str());
        return out;
    }
    for (auto it = j.begin(); it != j.end(); ++it)
        if (it->is_string()) out[it.key()] = it->get<std::string>();
    return out;
}

std::optional<std::string> RestoreTokens::token(const std::string& output) {
    auto all = load();
    auto it = all.find(output);
    // An empty stored token counts as no token.
    if (it == all.end() || it->second.empty()) return std::nullopt;
    return it->second;
}

size_t RestoreTokens::count() { return load().size(); }

void RestoreTokens::replace(const std::string& output, const std::string& token) {
    auto all = load();
    if (token.empty()) all.erase(output);
    else all[output] = token;
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [k, v] : all) j[k] = v;
    const std::string text = j.dump(2) + "\n";

    std::error_code ec;
    // A failure to create the directory is not reported here; it shows up as the open error below.
    std::filesystem::create_directories(file_.parent_path(), ec);
    const std::filesystem::path tmp = file_.string() + ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) throw std::runtime_error("cannot write " + tmp.string() + ": " + std::strerror(errno));
    ::fchmod(fd, 0600);  // a file left by an older run keeps no wider mode
    // A short write counts as failure, and fsync runs before the rename so the renamed file holds
    // the complete text.
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && ::fsync(fd) == 0;
    ok = ::close(fd) == 0 && ok;
    if (!ok || ::rename(tmp.c_str(), file_.c_str()) != 0) {
        // errno is saved first because unlink may change it.
        int err = errno;
        ::unlink(tmp.c_str());
        throw std::runtime_error("cannot write " + file_.string() + ": " + std::strerror(err));
    }
}

}  // namespace kavio::wayland
