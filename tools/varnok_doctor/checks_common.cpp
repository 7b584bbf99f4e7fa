// SPDX-License-Identifier: BSD-2-Clause
// What the checks share: the file system, live or under --root, and the
// order they run in, the order the library meets what they look at.

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <vector>

#include "doctor_internal.h"
#include "varnok_files.h"

namespace doctor {

// --- the file system, live or under --root --------------------------------

std::string openFault(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : strerror(errno);
    }
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        close(fd); // opened now: it changed under us
        return "it could not be opened a moment ago";
    }
    return strerror(errno);
}

Doctor::~Doctor() {
    for (const int fd : fds_) {
        close(fd);
    }
}

std::vector<std::string> split(const std::string &text, char separator) {
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
        const size_t next = text.find(separator, at);
        const size_t end = next == std::string::npos ? text.size() : next;
        if (end > at) {
            parts.push_back(text.substr(at, end - at));
        }
        at = end + 1;
    }
    return parts;
}

// A descriptor kept open for the run, as a path the usual calls take: the
// kernel reaches the file it names directly, without walking a name again.
std::string Doctor::keep(int fd) const {
    fds_.push_back(fd);
    return format("/proc/self/fd/%d", fd);
}

namespace {

// The folders a resolution inside the tree has gone down: their names,
// and only the folder reached held open (O_PATH), so that a tree however
// deep costs two descriptors; ".." opens the folder above again from the
// top, each step O_NOFOLLOW. The tree's top is not among them.
class Walk {
  public:
    explicit Walk(int top) : top_(top) {}
    ~Walk() { drop(); }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    int here() const { return here_ < 0 ? top_ : here_; }
    void down(int fd, const std::string &name) {
        drop();
        here_ = fd;
        names_.push_back(name);
    }
    // ".." never goes above the top; 0 or the error of the way down again.
    int up() {
        if (names_.empty()) {
            return 0;
        }
        names_.pop_back();
        drop();
        int at = -1;
        for (const std::string &name : names_) {
            const int fd =
                openat(at < 0 ? top_ : at, name.c_str(), O_PATH | O_NOFOLLOW | O_DIRECTORY | O_CLOEXEC);
            const int err = errno;
            if (at >= 0) {
                close(at);
            }
            if (fd < 0) {
                names_.clear();
                return err;
            }
            at = fd;
        }
        here_ = at;
        return 0;
    }
    void clear() {
        drop();
        names_.clear();
    }
    // A descriptor of its own for the folder reached.
    int hold() const { return fcntl(here(), F_DUPFD_CLOEXEC, 0); }

  private:
    void drop() {
        if (here_ >= 0) {
            close(here_);
            here_ = -1;
        }
    }

    int top_;
    int here_ = -1;
    std::vector<std::string> names_;
};

constexpr int kMaxLinks = 40; // as Linux follows; the next one is ELOOP

// The components a symbolic link (fd, opened O_PATH|O_NOFOLLOW) stands
// for, put in front of what is left; 0 or the error.
int expandLink(int fd, int *links, Walk *walk, std::deque<std::string> *todo) {
    if (++*links > kMaxLinks) {
        return ELOOP;
    }
    char target[PATH_MAX];
    const ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
    if (n <= 0) {
        return n == 0 ? ENOENT : errno;
    }
    target[n] = '\0';
    if (target[0] == '/') {
        walk->clear();
    }
    const std::vector<std::string> more = split(target, '/');
    todo->insert(todo->begin(), more.begin(), more.end());
    return 0;
}

// One component below the folder dir, not followed: its descriptor
// (O_PATH) and what it is, or minus the error.
int step(int dir, const std::string &part, struct stat *st) {
    const int fd = openat(dir, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    if (fstat(fd, st) != 0) {
        const int err = errno;
        close(fd);
        return -err;
    }
    return fd;
}

// What one component opened (fd, O_PATH) leads to: a link's target put in
// front of what is left, a folder gone down into; 0 or the error. fd is
// the walk's or closed.
int follow(int fd, const struct stat &st, const std::string &part, int *links, Walk *walk,
           std::deque<std::string> *todo) {
    int err = 0;
    if (S_ISLNK(st.st_mode)) {
        err = expandLink(fd, links, walk, todo);
        close(fd);
    } else if (!todo->empty() && !S_ISDIR(st.st_mode)) {
        err = ENOTDIR;
        close(fd);
    } else {
        walk->down(fd, part);
    }
    return err;
}

} // namespace

// Where a path of the device lies. Under --root it is resolved inside the
// tree a component at a time, as the device's kernel would (at most 40
// symbolic links, an absolute target starting again at the top, ".." never
// above it), each step opened with O_NOFOLLOW below the folder the last
// one gave: nothing is ever resolved by the host outside the tree, and no
// path grows past the host's limits. The last component is followed only
// when asked (the profile file is opened without following).
Place Doctor::place(const char *path, bool followLast) const {
    if (!offline()) {
        return {path, 0};
    }
    if (strlen(path) >= PATH_MAX) {
        return {"", ENAMETOOLONG};
    }
    const std::vector<std::string> start = split(path, '/');
    std::deque<std::string> todo(start.begin(), start.end());
    Walk walk(rootFd_);
    int links = 0;
    while (!todo.empty()) {
        const std::string part = todo.front();
        todo.pop_front();
        if (part == "." || part == "..") {
            const int err = part == ".." ? walk.up() : 0;
            if (err != 0) {
                return {"", err};
            }
            continue;
        }
        if (todo.empty() && !followLast) {
            const int folder = walk.hold();
            return folder < 0 ? Place{"", errno} : Place{keep(folder) + "/" + part, 0};
        }
        struct stat st {};
        const int fd = step(walk.here(), part, &st);
        if (fd < 0) {
            return {"", -fd};
        }
        const int err = follow(fd, st, part, &links, &walk, &todo);
        if (err != 0) {
            return {"", err};
        }
    }
    const int fd = walk.hold();
    return fd < 0 ? Place{"", errno} : Place{keep(fd), 0};
}

// The first line of a device file as the library reads it.
Doctor::Line Doctor::readLine(const char *file, char (&line)[varnok::kLineSize]) const {
    const Place where = place(file);
    if (where.err != 0) {
        memset(line, 0, sizeof line);
        return {varnok::FirstLine::Missing, where.err == ENOENT ? "" : strerror(where.err)};
    }
    const varnok::FirstLine read = varnok::readFirstLine(where.path.c_str(), line);
    return {read, read == varnok::FirstLine::Missing ? openFault(where.path) : ""};
}

// stat() of a device path: 0, or the error.
int Doctor::statOf(const char *file, struct stat *st) const {
    const Place where = place(file);
    if (where.err != 0) {
        return where.err;
    }
    return stat(where.path.c_str(), st) == 0 ? 0 : errno;
}

void Doctor::run() {
    checkDriver();
    checkAccess();
    checkSupplicant();
    checkUuidFile();
    checkTaFile();
    checkTee();
    checkLevelFile();
}

} // namespace doctor
