/*
 * Stores settings as one JSON object in a single file, reading the whole file on every call and
 * rewriting it atomically on each change. A per-object mutex serialises the read-modify-write in
 * set and remove within this process.
 */
#include "kavio/common/Preferences.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "kavio/common/Error.h"
#include "kavio/common/FileDescriptor.h"
#include "kavio/common/Log.h"
#include "kavio/common/Paths.h"

namespace kavio {
namespace {
constexpr Logger kLog(kKitSubsystem, "Preferences");
}  // namespace

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) {}

nlohmann::json Preferences::load(bool strict) const {
    // Strict callers get an Error; lenient ones get the failure logged and an empty object back,
    // so every key looks unset.
    auto unusable = [&](const std::string& msg) {
        if (strict) throw Error("com.kavio.Preferences", 1, msg);
        kLog.error("%s", msg.c_str());
        return nlohmann::json::object();
    };
    // Only a file that is not there means "nothing stored"; one that cannot
    // be read may hold settings that matter.
    FileDescriptor fd(::open(file_.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) {
        if (errno == ENOENT) return nlohmann::json::object();
        return unusable("Cannot read preferences file " + file_.string() + ": " + std::strerror(errno));
    }
    std::string text;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            int e = errno;
            fd.reset();
            return unusable("Cannot read preferences file " + file_.string() + ": " + std::strerror(e));
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    fd.reset();
    // An empty file is treated like a missing one; any other content must parse as a JSON object.
    if (text.empty()) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return unusable("Preferences file is not a JSON object: " + file_.string());
    return parsed;
}

std::optional<nlohmann::json> Preferences::value(const std::string& key) const {
    std::lock_guard lk(mutex_);
    auto obj = load(false);
    auto it = obj.find(key);
    // A key stored as JSON null reads as absent.
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return *it;
}

std::optional<nlohmann::json> Preferences::readValue(const std::string& key) const {
    std::lock_guard lk(mutex_);
    // Unlike value, a file that cannot be read or parsed throws here instead of reading as empty.
    auto obj = load(true);
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return *it;
}

void Preferences::set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard lk(mutex_);
    // Loading is strict so an unreadable or corrupt file is never overwritten by an object holding
    // only this key.
    auto obj = load(true);
    obj[key] = value;
    createPrivateDirectories(file_.parent_path());
    writeFileAtomically(file_, obj.dump(2) + "\n");
}

void Preferences::remove(const std::string& key) {
    std::lock_guard lk(mutex_);
    auto obj = load(true);
    // Nothing is written when the key is absent.
    if (!obj.contains(key)) return;
    obj.erase(key);
    createPrivateDirectories(file_.parent_path());
    writeFileAtomically(file_, obj.dump(2) + "\n");
}

}  // namespace kavio
