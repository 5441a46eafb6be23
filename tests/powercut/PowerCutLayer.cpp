// The power-cut layer: loaded with LD_PRELOAD into a program under test, it
// records what of one folder (QK_POWERCUT_DIR) a power cut would leave,
// in a state folder (QK_POWERCUT_STATE) laid out as PowerCutLayout.h says.
// The program writes as usual; nothing is held back. After the program is
// killed, PowerCut.h's powerCutRestore puts the folder back to what the
// disk would hold: each file's bytes at its last fsync/fdatasync, and the
// folder's entries at the folder's last fsync.
//
// Only the calls that change what is durable are watched: syncs (the bytes
// are copied aside), opens for writing of files found at the start (their
// first bytes are copied aside before they change), and renames and
// removals (held against a snapshot of the folder taken at the same time).
// Writes themselves pass untouched, so FILE streams need no special care.
// sync(), syncfs() and msync() are not watched: a program relying on them
// would be told it lost data it kept.
#include "PowerCutLayout.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <string>

using namespace TestSupport::PowerCutLayout;

namespace {

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef FILE* (*FopenFn)(const char*, const char*);
typedef int (*CreatFn)(const char*, mode_t);
typedef int (*SyncFn)(int);
typedef int (*RenameFn)(const char*, const char*);
typedef int (*RenameAtFn)(int, const char*, int, const char*);
typedef int (*RenameAt2Fn)(int, const char*, int, const char*, unsigned int);
typedef int (*UnlinkFn)(const char*);
typedef int (*UnlinkAtFn)(int, const char*, int);

template <class Fn>
Fn next(const char* name)
{
    return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

struct Real {
    OpenFn open = next<OpenFn>("open");
    OpenFn open64 = next<OpenFn>("open64");
    OpenAtFn openat = next<OpenAtFn>("openat");
    OpenAtFn openat64 = next<OpenAtFn>("openat64");
    FopenFn fopen = next<FopenFn>("fopen");
    FopenFn fopen64 = next<FopenFn>("fopen64");
    CreatFn creat = next<CreatFn>("creat");
    CreatFn creat64 = next<CreatFn>("creat64");
    SyncFn fsync = next<SyncFn>("fsync");
    SyncFn fdatasync = next<SyncFn>("fdatasync");
    RenameFn rename = next<RenameFn>("rename");
    RenameAtFn renameat = next<RenameAtFn>("renameat");
    RenameAt2Fn renameat2 = next<RenameAt2Fn>("renameat2");
    UnlinkFn unlink = next<UnlinkFn>("unlink");
    UnlinkAtFn unlinkat = next<UnlinkAtFn>("unlinkat");
    UnlinkFn remove = next<UnlinkFn>("remove");
};

const Real& real()
{
    static const Real functions;
    return functions;
}

// "a/./b//c/../d" made absolute (relative to the working folder) and plain.
std::string absolute(const std::string& path)
{
    std::string whole = path;
    if (path.empty() || path[0] != '/') {
        char cwd[PATH_MAX];
        if (!getcwd(cwd, sizeof(cwd))) return std::string();
        whole = std::string(cwd) + "/" + path;
    }
    std::string out;
    size_t at = 0;
    while (at <= whole.size()) {
        size_t end = whole.find('/', at);
        if (end == std::string::npos) end = whole.size();
        const std::string part = whole.substr(at, end - at);
        if (part == "..") {
            const size_t slash = out.rfind('/');
            out.erase(slash == std::string::npos ? 0 : slash);
        } else if (!part.empty() && part != ".") {
            out += "/" + part;
        }
        at = end + 1;
    }
    return out.empty() ? "/" : out;
}

std::string fdPath(int fd)
{
    char link[64];
    char target[PATH_MAX];
    snprintf(link, sizeof(link), "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof(target) - 1);
    if (n <= 0) return std::string();
    return std::string(target, static_cast<size_t>(n));
}

// path relative to dirfd (as the *at calls take it), made absolute.
std::string absoluteAt(int dirfd, const char* path)
{
    if (!path) return std::string();
    if (path[0] == '/' || dirfd == AT_FDCWD) return absolute(path);
    const std::string dir = fdPath(dirfd);
    return dir.empty() ? std::string() : absolute(dir + "/" + path);
}

bool writes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_TRUNC | O_APPEND)) != 0; }

bool writes(const char* mode) { return mode && strpbrk(mode, "wa+") != nullptr; }

bool copyFile(const char* from, const std::string& to)
{
    const int in = real().open(from, O_RDONLY | O_CLOEXEC);
    if (in < 0) return false;
    const std::string temp = to + ".tmp";
    const int out = real().open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = out >= 0;
    char buffer[1 << 16];
    while (ok) {
        const ssize_t n = read(in, buffer, sizeof(buffer));
        if (n == 0) break;
        ok = n > 0;
        for (ssize_t done = 0; ok && done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<size_t>(n - done));
            ok = w > 0;
            done += w;
        }
    }
    close(in);
    if (out >= 0) close(out);
    ok = ok && real().rename(temp.c_str(), to.c_str()) == 0;
    if (!ok) real().unlink(temp.c_str());
    return ok;
}

class Layer {
public:
    Layer()
    {
        const char* dir = getenv(kDirVariable);
        const char* state = getenv(kStateVariable);
        if (!dir || !state || dir[0] != '/' || state[0] != '/') return;
        folder_ = absolute(dir);
        state_ = absolute(state);
        const int fd = real().open((state_ + "/" + kBase).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof(buffer))) > 0;) text.append(buffer, static_cast<size_t>(n));
        close(fd);
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            if (end > at) base_.insert(strtoull(text.c_str() + at, nullptr, 10));
            at = end + 1;
        }
        on_ = true;
    }

    bool on() const { return on_; }

    // Whether path names an entry directly in the watched folder.
    bool watched(const std::string& path) const
    {
        if (!on_ || path.size() <= folder_.size() + 1) return false;
        return path.compare(0, folder_.size(), folder_) == 0 && path[folder_.size()] == '/' &&
               path.find('/', folder_.size() + 1) == std::string::npos;
    }

    // Before an open for writing: a file found at the start gets its bytes
    // copied aside once, while they are still the ones a cut goes back to.
    void beforeWrite(const std::string& path)
    {
        if (!watched(path)) return;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
        Hold hold(mutex_);
        if (base_.count(st.st_ino) == 0 || copied_.count(st.st_ino) != 0) return;
        copied_.insert(st.st_ino);
        const std::string snap = state_ + "/" + kSnap + "/" + std::to_string(st.st_ino);
        if (access(snap.c_str(), F_OK) == 0) return;
        copyFile((state_ + "/" + kLive + "/" + std::to_string(st.st_ino)).c_str(), snap);
    }

    // Before a sync of fd: a file of the folder has its bytes copied aside,
    // the folder itself has its entries noted.
    void beforeSync(int fd)
    {
        if (!on_) return;
        const std::string path = fdPath(fd);
        if (path == folder_) {
            Hold hold(mutex_);
            noteNames();
            return;
        }
        if (!watched(path)) return;
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
        char self[64];
        snprintf(self, sizeof(self), "/proc/self/fd/%d", fd);
        Hold hold(mutex_);
        copied_.insert(st.st_ino);
        copyFile(self, state_ + "/" + kSnap + "/" + std::to_string(st.st_ino));
        keepAlive(self, st.st_ino, AT_SYMLINK_FOLLOW);
    }

    // Renames and removals in the folder wait for a snapshot of its entries
    // under way, so that a snapshot never sees one half-done.
    class Hold {
    public:
        explicit Hold(pthread_mutex_t& mutex) : mutex_(mutex) { pthread_mutex_lock(&mutex_); }
        ~Hold() { pthread_mutex_unlock(&mutex_); }

    private:
        pthread_mutex_t& mutex_;
    };

    pthread_mutex_t& mutex() { return mutex_; }

private:
    void keepAlive(const char* from, ino_t ino, int flags)
    {
        const std::string to = state_ + "/" + kLive + "/" + std::to_string(ino);
        if (access(to.c_str(), F_OK) != 0) linkat(AT_FDCWD, from, AT_FDCWD, to.c_str(), flags);
    }

    void noteNames()
    {
        DIR* dir = opendir(folder_.c_str());
        if (!dir) return;
        std::string text;
        while (const struct dirent* entry = readdir(dir)) {
            const std::string path = folder_ + "/" + entry->d_name;
            struct stat st;
            if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
            keepAlive(path.c_str(), st.st_ino, 0);
            text += std::to_string(st.st_ino) + " " + entry->d_name + "\n";
        }
        closedir(dir);
        const std::string names = state_ + "/" + kNames;
        const std::string temp = names + ".tmp";
        const int out = real().open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (out < 0) return;
        bool ok = true;
        for (size_t done = 0; ok && done < text.size();) {
            const ssize_t w = write(out, text.data() + done, text.size() - done);
            ok = w > 0;
            done += static_cast<size_t>(w);
        }
        close(out);
        if (ok) real().rename(temp.c_str(), names.c_str());
    }

    bool on_ = false;
    std::string folder_;
    std::string state_;
    std::set<ino_t> base_;
    std::set<ino_t> copied_;
    pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
};

Layer& layer()
{
    static Layer instance;
    return instance;
}

// Holds the layer's lock while a rename or removal touches the folder.
class NameChange {
public:
    NameChange(const std::string& a, const std::string& b = std::string())
        : held_(layer().watched(a) || layer().watched(b))
    {
        if (held_) pthread_mutex_lock(&layer().mutex());
    }
    ~NameChange()
    {
        if (held_) pthread_mutex_unlock(&layer().mutex());
    }

private:
    bool held_;
};

mode_t modeArgument(int flags, va_list args)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (writes(flags) && layer().on()) layer().beforeWrite(absolute(path));
    return real().open(path, flags, mode);
}

int open64(const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (writes(flags) && layer().on()) layer().beforeWrite(absolute(path));
    return real().open64(path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (writes(flags) && layer().on()) layer().beforeWrite(absoluteAt(dirfd, path));
    return real().openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    const mode_t mode = modeArgument(flags, args);
    va_end(args);
    if (writes(flags) && layer().on()) layer().beforeWrite(absoluteAt(dirfd, path));
    return real().openat64(dirfd, path, flags, mode);
}

FILE* fopen(const char* path, const char* mode)
{
    if (path && writes(mode) && layer().on()) layer().beforeWrite(absolute(path));
    return real().fopen(path, mode);
}

FILE* fopen64(const char* path, const char* mode)
{
    if (path && writes(mode) && layer().on()) layer().beforeWrite(absolute(path));
    return real().fopen64(path, mode);
}

int creat(const char* path, mode_t mode)
{
    if (layer().on()) layer().beforeWrite(absolute(path));
    return real().creat(path, mode);
}

int creat64(const char* path, mode_t mode)
{
    if (layer().on()) layer().beforeWrite(absolute(path));
    return real().creat64(path, mode);
}

int fsync(int fd)
{
    layer().beforeSync(fd);
    return real().fsync(fd);
}

int fdatasync(int fd)
{
    layer().beforeSync(fd);
    return real().fdatasync(fd);
}

int rename(const char* from, const char* to)
{
    if (!layer().on() || !from || !to) return real().rename(from, to);
    NameChange change(absolute(from), absolute(to));
    return real().rename(from, to);
}

int renameat(int fromDir, const char* from, int toDir, const char* to)
{
    if (!layer().on()) return real().renameat(fromDir, from, toDir, to);
    NameChange change(absoluteAt(fromDir, from), absoluteAt(toDir, to));
    return real().renameat(fromDir, from, toDir, to);
}

int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned int flags)
{
    if (!layer().on()) return real().renameat2(fromDir, from, toDir, to, flags);
    NameChange change(absoluteAt(fromDir, from), absoluteAt(toDir, to));
    return real().renameat2(fromDir, from, toDir, to, flags);
}

int unlink(const char* path)
{
    if (!layer().on()) return real().unlink(path);
    NameChange change(absolute(path));
    return real().unlink(path);
}

int unlinkat(int dirfd, const char* path, int flags)
{
    if (!layer().on()) return real().unlinkat(dirfd, path, flags);
    NameChange change(absoluteAt(dirfd, path));
    return real().unlinkat(dirfd, path, flags);
}

int remove(const char* path)
{
    if (!layer().on() || !path) return real().remove(path);
    NameChange change(absolute(path));
    return real().remove(path);
}

}  // extern "C"
