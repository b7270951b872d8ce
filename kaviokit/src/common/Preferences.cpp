#include "kavio/common/Preferences.h"

#include <fstream>
#include <sstream>

#include "kavio/common/Error.h"
#include "kavio/common/Log.h"
#include "kavio/common/Paths.h"

namespace kavio {
namespace {
constexpr Logger kLog(kKitSubsystem, "Preferences");
}  // namespace

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) {}

nlohmann::json Preferences::load(bool strict) const {
    std::ifstream in(file_, std::ios::binary);
    if (!in) return nlohmann::json::object();
    std::stringstream ss;
    ss << in.rdbuf();
    std::string text = ss.str();
    if (text.empty()) return nlohmann::json::object();
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) {
        std::string msg = "Preferences file is not a JSON object: " + file_.string();
        if (strict) throw Error("com.kavio.Preferences", 1, msg);
        kLog.error("%s", msg.c_str());
        return nlohmann::json::object();
    }
    return parsed;
}

std::optional<nlohmann::json> Preferences::value(const std::string& key) const {
    std::lock_guard lk(mutex_);
    auto obj = load(false);
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return std::nullopt;
    return *it;
}

void Preferences::set(const std::string& key, const nlohmann::json& value) {
    std::lock_guard lk(mutex_);
    auto obj = load(true);
    obj[key] = value;
    createPrivateDirectories(file_.parent_path());
    writeFileAtomically(file_, obj.dump(2) + "\n");
}

void Preferences::remove(const std::string& key) {
    std::lock_guard lk(mutex_);
    auto obj = load(true);
    if (!obj.contains(key)) return;
    obj.erase(key);
    createPrivateDirectories(file_.parent_path());
    writeFileAtomically(file_, obj.dump(2) + "\n");
}

}  // namespace kavio
