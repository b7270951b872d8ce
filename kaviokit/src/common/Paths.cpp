/*
 * Resolves where the library keeps data and preferences, and writes files so that readers see
 * either the old content or the complete new content. KAVIO_HOME overrides both directories;
 * failing that, the XDG variables are used, then the home directory from HOME or the password
 * database. createPrivateDirectories gives new directories mode 0700 and writeFileAtomically gives
 * new files mode 0600. writeFileAtomically ends with syncDirectory so that the rename itself is
 * durable.
 */
#include "kavio/common/Paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <system_error>

#include "kavio/common/Error.h"
#include "kavio/common/FileDescriptor.h"

namespace kavio {
namespace {

fs::path homeDirectory() {
    // An empty HOME counts as unset and falls through to the password entry.
    if (const char* h = std::getenv("HOME"); h && *h) return h;
    if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
    throw Error("com.kavio.Paths", 1, "No home directory: set HOME or KAVIO_HOME");
}

fs::path fromEnv(const char* name) {
    const char* v = std::getenv(name);
    // XDG base directories must be absolute; relative values are ignored.
    if (v && *v && v[0] == '/') return v;
    return {};
}

[[noreturn]] void throwErrno(const std::string& what, const fs::path& p, int err) {
    throw fs::filesystem_error(what, p, std::error_code(err, std::generic_category()));
}

}  // namespace

fs::path applicationSupportDirectory() {
    // With KAVIO_HOME set, data and preferences share that one directory, made absolute against
    // the current directory.
    if (const char* k = std::getenv("KAVIO_HOME"); k && *k) return fs::absolute(k);
    fs::path base = fromEnv("XDG_DATA_HOME");
    if (base.empty()) base = homeDirectory() / ".local" / "share";
    return base / "Kavio";
}

fs::path preferencesDirectory() {
    if (const char* k = std::getenv("KAVIO_HOME"); k && *k) return fs::absolute(k);
    fs::path base = fromEnv("XDG_CONFIG_HOME");
    if (base.empty()) base = homeDirectory() / ".config";
    return base / "Kavio";
}

void createPrivateDirectories(const fs::path& dir) {
    if (dir.empty()) return;
    struct stat st {};
    // An existing path is left as it is, even if its mode is wider than 0700; only a non-directory
    // is an error.
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) throwErrno("cannot create directory", dir, ENOTDIR);
        return;
    }
    fs::path parent = dir.parent_path();
    // Missing ancestors are created first; the parent != dir test ends the recursion at the root,
    // whose parent is itself.
    if (!parent.empty() && parent != dir) createPrivateDirectories(parent);
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST) return;  // made by someone else meanwhile
        throwErrno("cannot create directory", dir, errno);
    }
    ::chmod(dir.c_str(), 0700);  // mkdir's mode is filtered by the umask
}

void writeFileAtomically(const fs::path& path, std::string_view data, bool replaceExisting) {
    static thread_local std::mt19937_64 rng{std::random_device{}()};
    fs::path dir = path.parent_path();
    // The temporary file sits beside the target so the rename stays on one file system, and its
    // leading dot hides it; if the random name is already taken, O_EXCL fails and the call throws.
    fs::path tmp = dir / ("." + path.filename().string() + "." + std::to_string(rng() % 1000000000) + ".tmp");
    FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) throwErrno("cannot create file", tmp, errno);
    ::fchmod(fd.get(), 0600);
    size_t off = 0;
    while (off < data.size()) {
        ssize_t n = ::write(fd.get(), data.data() + off, data.size() - off);
        if (n < 0) {
            if (errno == EINTR) continue;
            int e = errno;
            fd.reset();
            ::unlink(tmp.c_str());
            throwErrno("cannot write file", tmp, e);
        }
        off += static_cast<size_t>(n);
    }
    // close() reports what the file system only noticed at the end.
    if (::fsync(fd.get()) != 0 || fd.close() != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        throwErrno("cannot write file", tmp, e);
    }
    // RENAME_NOREPLACE makes the call fail with EEXIST instead of replacing a file already at
    // path.
    bool moved = replaceExisting ? ::rename(tmp.c_str(), path.c_str()) == 0
                                 : ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0;
    if (!moved && !replaceExisting && (errno == EINVAL || errno == ENOSYS)) {
        // File systems without RENAME_NOREPLACE: link() refuses an existing name too.
        moved = ::link(tmp.c_str(), path.c_str()) == 0;
        if (moved) ::unlink(tmp.c_str());
    }
    if (!moved) {
        int e = errno;
        ::unlink(tmp.c_str());
        throwErrno("cannot move file into place", path, e);
    }
    syncDirectory(dir.empty() ? fs::path(".") : dir);  // the rename itself
}

void syncDirectory(const fs::path& dir) {
    // Best effort: a directory that cannot be opened is skipped, and an fsync failure is ignored.
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return;
    ::fsync(fd.get());
}

}  // namespace kavio
