// SPDX-License-Identifier: BSD-2-Clause
// The checks, in the order the library meets what they look at.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "doctor_internal.h"
#include "varnok_files.h"
#include "varnok_ta.h"

#if VARNOK_DOCTOR_STAND_IN
#include "tee_sim.h"
#endif
#if VARNOK_DOCTOR_SHA256
#include <nettle/sha2.h>
#endif

namespace doctor {

// --- the file system, live or under --root --------------------------------

std::string openFault(const std::string &path) {
    struct stat st;
    // Looks at the name itself, so a link whose target is gone still counts as there: it passes
    // here and the open below reports its error. An empty result means the name does not exist,
    // which callers treat as an ordinary missing file.
    if (lstat(path.c_str(), &st) != 0) {
        return errno == ENOENT ? "" : strerror(errno);
    }
    // O_NONBLOCK keeps the open from waiting for a writer if the path is a FIFO, and O_NOCTTY
    // keeps a terminal from becoming the controlling one.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd >= 0) {
        close(fd); // opened now: it changed under us
        return "it could not be opened a moment ago";
    }
    return strerror(errno);
}

Doctor::~Doctor() {
    // These are the descriptors handed to keep(). Paths returned by place() under --root name
    // them, so such a path must not be used after the Doctor is gone.
    for (const int fd : fds_) {
        close(fd);
    }
}

// Empty pieces are dropped: "/lib//x/" split at '/' gives lib and x, and an empty text gives no
// parts. Paths and folder lists can therefore carry doubled or trailing separators. records()
// below needs its empty fields and does its own splitting.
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
    // Ownership passes to the Doctor here; the caller must not close fd afterwards, or the
    // returned path would name nothing or a different file.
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
    // links counts over the whole resolution, not per component, so a link that leads back to
    // itself ends here too: the 40th link is still followed, the 41st gives ELOOP.
    if (++*links > kMaxLinks) {
        return ELOOP;
    }
    char target[PATH_MAX];
    // The empty name makes readlinkat read the link that fd itself refers to, so the name is not
    // looked up a second time. readlinkat writes no terminator, hence the byte kept free for it.
    const ssize_t n = readlinkat(fd, "", target, sizeof target - 1);
    if (n <= 0) {
        return n == 0 ? ENOENT : errno;
    }
    target[n] = '\0';
    // An absolute target restarts at the tree's top. A relative one goes on from the folder that
    // holds the link, which is still the current one because the link itself was never added to
    // the walk.
    if (target[0] == '/') {
        walk->clear();
    }
    const std::vector<std::string> more = split(target, '/');
    // The target's parts go in front in their own order: with c still to do, a link to ../x/y
    // leaves .., x, y, c.
    todo->insert(todo->begin(), more.begin(), more.end());
    return 0;
}

// One component below the folder dir, not followed: its descriptor
// (O_PATH) and what it is, or minus the error.
int step(int dir, const std::string &part, struct stat *st) {
    // O_PATH needs no read permission on the object and does not start a device or wait on a FIFO.
    // Together with O_NOFOLLOW it yields a descriptor for a link itself, which expandLink then
    // reads.
    const int fd = openat(dir, part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        return -errno;
    }
    if (fstat(fd, st) != 0) {
        // Saved first, since close() may change errno.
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
        // The buffer is cleared so that a caller never sees stale bytes when nothing was read.
        memset(line, 0, sizeof line);
        return {varnok::FirstLine::Missing, where.err == ENOENT ? "" : strerror(where.err)};
    }
    const varnok::FirstLine read = varnok::readFirstLine(where.path.c_str(), line);
    // Missing covers both an absent file and one that cannot be opened. The fault text separates
    // them: empty for absent, otherwise the reason, and callers raise a warning only for the
    // latter.
    return {read, read == varnok::FirstLine::Missing ? openFault(where.path) : ""};
}

// stat() of a device path: 0, or the error.
int Doctor::statOf(const char *file, struct stat *st) const {
    // An error from resolving and one from stat() itself come back the same way, so a caller has a
    // single value to compare with ENOENT.
    const Place where = place(file);
    if (where.err != 0) {
        return where.err;
    }
    return stat(where.path.c_str(), st) == 0 ? 0 : errno;
}

// --- 1. the TEE driver ----------------------------------------------------

std::string Doctor::standInText() const {
    if (!setup_.standIn || offline()) {
        return "";
    }
    std::string text = "this build's client is the host stand-in";
#if VARNOK_DOCTOR_STAND_IN
    text += tee_sim_client_mode() == TEE_SIM_CLIENT_UPSTREAM ? " (as an upstream client)"
                                                             : " (as a first-generation client)";
#endif
    return text;
}

void Doctor::reportNoNode(const std::string &tried, const std::string &standIn) {
    if (offline()) {
        report_.line(Status::Warn, "driver",
                     format("none of %s in the tree: an image's /dev is usually filled at boot (devtmpfs), "
                            "so only the device can tell",
                            tried.c_str()),
                     "run the doctor on the device itself, where the driver makes its nodes");
    } else if (!standIn.empty()) {
        report_.line(Status::Skip, "driver",
                     format("none of %s, as expected: %s, which needs none", tried.c_str(), standIn.c_str()));
    } else {
        report_.line(
            Status::Fail, "driver",
            format("none of %s: the OP-TEE driver is not loaded (or not in this kernel)", tried.c_str()),
            "load the TEE driver (modprobe optee, or a kernel with CONFIG_OPTEE) and check that /dev/tee0 "
            "appears");
    }
}

// The driver's nodes by their names: the upstream pair, then the
// first-generation names; *tried lists the paths looked at.
std::vector<NodeSeen> Doctor::lookAtNodes(std::string *tried) const {
    const std::string dev = setup_.devFolder;
    // The positions matter: checkDriver reads entry 0 as tee0, entry 1 as teepriv0 and those from
    // 2 on as first-generation names. New names belong at the end.
    std::vector<NodeSeen> nodes = {{"tee0", Node::Absent, 0}, {"teepriv0", Node::Absent, 0}};
    // A first-generation client opens /dev/<the name it is given>.
    nodes.push_back({"opteearmtz00", Node::Absent, 0});
    // The configured name is added when it is not the one just listed, so no path is tried twice,
    // and when it has no slash, since it has to be a plain name below the device folder.
    if (setup_.contextName != nullptr && strcmp(setup_.contextName, "opteearmtz00") != 0 &&
        strchr(setup_.contextName, '/') == nullptr) {
        nodes.push_back({setup_.contextName, Node::Absent, 0});
    }
    for (NodeSeen &c : nodes) {
        const std::string path = dev + "/" + c.name;
        *tried += (tried->empty() ? "" : ", ") + path;
        struct stat st;
        c.err = statOf(path.c_str(), &st);
        if (c.err == 0) {
            // An unpacked image rarely holds real device nodes: anything by
            // the name counts there.
            c.node = S_ISCHR(st.st_mode) || offline() ? Node::Device : Node::Other;
        } else if (c.err != ENOENT) {
            // An entry that does not exist stays Absent, with ENOENT kept in err. Other errors,
            // such as a loop of links or a refused folder, mean that something may be there and
            // are reported as such.
            c.node = Node::Unknown;
        }
    }
    return nodes;
}

void Doctor::checkDriver() {
    const std::string dev = setup_.devFolder;
    std::string tried;
    const std::vector<NodeSeen> nodes = lookAtNodes(&tried);
    const auto bad = std::find_if(nodes.begin(), nodes.end(), [](const NodeSeen &c) {
        return c.node == Node::Unknown || c.node == Node::Other;
    });
    if (bad != nodes.end()) {
        const std::string path = dev + "/" + bad->name;
        if (bad->node == Node::Unknown) {
            report_.line(
                Status::Fail, "driver",
                format("%s cannot be looked at (%s)", path.c_str(), strerror(bad->err)),
                format("make %s the driver's device node, or a link that resolves to it", path.c_str()));
        } else {
            report_.line(
                Status::Fail, "driver", format("%s is there but is not a device node", path.c_str()),
                format("remove %s: the TEE driver makes the node itself when it loads", path.c_str()));
        }
        return;
    }
    const bool tee0 = nodes[0].node == Node::Device;
    const bool teepriv0 = nodes[1].node == Node::Device;
    std::string firstGen;
    for (size_t i = 2; i < nodes.size(); ++i) {
        if (nodes[i].node == Node::Device) {
            firstGen = nodes[i].name;
        }
    }
    const std::string standIn = standInText();
    std::string found;
    std::string remedy;
    Status status = Status::Ok;
    if (tee0 && teepriv0) {
        found =
            format("%s/tee0 and %s/teepriv0: the upstream driver; an upstream client (2.0 and later) opens "
                   "%s/tee0, tee-supplicant %s/teepriv0",
                   dev.c_str(), dev.c_str(), dev.c_str(), dev.c_str());
    } else if (tee0) {
        status = Status::Warn;
        found = format("%s/tee0 without %s/teepriv0: tee-supplicant has no node to serve, so no trusted "
                       "application can be loaded from the file system",
                       dev.c_str(), dev.c_str());
        remedy = offline()
                     ? "build the image with the whole OP-TEE driver (CONFIG_OPTEE): it makes the "
                       "supplicant's node beside the client's"
                     : "load the whole OP-TEE driver (modprobe optee): it makes the supplicant's node beside "
                       "the client's";
    } else if (teepriv0) {
        status = Status::Fail;
        found = format("%s/teepriv0 without %s/tee0: a client has no node to open", dev.c_str(), dev.c_str());
        remedy = offline()
                     ? "build the image with the whole OP-TEE driver (CONFIG_OPTEE): it makes the "
                       "client's node beside the supplicant's"
                     : "load the whole OP-TEE driver (modprobe optee): it makes the client's node beside the "
                       "supplicant's";
    }
    if (!firstGen.empty()) {
        found +=
            (found.empty() ? "" : "; ") +
            format("%s/%s: the first-generation driver; a first-generation client opens it by the name %s",
                   dev.c_str(), firstGen.c_str(), firstGen.c_str());
        if (status == Status::Fail) {
            status = Status::Warn;
            remedy =
                "if the client is an upstream one (2.0 and later), load the upstream driver, which makes "
                "the client's node";
        }
    }
    if (found.empty()) {
        reportNoNode(tried, standIn);
        return;
    }
    if (!standIn.empty()) {
        found += "; " + standIn + ", which does not use it";
    }
    report_.line(status, "driver", found, status == Status::Ok ? "" : remedy);
}

// --- 1b. the client node's access ------------------------------------------

// Not in an anonymous namespace: the Doctor names Accounts and Who.

struct Account {
    std::string name;
    uid_t uid;
    gid_t gid;
};

static std::string modeText(const struct stat &st) {
    std::string m = S_ISCHR(st.st_mode) ? "c" : (S_ISDIR(st.st_mode) ? "d" : "-");
    const char rwx[] = "rwx";
    for (int bit = 8; bit >= 0; --bit) {
        m += (st.st_mode & (1u << bit)) != 0 ? rwx[(8 - bit) % 3] : '-';
    }
    return m;
}

static const char *typeText(mode_t mode) {
    if (S_ISDIR(mode)) {
        return "a folder";
    }
    if (S_ISFIFO(mode)) {
        return "a FIFO";
    }
    if (S_ISCHR(mode)) {
        return "a character device";
    }
    if (S_ISBLK(mode)) {
        return "a block device";
    }
    if (S_ISSOCK(mode)) {
        return "a socket";
    }
    return "not a regular file";
}

// A passwd or group file is read as the library reads its own files (only
// the regular file looked at, opened without blocking), no larger than
// this, a whole line at a time, keeping nothing but what is asked for.
constexpr off_t kMaxAccountsSize = off_t{64} << 20;

// A uid or gid as the C library takes one: decimal digits, nothing else,
// below (id_t)-1. A line whose number is not one is skipped.
static bool idField(const std::string &text, uint32_t *id) {
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    if (v >= 0xffffffffull) {
        return false;
    }
    *id = static_cast<uint32_t>(v);
    return true;
}

static std::vector<std::string> fieldsOf(const std::string &line) {
    std::vector<std::string> fields;
    size_t at = 0;
    for (size_t colon; (colon = line.find(':', at)) != std::string::npos; at = colon + 1) {
        fields.push_back(line.substr(at, colon - at));
    }
    fields.push_back(line.substr(at));
    return fields;
}

// One passwd- or group-style file of the device.
class AccountFile {
  public:
    // Whether it can be read: "" when it can (or is simply missing).
    std::string open(const std::string &path) {
        path_ = path;
        fault_.clear();
        if (path.empty()) {
            return fault_;
        }
        varnok::FirstLine why = varnok::FirstLine::Read;
        const int fd = varnok::openRegularFile(path.c_str(), &why);
        if (fd < 0) {
            struct stat st;
            if (why == varnok::FirstLine::NotRegular && stat(path.c_str(), &st) == 0) {
                fault_ = std::string("is ") + typeText(st.st_mode) + ", not a regular file";
            } else if (why == varnok::FirstLine::NotRegular) {
                fault_ = "is not a regular file";
            } else if (errno != ENOENT) {
                fault_ = std::string("cannot be read (") + strerror(errno) + ")";
            }
            return fault_;
        }
        struct stat st;
        if (fstat(fd, &st) == 0 && st.st_size > kMaxAccountsSize) {
            fault_ =
                format("is larger than %lld MiB (%lld bytes): not read",
                       static_cast<long long>(kMaxAccountsSize >> 20), static_cast<long long>(st.st_size));
        }
        close(fd);
        return fault_;
    }

    // Calls f with each well-formed record (at least min fields, its id in
    // field 2 a number) until f returns true; skips empty lines and
    // comments, as the C library does.
    template <class F> void each(size_t min, F f) const {
        if (path_.empty() || !fault_.empty()) {
            return;
        }
        varnok::FirstLine why = varnok::FirstLine::Read;
        const int fd = varnok::openRegularFile(path_.c_str(), &why);
        if (fd < 0) {
            return;
        }
        FILE *file = fdopen(fd, "re");
        if (file == nullptr) {
            close(fd);
            return;
        }
        char *buf = nullptr;
        size_t cap = 0;
        off_t total = 0;
        for (ssize_t n; (n = getline(&buf, &cap, file)) > 0;) {
            total += n;
            if (total > kMaxAccountsSize) {
                break; // it grew after it was looked at
            }
            std::string line(buf, static_cast<size_t>(n));
            if (line.back() == '\n') {
                line.pop_back();
            }
            const size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#') {
                continue;
            }
            const std::vector<std::string> fields = fieldsOf(line);
            uint32_t id = 0;
            if (fields.size() < min || fields[0].empty() || !idField(fields[2], &id)) {
                continue;
            }
            if (f(fields, id)) {
                break;
            }
        }
        free(buf);
        fclose(file);
    }

  private:
    std::string path_;
    std::string fault_;
};

// The accounts of a passwd and a group file, looked up as asked.
struct Accounts {
    AccountFile passwd;
    AccountFile group;

    bool user(const std::string &name, Account *found) const {
        bool seen = false;
        uint32_t gid = 0;
        passwd.each(7, [&](const std::vector<std::string> &f, uint32_t uid) {
            if (f[0] != name || !idField(f[3], &gid)) {
                return false;
            }
            *found = {name, uid, gid};
            seen = true;
            return true;
        });
        return seen;
    }
    // A name, or the number when none is known.
    std::string userName(uid_t uid) const {
        std::string name = format("%u", static_cast<unsigned>(uid));
        passwd.each(7, [&](const std::vector<std::string> &f, uint32_t id) {
            if (id != uid) {
                return false;
            }
            name = outside(f[0]);
            return true;
        });
        return name;
    }
    std::string groupName(gid_t gid) const {
        std::string name = format("%u", static_cast<unsigned>(gid));
        group.each(3, [&](const std::vector<std::string> &f, uint32_t id) {
            if (id != gid) {
                return false;
            }
            name = outside(f[0]);
            return true;
        });
        return name;
    }
    // The primary group and every group that lists the user.
    std::vector<gid_t> groupsOf(const Account &a) const {
        std::vector<gid_t> member = {a.gid};
        group.each(3, [&](const std::vector<std::string> &f, uint32_t id) {
            if (f.size() >= 4) {
                const std::vector<std::string> members = split(f[3], ',');
                if (std::find(members.begin(), members.end(), a.name) != members.end()) {
                    member.push_back(id);
                }
            }
            return false;
        });
        return member;
    }
};

// Who is asked about: a uid and the groups it holds.
struct Who {
    std::string name; // for the remedy
    std::string text; // for the line
    uid_t uid;
    std::vector<gid_t> groups;
    bool holds(gid_t gid) const { return std::find(groups.begin(), groups.end(), gid) != groups.end(); }
};

namespace {

// This process's own credentials, as its opens would use them.
Who thisUser(const Accounts &accounts) {
    // The effective ids, because those are what the kernel checks when a file is opened.
    Who w{"", "", geteuid(), {getegid()}};
    gid_t more[256];
    // A failure returns -1; the loop then adds nothing and the effective group remains.
    const int n = getgroups(256, more);
    for (int i = 0; i < n; ++i) {
        w.groups.push_back(more[i]);
    }
    w.name = accounts.userName(w.uid);
    const std::string number = format("%u", static_cast<unsigned>(w.uid));
    // userName() falls back to the number when no account has this uid, and the comparison detects
    // that. It avoids a text like "this user, 1000 (uid 1000)".
    w.text = w.name == number ? "this user (uid " + number + ")"
                              : "this user, " + w.name + " (uid " + number + ")";
    return w;
}

// Whether the mode lets who read and write, and by which of its classes.
bool mayReadWrite(const struct stat &st, const Who &who, const Accounts &accounts, std::string *through) {
    // Root is let through before the mode is looked at, as its opens are not held to these bits.
    if (who.uid == 0) {
        *through = "as root";
        return true;
    }
    // One class decides, as in the kernel: the owner is judged by the owner bits even if the group
    // bits would allow more. With mode 0060 the owner is refused although a member of the group is
    // not. Each test asks for read and write together, so 0400 is not enough.
    if (st.st_uid == who.uid) {
        *through = "as its owner";
        return (st.st_mode & 0600) == 0600;
    }
    if (who.holds(st.st_gid)) {
        *through = "through the group " + accounts.groupName(st.st_gid);
        return (st.st_mode & 0060) == 0060;
    }
    *through = "through its mode for others";
    return (st.st_mode & 0006) == 0006;
}

// Whether the mode gives who every one of bits (R_OK, W_OK, X_OK), by the
// class that applies to it, as the kernel decides without ACLs.
bool modeAllows(const struct stat &st, const Who &who, unsigned bits) {
    if (who.uid == 0) {
        return true;
    }
    unsigned shift = 0;
    if (st.st_uid == who.uid) {
        shift = 6;
    } else if (who.holds(st.st_gid)) {
        shift = 3;
    }
    return ((static_cast<unsigned>(st.st_mode) >> shift) & bits) == bits;
}

// Why who may not, and what would let it: *found gets the reason. tree is
// the tree's folder under --root, where the remedy must act on the image
// (its etc/group, its udev rules, the recipe that makes the node), never on
// the machine the doctor runs on; "" live.
std::string grant(const std::string &node, const struct stat &st, const Who &who, const Accounts &accounts,
                  const std::string &tree, std::string *found) {
    const std::string group = accounts.groupName(st.st_gid);
    const bool image = !tree.empty();
    const char *rule = image ? "a udev rule in the image" : "a udev rule";
    if (st.st_uid == who.uid) {
        return image
                   ? format("give %s read and write for its owner in the image (the udev rule or the recipe "
                            "that makes it)",
                            node.c_str())
                   : format("give %s read and write for its owner (chmod u+rw, or the udev rule that makes "
                            "it)",
                            node.c_str());
    }
    if (who.holds(st.st_gid)) {
        *found += format("; it is in the group %s, which has no read and write", group.c_str());
        return format("give the group %s read and write on %s (%s: MODE=\"0660\")", group.c_str(),
                      node.c_str(), rule);
    }
    if ((st.st_mode & 0060) == 0060) {
        *found += format("; the group %s would grant it", group.c_str());
        if (image) {
            return format("add %s to the members of the group %s in the tree's %s/etc/group (the line "
                          "%s:x:%u:...), or in the recipe that makes the image's accounts",
                          who.name.c_str(), group.c_str(), tree.c_str(), group.c_str(),
                          static_cast<unsigned>(st.st_gid));
        }
        return format("add %s to the group %s (usermod -aG %s %s), then restart the media process",
                      who.name.c_str(), group.c_str(), group.c_str(), who.name.c_str());
    }
    *found += "; no group grants it";
    if (image) {
        return format("give %s a group with read and write (%s: GROUP=\"teeclnt\", MODE=\"0660\") and add %s "
                      "to that group in the tree's %s/etc/group",
                      node.c_str(), rule, who.name.c_str(), tree.c_str());
    }
    return format(
        "give %s a group with read and write (a udev rule: GROUP=\"teeclnt\", MODE=\"0660\") and add "
        "%s to it",
        node.c_str(), who.name.c_str());
}

} // namespace

// The client node a media process opens: /dev/tee0, or a first-generation
// /dev/<name>; "" when there is none.
std::string Doctor::clientNode(struct stat *st) const {
    const std::string dev = setup_.devFolder;
    // The upstream node comes first, then the first-generation names; the first that exists is
    // taken. *st describes the returned path and means nothing when the result is empty.
    std::vector<std::string> names = {"tee0", "opteearmtz00"};
    if (setup_.contextName != nullptr && strchr(setup_.contextName, '/') == nullptr &&
        strcmp(setup_.contextName, "opteearmtz00") != 0) {
        names.push_back(setup_.contextName);
    }
    for (const std::string &n : names) {
        std::string path = dev;
        path += "/";
        path += n;
        if (statOf(path.c_str(), st) == 0) {
            return path;
        }
    }
    return "";
}

// The device's passwd and group (the tree's under --root); false, and why
// in *fault, when one is there but cannot be read as an account file.
bool Doctor::openAccounts(Accounts *accounts, std::string *fault) const {
    const std::string etc = setup_.etcFolder;
    for (const char *name : {"passwd", "group"}) {
        const std::string file = etc + "/" + name;
        const Place where = place(file.c_str());
        AccountFile &f = std::string(name) == "passwd" ? accounts->passwd : accounts->group;
        const std::string why = f.open(where.err == 0 ? where.path : "");
        if (!why.empty()) {
            *fault = file;
            *fault += " ";
            *fault += why;
            return false;
        }
        if (where.err != 0 && where.err != ENOENT) {
            *fault = format("%s cannot be looked at (%s)", file.c_str(), strerror(where.err));
            return false;
        }
    }
    return true;
}

// --user in the device's accounts.
bool Doctor::namedUser(const Accounts &accounts, Who *who) const {
    Account a;
    if (!accounts.user(options_.user, &a)) {
        return false;
    }
    *who = {outside(a.name),
            format("user %s (uid %u)", outside(a.name).c_str(), static_cast<unsigned>(a.uid)), a.uid,
            accounts.groupsOf(a)};
    return true;
}

// A media process that is not root opens the client node for reading and
// writing; tee-supplicant's own node is not its business.
void Doctor::checkAccess() {
    struct stat st;
    const std::string node = clientNode(&st);
    if (node.empty()) {
        report_.line(Status::Skip, "access",
                     setup_.standIn && !offline()
                         ? "no client node to check, as expected: the host stand-in needs none"
                         : "no client node to check (see driver)");
        return;
    }
    if (!offline() && !S_ISCHR(st.st_mode)) {
        report_.line(Status::Skip, "access", format("%s is no device node (see driver)", node.c_str()));
        return;
    }
    if (options_.user == nullptr && offline()) {
        report_.line(Status::Skip, "access",
                     format("%s: give --user NAME, the media process's user in the tree, to check its access",
                            node.c_str()));
        return;
    }
    // The accounts of the device: the tree's own under --root.
    Accounts accounts;
    std::string fault;
    const std::string etc = setup_.etcFolder;
    if (!openAccounts(&accounts, &fault) && (options_.user != nullptr || offline())) {
        report_.line(Status::Fail, "access", fault + ": its accounts are not read",
                     format("make %s/passwd and %s/group the device's regular account files", etc.c_str(),
                            etc.c_str()));
        return;
    }
    Who who;
    if (options_.user == nullptr) {
        who = thisUser(accounts);
    } else if (!namedUser(accounts, &who)) {
        report_.line(Status::Fail, "access",
                     format("no user %s in %s/passwd", outside(options_.user).c_str(), etc.c_str()),
                     "give --user the name of the user the media process runs as");
        return;
    }
    const std::string nodeText =
        format("%s (%s %s:%s)", node.c_str(), modeText(st).c_str(), accounts.userName(st.st_uid).c_str(),
               accounts.groupName(st.st_gid).c_str());
    const char *acls = offline() ? "; ACLs are not checked" : "";
    std::string through;
    if (mayReadWrite(st, who, accounts, &through)) {
        report_.line(Status::Ok, "access",
                     format("%s may read and write %s, %s%s", who.text.c_str(), nodeText.c_str(),
                            through.c_str(), acls));
        return;
    }
    std::string found = format("%s may not read and write %s", who.text.c_str(), nodeText.c_str());
    const std::string remedy = grant(node, st, who, accounts, offline() ? options_.root : "", &found);
    accessRemedy_ = remedy;
    report_.line(Status::Fail, "access", found + acls, remedy);
}

// --- 2. tee-supplicant ----------------------------------------------------

struct Installed {
    std::string path;
    dev_t dev;
    ino_t ino;
};

// What the processes show of tee-supplicant.
struct Seen {
    long pid = 0;        // the lowest that runs the installed program
    std::string program; // which one
    long named = 0;      // the lowest named tee-supplicant that does not
    std::string runs;    // what that one runs (as read), or why that is unknown
    std::string node;    // the supplicant node it holds open, or ""
    bool unchecked = false;
    bool deleted = false; // its program was replaced since it started
    bool known = false;   // runs is a program
};

namespace {

std::string installedText(const std::vector<Installed> &installed) {
    std::string text;
    for (const Installed &i : installed) {
        text += (text.empty() ? "" : " or ") + i.path;
    }
    return text;
}

// The supplicant's node a process holds open (/dev/teepriv<N>), or "".
std::string heldNode(const std::string &dir) {
    DIR *fds = opendir((dir + "/fd").c_str());
    if (fds == nullptr) {
        return "";
    }
    std::string node;
    while (const struct dirent *e = readdir(fds)) {
        char target[PATH_MAX];
        const ssize_t n = readlink((dir + "/fd/" + e->d_name).c_str(), target, sizeof target - 1);
        if (n > 0) {
            target[n] = '\0';
            if (strncmp(target, "/dev/teepriv", 12) == 0) {
                node = target;
                break;
            }
        }
    }
    closedir(fds);
    return node;
}

// One process, /proc/<pid> in dir.
void lookAt(long pid, const std::string &dir, const std::vector<Installed> &installed, Seen *seen) {
    const std::string exe = dir + "/exe";
    struct stat st;
    const bool known = stat(exe.c_str(), &st) == 0;
    const int err = errno;
    if (known) {
        const auto i = std::find_if(installed.begin(), installed.end(), [&st](const Installed &x) {
            return x.dev == st.st_dev && x.ino == st.st_ino;
        });
        if (i != installed.end()) {
            if (seen->pid == 0 || pid < seen->pid) {
                seen->pid = pid;
                seen->program = i->path;
            }
            return;
        }
    }
    char line[varnok::kLineSize];
    if (varnok::readFirstLine((dir + "/comm").c_str(), line) != varnok::FirstLine::Read ||
        strcmp(line, "tee-supplicant\n") != 0 || (seen->named != 0 && seen->named < pid)) {
        return;
    }
    seen->named = pid;
    char target[PATH_MAX];
    const ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
    target[n > 0 ? n : 0] = '\0';
    const std::string program = target;
    static const std::string kDeleted = " (deleted)";
    seen->deleted = program.size() > kDeleted.size() &&
                    program.compare(program.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0;
    seen->unchecked = !known && (err == EACCES || err == EPERM);
    seen->known = n > 0;
    seen->runs = seen->unchecked || n <= 0 ? (known ? "another program" : strerror(err)) : program;
    seen->node = heldNode(dir);
}

} // namespace

// A process named tee-supplicant that runs no installed program: reported
// when it is one after all (another build that holds the supplicant's node,
// one replaced under it, one this user may not look at); false otherwise.
bool Doctor::otherSupplicant(const Seen &seen, const std::vector<Installed> &installed,
                             const std::string &folders) {
    const std::string installedIn = installed.empty() ? "none is installed in " + folders
                                                      : "not the installed " + installedText(installed);
    if (seen.named != 0 && seen.deleted) {
        supplicantPid_ = seen.named;
        report_.line(
            Status::Warn, "supplicant",
            format("running an older build: pid %ld runs %s, a program replaced since it started", seen.named,
                   outside(seen.runs).c_str()),
            "restart tee-supplicant (systemctl restart tee-supplicant, or its init script) so that it "
            "runs the installed build");
        return true;
    }
    if (seen.named != 0 && seen.known && !seen.node.empty()) {
        // Another build, but one that serves the supplicant's node.
        supplicantPid_ = seen.named;
        report_.line(Status::Ok, "supplicant",
                     format("running (pid %ld, from %s, %s; it holds %s open)", seen.named,
                            outside(seen.runs).c_str(), installedIn.c_str(), outside(seen.node).c_str()));
        return true;
    }
    if (seen.named != 0 && seen.unchecked) {
        supplicantPid_ = seen.named;
        report_.line(
            Status::Warn, "supplicant",
            format("cannot be checked as this user: pid %ld is named tee-supplicant, but its program "
                   "cannot be looked at (%s)",
                   seen.named, seen.runs.c_str()),
            format("run the doctor as root, which may look at pid %ld's program", seen.named));
        return true;
    }
    return false;
}

// A process's name is anyone's to choose: the supplicant is the process
// whose program is the installed tee-supplicant, the same file (device and
// inode) as one in the usual folders.
void Doctor::checkSupplicant() {
    if (offline()) {
        report_.line(Status::Skip, "supplicant", "not checked offline (--root): it is a running process");
        return;
    }
    std::vector<Installed> installed;
    std::string folders;
    for (const std::string &folder : split(setup_.supplicantFolders, ':')) {
        folders += (folders.empty() ? "" : ", ") + folder;
        const std::string path = folder + "/tee-supplicant";
        struct stat st;
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            installed.push_back({path, st.st_dev, st.st_ino});
        }
    }
    DIR *proc = opendir(setup_.procFolder);
    if (proc == nullptr) {
        report_.line(
            Status::Warn, "supplicant",
            format("cannot read %s (%s): whether it runs is unknown", setup_.procFolder, strerror(errno)),
            format("mount %s (mount -t proc proc %s) and run the doctor again", setup_.procFolder,
                   setup_.procFolder));
        return;
    }
    Seen seen;
    while (const struct dirent *e = readdir(proc)) {
        if (e->d_name[0] != '\0' && strspn(e->d_name, "0123456789") == strlen(e->d_name)) {
            lookAt(strtol(e->d_name, nullptr, 10), std::string(setup_.procFolder) + "/" + e->d_name,
                   installed, &seen);
        }
    }
    closedir(proc);
    supplicantPid_ = seen.pid;
    if (seen.pid != 0) {
        report_.line(Status::Ok, "supplicant",
                     format("running (pid %ld, %s)", seen.pid, seen.program.c_str()));
        return;
    }
    if (otherSupplicant(seen, installed, folders)) {
        return;
    }
    std::string impostor;
    if (seen.named != 0 && installed.empty()) {
        impostor = format("pid %ld is named tee-supplicant but no tee-supplicant is installed in %s; ",
                          seen.named, folders.c_str());
    } else if (seen.named != 0) {
        const std::string runs = seen.known
                                     ? "runs " + outside(seen.runs) + ", not " + installedText(installed)
                                     : "its program cannot be checked (" + seen.runs + ")";
        impostor = format("pid %ld is named tee-supplicant but %s; ", seen.named, runs.c_str());
    }
    if (setup_.standIn) {
        report_.line(Status::Skip, "supplicant",
                     "not running, as expected: " + impostor +
                         "this build's client is the host stand-in, which needs none");
        return;
    }
    std::string remedy = "start tee-supplicant (systemctl start tee-supplicant, or its init script)";
    if (installed.empty()) {
        remedy = "install tee-supplicant (Debian: the tee-supplicant package) and start it";
    }
    report_.line(Status::Warn, "supplicant",
                 "not running: " + impostor +
                     "only a trusted application built into the secure OS can be opened; one installed as a "
                     ".ta file needs it",
                 remedy);
}

// --- 3. the UUID file -----------------------------------------------------

namespace {

// A UUID written in a common form the library does not take: 32 digits, or
// the dashed 8-4-4-4-12 form, either in braces, in either case. *how says
// which; false when the line is none of them.
bool familiarForm(const std::string &line, TEEC_UUID *uuid, std::string *how) {
    std::string text = line;
    while (!text.empty() &&
           (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t')) {
        text.pop_back();
    }
    std::vector<std::string> forms;
    if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
        text = text.substr(1, text.size() - 2);
        forms.emplace_back("in braces");
    }
    std::string digits;
    if (text.size() == 36 && text[8] == '-' && text[13] == '-' && text[18] == '-' && text[23] == '-') {
        digits =
            text.substr(0, 8) + text.substr(9, 4) + text.substr(14, 4) + text.substr(19, 4) + text.substr(24);
        forms.insert(forms.begin(), "in the dashed 8-4-4-4-12 form");
    } else if (text.size() == 32) {
        digits = text;
        forms.insert(forms.begin(), "as 32 digits without dashes");
    } else {
        return false;
    }
    if (digits.size() != 32 || digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
        return false;
    }
    if (digits.find_first_of("ABCDEF") != std::string::npos) {
        forms.emplace_back("in upper case");
    }
    // In the file's form, the library's own parser reads it.
    const std::string fileLine = digits.substr(0, 8) + "-" + digits.substr(8, 4) + "-" +
                                 digits.substr(12, 4) + "-" + digits.substr(16);
    if (!varnok::string2Uuid(fileLine.c_str(), uuid)) {
        return false;
    }
    for (size_t i = 0; i < forms.size(); ++i) {
        *how += (i == 0 ? "" : (i + 1 == forms.size() ? " and " : ", ")) + forms[i];
    }
    return true;
}

} // namespace

// The first line, up to max bytes, by the library's rule for its files.
std::string Doctor::longLine(const char *file, size_t max) const {
    const Place where = place(file);
    if (where.err != 0) {
        return "";
    }
    varnok::FirstLine why = varnok::FirstLine::Read;
    const int fd = varnok::openRegularFile(where.path.c_str(), &why);
    if (fd < 0) {
        return "";
    }
    std::string line(max, '\0');
    size_t got = 0;
    while (got < max) {
        const ssize_t n = read(fd, &line[got], max - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    close(fd);
    line.resize(got);
    const size_t nl = line.find('\n');
    return nl == std::string::npos ? line : line.substr(0, nl + 1);
}

// A UUID in a familiar form: the line to write, and its file is looked
// for; false when the line is in none.
bool Doctor::familiarLine(const char *file, const char (&line)[varnok::kLineSize], const char *rejected) {
    const std::string whole = longLine(file, 128);
    std::string how;
    TEEC_UUID meant{};
    if (familiarForm(whole, &meant, &how)) {
        intended_ = meant;
        haveIntended_ = true;
        std::string wholeLine = whole;
        if (!wholeLine.empty() && wholeLine.back() == '\n') {
            wholeLine.pop_back();
        }
        const std::string cut =
            wholeLine.size() > varnok::kLineSize - 1
                ? format(" (the library reads only its first 35 characters of the line's %zu)",
                         wholeLine.size())
                : "";
        report_.line(
            Status::Fail, "uuid-file",
            format("%s first line %s%s: the UUID %s written %s, not in the file's form (8-4-4-16 "
                   "digits); %s",
                   file, lineText(line).c_str(), cut.c_str(), uuidText(meant).c_str(), how.c_str(), rejected),
            format("write the first line as %s (the same UUID in the file's form)", fileForm(meant).c_str()));
        return true;
    }
    return false;
}

void Doctor::checkUuidFile() {
    const char *file = setup_.uuidFile;
    const TEEC_UUID builtIn = TA_SVP_UUID;
    char line[varnok::kLineSize];
    const Line got = readLine(file, line);
    const varnok::FirstLine read = got.read;
    const std::string &cannot = got.fault;
    if (read == varnok::FirstLine::Missing) {
        haveUuid_ = true;
        uuid_ = builtIn;
        if (cannot.empty()) {
            report_.line(Status::Ok, "uuid-file",
                         format("%s missing: the library uses the default UUID %s (the file's form: %s)",
                                file, uuidText(uuid_).c_str(), fileForm(uuid_).c_str()));
        } else {
            report_.line(
                Status::Warn, "uuid-file",
                format("%s cannot be opened (%s): the library takes it as missing and uses the default "
                       "UUID %s",
                       file, cannot.c_str(), uuidText(uuid_).c_str()),
                format("let the media process's user read %s, or remove it to use the default UUID", file));
        }
        return;
    }
    const char *rejected = "the library rejects it (\"string2Uuid returns error!\") and opens no session";
    if (read == varnok::FirstLine::NotRegular) {
        // Never opened: to the library, a file it cannot open.
        haveUuid_ = true;
        uuid_ = builtIn;
        report_.line(
            Status::Warn, "uuid-file",
            format("%s is not a regular file: the library takes it as a file that cannot be opened and "
                   "uses the default UUID %s",
                   file, uuidText(builtIn).c_str()),
            format("replace %s with a regular file whose first line is the UUID (%s for the default "
                   "one), or remove it",
                   file, fileForm(builtIn).c_str()));
        return;
    }
    size_t fault = 0;
    TEEC_UUID uuid;
    if (varnok::string2Uuid(line, &uuid, &fault)) {
        haveUuid_ = true;
        uuid_ = uuid;
        report_.line(Status::Ok, "uuid-file",
                     format("%s first line %s: the library opens %s", file, lineText(line).c_str(),
                            uuidText(uuid_).c_str()));
        return;
    }
    if (familiarLine(file, line, rejected)) {
        return;
    }
    // The line ends where only zero bytes or a newline follow.
    bool ends = true;
    for (size_t i = fault; i < varnok::kLineSize - 1; ++i) {
        if (line[i] != '\0' && !(i == fault && line[i] == '\n')) {
            ends = false;
            break;
        }
    }
    std::string why;
    const unsigned char c = static_cast<unsigned char>(line[fault]);
    if (ends) {
        why = format("the line ends after %zu characters, 35 are needed", fault);
    } else if (c == '\0') {
        why = format("character %zu is a zero byte, not a hexadecimal digit", fault + 1);
    } else if (c < 0x20 || c >= 0x7f) {
        why = format("character %zu (byte 0x%02x) is not a hexadecimal digit", fault + 1, c);
    } else {
        why = format("character %zu '%c' is not a hexadecimal digit", fault + 1, c);
    }
    if (fault == 23 && c == '-') {
        why += " (the last 16 digits have no dash: ab92e65be0885f95, not ab92-e65be0885f95)";
    }
    // Characters are counted from 1, as in what was found.
    std::string remedy;
    if (fault == 23 && c == '-') {
        remedy = "remove the dash at character 24: the file's form is 8-4-4-16 digits";
    } else if (ends) {
        remedy = format("complete the line to 35 characters, from character %zu on", fault + 1);
    } else {
        remedy = format("fix character %zu: it must be a hexadecimal digit", fault + 1);
    }
    remedy += format(", as in %s (the default UUID in the file's form)", fileForm(builtIn).c_str());
    report_.line(Status::Fail, "uuid-file",
                 format("%s first line %s: %s; %s", file, lineText(line).c_str(), why.c_str(), rejected),
                 remedy);
}

// --- 4. the trusted application's file ------------------------------------

// tee-supplicant tries the canonical name first, then the older one whose
// last 16 digits have no dash. A signed trusted application starts with
// OP-TEE's 20-byte header (all little-endian: magic 0x4f545348, "HSTO";
// image type; image size; algorithm; digest size, 16 bits; signature size,
// 16 bits), then the digest and the signature; a bootstrap (1) or
// encrypted (2) image has its UUID and version next, an encrypted one then
// its encryption header, IV and tag; the image comes last. The sizes add up
// to the file's length, and the SHA-256 digest covers everything but the
// digest and the signature: both are checked without any key. The
// signature needs the secure OS's public key, which the normal world has
// not, so it is not checked.
constexpr size_t kTaHeaderSize = 20;
constexpr uint32_t kTaMagic = 0x4f545348u;
constexpr size_t kTaBootstrapSize = 20; // uuid[16], ta_version
constexpr size_t kTaEncryptedSize = 12; // enc_algo, flags, iv_size, tag_size
constexpr uint32_t kTaAlgoPss = 0x70414930u;
constexpr uint32_t kTaAlgoPkcs1 = 0x70004830u;
constexpr size_t kSha256Size = 32;

namespace {

// SHA-256 from nettle, when the build found it.
#if VARNOK_DOCTOR_SHA256
class Sha256 {
  public:
    Sha256() { sha256_init(&ctx_); }
    void update(const unsigned char *data, size_t n) { sha256_update(&ctx_, n, data); }
    void finish(unsigned char (&out)[kSha256Size]) { sha256_digest(&ctx_, sizeof out, out); }

  private:
    struct sha256_ctx ctx_;
};
#endif

uint32_t le32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}
uint16_t le16(const unsigned char *p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

// Reads up to n bytes at the file's current offset; what it got.
size_t readSome(int fd, unsigned char *to, size_t n) {
    size_t got = 0;
    while (got < n) {
        const ssize_t r = read(fd, to + got, n - got);
        if (r < 0 && errno == EINTR) {
            continue;
        }
        if (r <= 0) {
            break;
        }
        got += static_cast<size_t>(r);
    }
    return got;
}

const char *imageTypeText(uint32_t type) {
    switch (type) {
    case 0:
        return "a plain";
    case 1:
        return "a bootstrap";
    case 2:
        return "an encrypted";
    default:
        return "a subkey-signed";
    }
}

// The SHA-256 digest of all but the digest and the signature, against the
// header's: fixed is where the part after the signature starts.
#if VARNOK_DOCTOR_SHA256
void checkDigest(int fd, const unsigned char (&head)[kTaHeaderSize], uint64_t size, uint64_t fixed,
                 TaLook *out) {
    TaLook &look = *out;
    unsigned char stated[kSha256Size];
    if (lseek(fd, static_cast<off_t>(kTaHeaderSize), SEEK_SET) < 0 ||
        readSome(fd, stated, sizeof stated) != sizeof stated) {
        look.fault = format("it cannot be read (%s)", strerror(errno));
        return;
    }
    Sha256 sha;
    sha.update(head, sizeof head);
    if (lseek(fd, static_cast<off_t>(fixed), SEEK_SET) < 0) {
        look.fault = format("it cannot be read (%s)", strerror(errno));
        return;
    }
    // The rest, streamed: the bootstrap and encryption fields and the image.
    uint64_t left = size - fixed;
    unsigned char buf[65536];
    while (left > 0) {
        const size_t n = readSome(fd, buf, left < sizeof buf ? static_cast<size_t>(left) : sizeof buf);
        if (n == 0) {
            look.fault =
                format("it cannot be read to its end (%s)", errno != 0 ? strerror(errno) : "it shrank");
            return;
        }
        sha.update(buf, n);
        left -= n;
    }
    unsigned char computed[kSha256Size];
    sha.finish(computed);
    if (memcmp(computed, stated, sizeof computed) != 0) {
        look.fault =
            format("it is damaged: the SHA-256 digest of its header and image does not match the one "
                   "its header holds (%s signed trusted application)",
                   look.kind);
        look.damaged = true;
        return;
    }
    look.digest = TaDigest::Matches;
}
#endif

} // namespace

// What the file's header and digest say; fault is "" when it can be loaded.
TaLook lookAtTa(const std::string &path, const struct stat &st) {
    TaLook look;
    if (st.st_size == 0) {
        look.fault = "it is empty";
        look.shortOrEmpty = true;
        return look;
    }
    // By the library's rule: only the regular file that was looked at.
    varnok::FirstLine why = varnok::FirstLine::Read;
    const int fd = varnok::openRegularFile(path.c_str(), &why);
    if (fd < 0) {
        look.fault = why == varnok::FirstLine::NotRegular ? "it is no longer a regular file"
                                                          : format("it cannot be read (%s)", strerror(errno));
        return look;
    }
    struct FdCloser {
        int fd;
        ~FdCloser() { close(fd); }
    } closer{fd};
    unsigned char head[kTaHeaderSize] = {};
    const size_t got = readSome(fd, head, sizeof head);
    if (got < sizeof head) {
        look.fault = format("it holds %zu bytes, fewer than a signed trusted application's header (%zu)", got,
                            kTaHeaderSize);
        look.shortOrEmpty = true;
        return look;
    }
    const uint32_t magic = le32(head);
    if (magic != kTaMagic) {
        look.fault = format("it does not start with a signed trusted application's magic 0x%08x (\"HSTO\"): "
                            "its first 4 bytes are %02x %02x %02x %02x",
                            kTaMagic, head[0], head[1], head[2], head[3]);
        return look;
    }
    const uint32_t type = le32(head + 4);
    const uint32_t imageSize = le32(head + 8);
    const uint32_t algo = le32(head + 12);
    const uint16_t hashSize = le16(head + 16);
    const uint16_t sigSize = le16(head + 18);
    if (type > 3) {
        look.fault = format("its header names image type %u, which no secure OS loads (0 plain, 1 bootstrap, "
                            "2 encrypted, 3 subkey)",
                            type);
        return look;
    }
    look.kind = imageTypeText(type);
    if (type == 3) {
        // The trusted application's own header follows the subkey's, and
        // its digest chain needs the subkey's key: not checked here.
        look.digest = TaDigest::NeedsKeys;
        return look;
    }
    // Everything the digest covers but the first header, in the order the
    // file holds it: the bootstrap fields, the encryption header, IV and tag.
    const uint64_t fixed = kTaHeaderSize + uint64_t{hashSize} + sigSize;
    uint64_t extra = type == 0 ? 0 : kTaBootstrapSize + (type == 2 ? kTaEncryptedSize : 0);
    if (extra != 0 && static_cast<uint64_t>(st.st_size) >= fixed + extra) {
        unsigned char more[kTaBootstrapSize + kTaEncryptedSize] = {};
        if (lseek(fd, static_cast<off_t>(fixed), SEEK_SET) < 0 ||
            readSome(fd, more, static_cast<size_t>(extra)) != extra) {
            look.fault = format("it cannot be read (%s)", strerror(errno));
            return look;
        }
        if (type == 2) {
            extra += uint64_t{le16(more + kTaBootstrapSize + 8)} + le16(more + kTaBootstrapSize + 10);
        }
    }
    const uint64_t expected = fixed + extra + imageSize;
    const uint64_t size = static_cast<uint64_t>(st.st_size);
    if (size != expected) {
        look.fault = format("%s: its header's sizes add up to %llu bytes, the file holds %llu (%s signed "
                            "trusted application)",
                            size < expected ? "it is cut short" : "it is longer than its header says",
                            static_cast<unsigned long long>(expected), static_cast<unsigned long long>(size),
                            look.kind);
        look.shortOrEmpty = size < expected;
        look.damaged = true;
        return look;
    }
    if ((algo != kTaAlgoPss && algo != kTaAlgoPkcs1) || hashSize != kSha256Size) {
        look.digest = TaDigest::NotSha256;
        look.algo = algo;
        return look;
    }
#if VARNOK_DOCTOR_SHA256
    checkDigest(fd, head, size, fixed, &look);
#else
    look.digest = TaDigest::Unchecked; // no SHA-256 in this build
#endif
    return look;
}

// One name tee-supplicant tries (which: 0 the canonical one); false when
// nothing is there, else it has been reported.
bool Doctor::taCandidate(const std::string &file, const std::string &canonical, size_t which) {
    const Place where = place(file.c_str());
    struct stat st {};
    const int err = where.err != 0 ? where.err : (stat(where.path.c_str(), &st) == 0 ? 0 : errno);
    if (err == ENOENT) {
        return false;
    }
    if (err != 0) {
        report_.line(
            Status::Fail, "ta-file", format("%s cannot be looked at (%s)", file.c_str(), strerror(err)),
            format("make %s the trusted application's file, or a link that resolves to it", file.c_str()));
        return true;
    }
    if (!S_ISREG(st.st_mode)) {
        report_.line(Status::Fail, "ta-file",
                     format("%s is not a regular file: tee-supplicant cannot load it", file.c_str()),
                     format("replace %s with the signed trusted application's file", file.c_str()));
        return true;
    }
    const TaLook look = lookAtTa(where.path, st);
    ta_ = {file, look};
    if (!look.fault.empty()) {
        report_.line(Status::Fail, "ta-file",
                     format("%s cannot be a trusted application: %s", file.c_str(), look.fault.c_str()),
                     format(look.damaged ? "the file is damaged: reinstall the signed %s as built for this "
                                           "secure OS"
                                         : "install the signed %s as built for this secure OS in its place",
                            canonical.c_str()));
        return true;
    }
    std::string whole;
    switch (look.digest) {
    case TaDigest::Matches:
        whole =
            format("%s signed trusted application, whole: its sizes add up and its SHA-256 digest matches",
                   look.kind);
        break;
    case TaDigest::NeedsKeys:
        whole =
            format("%s trusted application: its digest chain needs the subkey's key, not checked", look.kind);
        break;
    case TaDigest::NotSha256:
        whole =
            format("%s signed trusted application: its sizes add up; its digest (algorithm 0x%08x) is not "
                   "SHA-256, not checked",
                   look.kind, look.algo);
        break;
    case TaDigest::Unchecked:
    case TaDigest::None:
        whole = format("%s signed trusted application: its sizes add up; its digest is not checked (this "
                       "build has no SHA-256)",
                       look.kind);
        break;
    }
    report_.line(Status::Ok, "ta-file",
                 format("%s (%lld bytes, %s), %s", file.c_str(), static_cast<long long>(st.st_size),
                        whole.c_str(),
                        which == 0 ? "the name tee-supplicant tries first"
                                   : "the older name, which tee-supplicant tries after the canonical one"));
    return true;
}

void Doctor::checkTaFile() {
    if (!haveUuid_ && !haveIntended_) {
        report_.line(Status::Skip, "ta-file", "no UUID to look for: the library opens no session");
        return;
    }
    // A UUID file in a familiar form: the file of the UUID it means, so
    // that a wrong UUID line does not hide a missing trusted application.
    const TEEC_UUID &uuid = haveUuid_ ? uuid_ : intended_;
    const std::string names[] = {uuidText(uuid) + ".ta", fileForm(uuid) + ".ta"};
    std::string looked;
    for (const std::string &base : split(setup_.taFolders, ':')) {
        const std::string folder = base + "/optee_armtz";
        for (size_t k = 0; k < 2; ++k) {
            if (taCandidate(folder + "/" + names[k], names[0], k)) {
                return;
            }
        }
        looked += (looked.empty() ? "" : ", ") + folder;
    }
    const std::string missing =
        format("no %s or %s in %s", names[0].c_str(), names[1].c_str(), looked.c_str());
    if (setup_.standIn && !offline()) {
        report_.line(Status::Skip, "ta-file",
                     missing + ", as expected: the host stand-in serves the trusted application itself");
        return;
    }
    const std::vector<std::string> folders = split(setup_.taFolders, ':');
    report_.line(Status::Warn, "ta-file",
                 missing + ": it must be built into the secure OS, or opening it fails with "
                           "TEEC_ERROR_ITEM_NOT_FOUND",
                 format("install %s into %s/optee_armtz, unless the trusted application is built into the "
                        "secure OS",
                        names[0].c_str(), folders.empty() ? "/lib" : folders[0].c_str()));
}

// --- 5. and 6. the context and the session --------------------------------

namespace {

// The child of the live TEE checks, for the parent's signal handlers.
volatile pid_t g_teeChild = 0;
const int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};

// The doctor ended while its child waits in the kernel: the child goes
// first (only SIGKILL ends that wait), then the doctor as the signal says.
extern "C" void endTeeChild(int sig) {
    const pid_t child = g_teeChild;
    if (child > 0) {
        kill(child, SIGKILL);
    }
    signal(sig, SIG_DFL);
    raise(sig); // delivered once the handler returns
}

double monotonicSeconds() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

// The live checks that reach the TEE run in a child, which relays each
// line as it goes: an open without tee-supplicant waits in the kernel for
// good (no caught signal ends it), so the child gets a deadline and is
// killed when it passes; what it said before stays said. The child dies
// with the doctor (PR_SET_PDEATHSIG), and a doctor ended by SIGTERM, SIGHUP
// or SIGINT ends it first: no child is left waiting in the kernel.
void Doctor::checkTee() {
    if (offline()) {
        report_.line(Status::Skip, "context", "not opened offline (--root)");
        report_.line(Status::Skip, "session", "not opened offline (--root)");
        return;
    }
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        teeChecks(); // no child to be had: without a deadline
        return;
    }
    fflush(nullptr); // nothing buffered is written twice
    const pid_t parent = getpid();
    struct sigaction ending;
    memset(&ending, 0, sizeof ending);
    ending.sa_handler = endTeeChild;
    sigemptyset(&ending.sa_mask);
    for (const int sig : kEndSignals) {
        sigaddset(&ending.sa_mask, sig);
    }
    // Held from before the fork until the handlers know the child.
    sigset_t held;
    sigset_t before;
    sigemptyset(&held);
    for (const int sig : kEndSignals) {
        sigaddset(&held, sig);
    }
    sigprocmask(SIG_BLOCK, &held, &before);
    const pid_t pid = fork();
    if (pid < 0) {
        sigprocmask(SIG_SETMASK, &before, nullptr);
        close(pipeFds[0]);
        close(pipeFds[1]);
        teeChecks();
        return;
    }
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) {
            _exit(1); // the doctor is gone already
        }
        sigprocmask(SIG_SETMASK, &before, nullptr);
        close(pipeFds[0]);
        report_.relayTo(pipeFds[1]);
        if (setup_.teeChildStart != nullptr) {
            setup_.teeChildStart();
        }
        teeChecks();
        if (setup_.teeChildEnd != nullptr) {
            setup_.teeChildEnd();
        }
        _exit(0);
    }
    g_teeChild = pid;
    struct sigaction old[3];
    for (size_t i = 0; i < 3; ++i) {
        sigaction(kEndSignals[i], &ending, &old[i]);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    close(pipeFds[1]);
    bool timedOut = false;
    std::string begun;
    std::vector<std::string> done;
    relay(pipeFds[0], &timedOut, &begun, &done);
    close(pipeFds[0]);
    if (timedOut) {
        kill(pid, SIGKILL); // the only signal the kernel's wait gives way to
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    sigprocmask(SIG_BLOCK, &held, nullptr);
    for (size_t i = 0; i < 3; ++i) {
        sigaction(kEndSignals[i], &old[i], nullptr);
    }
    g_teeChild = 0;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // What the child never finished: the check it was in, or else the first
    // it never began.
    std::string check = begun;
    for (const char *c : {"context", "session", "unlock"}) {
        if (check.empty() && std::find(done.begin(), done.end(), c) == done.end() &&
            (std::string(c) != "unlock" || options_.unlock)) {
            check = c;
        }
    }
    if (!check.empty()) {
        reportBlocked(check, !begun.empty(), timedOut, status);
    }
}

// The child's records until it ends or the deadline passes. Each call gets
// the whole deadline, counted from the child's last word: how fast the
// child gets to a call does not matter.
void Doctor::relay(int fd, bool *timedOut, std::string *begun, std::vector<std::string> *done) {
    double deadline = monotonicSeconds() + options_.timeout;
    std::string pending;
    for (;;) {
        const double left = deadline - monotonicSeconds();
        if (left <= 0) {
            *timedOut = true;
            return;
        }
        struct pollfd p = {fd, POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(left * 1000) + 1);
        if (ready <= 0) {
            continue; // interrupted, or the deadline, looked at above
        }
        char buf[4096];
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return;
        }
        pending.append(buf, static_cast<size_t>(n));
        deadline = monotonicSeconds() + options_.timeout;
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
            std::string check;
            report_.replay(pending.substr(0, nl), begun, &check);
            if (!check.empty()) {
                done->push_back(check);
            }
            pending.erase(0, nl + 1);
        }
    }
}

// The check the child was in when it ended or was ended (begun), or the
// first it never made, and those after it.
void Doctor::reportBlocked(const std::string &check, bool begun, bool timedOut, int status) {
    Ended e{begun, timedOut, "", ""};
    if (timedOut) {
        e.within = format(begun ? "no answer within %g s" : "not made within %g s", options_.timeout);
    } else if (WIFSIGNALED(status)) {
        e.within =
            format("the TEE client crashed (signal %d, %s)", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else {
        e.within = format("the TEE client exited (%d)", WEXITSTATUS(status));
    }
    const char *call = check == "context" ? "TEEC_InitializeContext"
                                          : (check == "session" ? "TEEC_OpenSession" : "TEEC_InvokeCommand");
    e.inside = format(" inside %s", call);
    const char *before = "the context before it blocks";
    if (check == "context") {
        blockedContext(e);
        report_.line(Status::Skip, "session", std::string("not opened: ") + before);
    } else if (check == "session") {
        before = "the open before it blocks";
        blockedSession(e);
    } else if (check == "unlock") {
        blockedUnlock(e);
        return;
    }
    if (options_.unlock) {
        report_.line(Status::Skip, "unlock", std::string("not sent: ") + before);
    }
}

namespace {

const char kClientFault[] =
    "run the doctor again; if it repeats, the board's TEE client is faulty: look at its messages above and "
    "the kernel log (dmesg), and rebuild against the board's own tee_client_api.h and libteec";

} // namespace

std::string Doctor::notMade() const {
    return format("give --timeout more than %g seconds", options_.timeout);
}

void Doctor::blockedContext(const Ended &e) {
    std::string found = nameText(setup_.contextName) + ": " + e.within;
    std::string remedy = "look at the kernel log (dmesg) for the TEE driver's messages";
    if (!e.timedOut) {
        found += e.inside;
        remedy = kClientFault;
    } else if (e.begun) {
        found += ": the client or the TEE driver does not return";
    } else {
        remedy = notMade();
    }
    report_.line(Status::Fail, "context", found, remedy);
}

void Doctor::blockedSession(const Ended &e) {
    const std::string opened = uuidText(uuid_) + ", public login: ";
    if (!e.timedOut) {
        report_.line(Status::Fail, "session", opened + e.within + e.inside, kClientFault);
        return;
    }
    if (!e.begun) {
        report_.line(Status::Fail, "session", opened + e.within, notMade());
        return;
    }
    // Only the deadline means an open that waits in the kernel.
    if (supplicantPid_ != 0) {
        report_.line(
            Status::Fail, "session",
            opened + e.within +
                format(": the open blocks in the kernel: tee-supplicant (pid %ld) does not serve it; "
                       "restart it",
                       supplicantPid_),
            "restart tee-supplicant and look at its log");
        return;
    }
    report_.line(
        Status::Fail, "session",
        opened + e.within + ": the open blocks in the kernel: tee-supplicant is not running; start it",
        "start tee-supplicant (systemctl start tee-supplicant, or its init script) and run the doctor "
        "again");
}

void Doctor::blockedUnlock(const Ended &e) {
    std::string found = "command 254: " + e.within;
    std::string remedy = kClientFault;
    if (!e.timedOut) {
        found += e.inside;
    } else if (e.begun) {
        found += ": the trusted application or the secure OS does not return";
        remedy = "look at the secure console for the trusted application's messages";
    } else {
        remedy = notMade();
    }
    report_.line(Status::Fail, "unlock", found, remedy);
}

// The answer to the open, in the light of what the ta-file check found:
// OP-TEE answers OUT_OF_MEMORY for an empty image and SECURITY for a
// damaged one as for one signed with another key.
std::string Doctor::teeCause(TEEC_Result result, uint32_t origin) const {
    const std::string &file = ta_.file;
    const TaLook &look = ta_.look;
    if (result == TEEC_ERROR_OUT_OF_MEMORY && origin == TEEC_ORIGIN_TEE) {
        if (!file.empty() && look.shortOrEmpty) {
            return format("the secure OS could not load %s: it is %s (see ta-file), which it answers as out "
                          "of memory",
                          file.c_str(), look.fault.rfind("it is empty", 0) == 0 ? "empty" : "cut short");
        }
        return std::string(causeOf(Call::Open, result, origin)) +
               "; also a trusted application's file that is empty or cut short";
    }
    if (result == TEEC_ERROR_SECURITY) {
        if (file.empty()) {
            return "the trusted application's file failed the secure OS's checks: it is damaged (cut short "
                   "or "
                   "changed) or signed with another key than the secure OS's";
        }
        if (!look.fault.empty()) {
            return format("the secure OS refused %s, which is damaged (see ta-file)", file.c_str());
        }
        if (look.digest == TaDigest::Matches) {
            return format("%s is whole (its SHA-256 digest matches), so its signature failed: it is signed "
                          "with another key than the secure OS's",
                          file.c_str());
        }
        return format("%s failed the secure OS's checks: it is damaged or signed with another key than the "
                      "secure OS's (its digest is not checked here)",
                      file.c_str());
    }
    return causeOf(Call::Open, result, origin);
}

std::string Doctor::teeRemedy(TEEC_Result result, uint32_t origin) const {
    const std::string &file = ta_.file;
    const TaLook &look = ta_.look;
    const std::string uuid = uuidText(uuid_);
    if (result == TEEC_ERROR_OUT_OF_MEMORY && origin == TEEC_ORIGIN_TEE && !file.empty() &&
        look.shortOrEmpty) {
        return format("install the signed %s.ta as built for this secure OS in place of %s", uuid.c_str(),
                      file.c_str());
    }
    if (result == TEEC_ERROR_SECURITY) {
        if (!file.empty() && !look.fault.empty()) {
            return format("the file is damaged: reinstall the signed %s.ta as built for this secure OS",
                          uuid.c_str());
        }
        if (!file.empty() && look.digest == TaDigest::Matches) {
            return format(
                "sign %s.ta with this secure OS's key (the one its build verifies with), or install "
                "the one built for it",
                uuid.c_str());
        }
        return format("reinstall %s.ta as built and signed for this secure OS", uuid.c_str());
    }
    return remedyOf(Call::Open, result, origin, uuid_);
}

void Doctor::teeChecks() {
    // As the library asks: its name, and NULL once more when a client that
    // does not know the name answers ITEM_NOT_FOUND.
    const char *name = setup_.contextName;
    TEEC_Context context;
    memset(&context, 0, sizeof context);
    report_.begin("context");
    const TEEC_Result named = TEEC_InitializeContext(name, &context);
    TEEC_Result res = named;
    std::string found = format("%s: %s", nameText(name).c_str(), resultText(named).c_str());
    if (named == TEEC_ERROR_ITEM_NOT_FOUND && name != nullptr) {
        memset(&context, 0, sizeof context);
        res = TEEC_InitializeContext(nullptr, &context);
        if (res == TEEC_SUCCESS) {
            found += format(", as an upstream client answers a name it does not know; NULL: %s: the library "
                            "falls back to the default TEE",
                            resultText(res).c_str());
        } else {
            found += format("; NULL, the library's second try: %s", resultText(res).c_str());
        }
    }
    if (res != TEEC_SUCCESS) {
        // A node the driver made but this user may not open: the access
        // check's remedy, not the driver's.
        const bool access =
            !accessRemedy_.empty() && (res == TEEC_ERROR_ITEM_NOT_FOUND || res == TEEC_ERROR_ACCESS_DENIED);
        report_.line(Status::Fail, "context",
                     found + ": " +
                         (access ? std::string("the client node is there, but this user may not open it (see "
                                               "access)")
                                 : std::string(causeOf(Call::Init, res, kAnyOrigin))),
                     access ? accessRemedy_ : remedyOf(Call::Init, res, kAnyOrigin, uuid_),
                     Answer{true, res, false, 0});
        report_.line(Status::Skip, "session", "no context to open it in");
        if (options_.unlock) {
            report_.line(Status::Skip, "unlock", "no session to send it on");
        }
        return;
    }
    report_.line(Status::Ok, "context", found, "", Answer{true, res, false, 0});

    if (!haveUuid_) {
        report_.line(Status::Skip, "session", "the library opens no session: its UUID file is rejected");
        if (options_.unlock) {
            report_.line(Status::Skip, "unlock", "no session to send it on");
        }
        TEEC_FinalizeContext(&context);
        return;
    }
    TEEC_Session session;
    memset(&session, 0, sizeof session);
    uint32_t origin = 0;
    report_.begin("session");
    res = TEEC_OpenSession(&context, &session, &uuid_, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin);
    const std::string opened = uuidText(uuid_) + ", public login: ";
    if (res != TEEC_SUCCESS) {
        report_.line(Status::Fail, "session",
                     opened + resultText(res) + " from " + originText(origin) + ": " + teeCause(res, origin),
                     teeRemedy(res, origin), Answer{true, res, true, origin});
        if (options_.unlock) {
            report_.line(Status::Skip, "unlock", "no session to send it on");
        }
        TEEC_FinalizeContext(&context);
        return;
    }
    report_.line(Status::Ok, "session", opened + resultText(res), "", Answer{true, res, true, origin});
    if (options_.unlock) {
        // As the library sends it: the whole operation zeroed, no parameters.
        TEEC_Operation op;
        memset(&op, 0, sizeof op);
        op.paramTypes = TA_UNLOCK_AV_BUFFER_PARAM_TYPES;
        origin = 0;
        report_.begin("unlock");
        res = TEEC_InvokeCommand(&session, TA_CMD_UNLOCK_AV_BUFFER, &op, &origin);
        if (res == TEEC_SUCCESS) {
            report_.line(Status::Ok, "unlock", "command 254: " + resultText(res), "",
                         Answer{true, res, true, origin});
        } else {
            report_.line(Status::Fail, "unlock",
                         "command 254: " + resultText(res) + " from " + originText(origin) + ": " +
                             causeOf(Call::Invoke, res, origin),
                         remedyOf(Call::Invoke, res, origin, uuid_), Answer{true, res, true, origin});
        }
    }
    TEEC_CloseSession(&session);
    TEEC_FinalizeContext(&context);
}

// --- 7. the debug level file ----------------------------------------------

// --user in the tree's accounts; false when it is not there.
bool Doctor::resolveTreeUser(Who *who) const {
    Accounts accounts;
    std::string fault;
    return openAccounts(&accounts, &fault) && namedUser(accounts, who);
}

namespace {

// 0 when bits (R_OK, W_OK, X_OK) are granted at path, else the error: for
// the tree's user by the modes, else for this process.
int accessFor(const std::string &path, int bits, const Who *tree) {
    if (tree == nullptr) {
        return faccessat(AT_FDCWD, path.c_str(), bits, AT_EACCESS) == 0 ? 0 : errno;
    }
    struct stat seen;
    if (stat(path.c_str(), &seen) != 0) {
        return errno;
    }
    return modeAllows(seen, *tree, static_cast<unsigned>(bits)) ? 0 : EACCES;
}

} // namespace

// What the library would make of the profile file at its first profiled
// request, found without opening, creating or emptying anything.
std::string Doctor::profileState(Status *status, std::string *remedy) const {
    const char *file = setup_.profileFile;
    const char *unprofiled = ": requests go on unprofiled";
    *status = Status::Warn;
    const std::string orLevel1 = ", or set debug_log_level=1 for reports on standard error";
    *remedy = format("give the media process's user a folder it may write for %s", file) + orLevel1;
    const Place where = place(file, false);
    if (where.err == ENOENT) {
        return format("%s, which is absent and cannot be created (its folder: %s)%s", file, strerror(ENOENT),
                      unprofiled);
    }
    if (where.err != 0) {
        *remedy = format("make the folder of %s one that resolves", file) + orLevel1;
        return format("%s, which cannot be looked at (%s)%s", file, strerror(where.err), unprofiled);
    }
    const std::string &path = where.path;
    // Under --root --user, the tree's user decides, by the modes.
    Who treeUser;
    const bool asTree = offline() && options_.user != nullptr && resolveTreeUser(&treeUser);
    const Who *tree = asTree ? &treeUser : nullptr;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            *remedy = format("make %s a path that resolves", file) + orLevel1;
            return format("%s, which cannot be looked at (%s)%s", file, strerror(errno), unprofiled);
        }
        std::string folder = path.substr(0, path.rfind('/'));
        if (folder.empty()) {
            folder = "/";
        }
        const int denied = accessFor(folder, W_OK | X_OK, tree);
        if (denied != 0) {
            return format("%s, which is absent and cannot be created (its folder: %s)%s", file,
                          strerror(denied), unprofiled);
        }
        *status = Status::Ok;
        return format("%s, which is absent and would be created (mode %04o less the umask)", file,
                      static_cast<unsigned>(varnok::kProfileMode));
    }
    *remedy = format("remove %s: the library creates its own file there", file);
    if (S_ISLNK(st.st_mode)) {
        return format("%s, which would be refused: a symbolic link (the library does not follow one there)%s",
                      file, unprofiled);
    }
    const uid_t me = asTree ? treeUser.uid : geteuid();
    const std::string runs =
        asTree ? "the user " + treeUser.name + " runs" : std::string("this process runs");
    const varnok::ProfileRefusal refusal = varnok::checkProfileFile(st, me);
    if (refusal == varnok::ProfileRefusal::NotOwned) {
        return format("%s, which would be refused: it %s (uid %u; %s as uid %u)%s", file,
                      varnok::profileRefusalText(refusal), static_cast<unsigned>(st.st_uid), runs.c_str(),
                      static_cast<unsigned>(me), unprofiled);
    }
    if (refusal != varnok::ProfileRefusal::None) {
        return format("%s, which would be refused: it %s%s%s", file,
                      refusal == varnok::ProfileRefusal::NotRegular ? "is " : "",
                      varnok::profileRefusalText(refusal), unprofiled);
    }
    const int denied = accessFor(path, R_OK | W_OK, tree);
    if (denied != 0) {
        *remedy = format("give %s read and write access for its owner, or remove it", file);
        return format("%s, which cannot be opened for reading and writing (%s)%s", file, strerror(denied),
                      unprofiled);
    }
    *status = Status::Ok;
    return format(
        "%s, which would be accepted (a regular file of %s with one link) and emptied at the first profiled "
        "request",
        file, asTree ? ("the user " + treeUser.name + "'s").c_str() : "this user's");
}

void Doctor::checkLevelFile() {
    const char *file = setup_.levelFile;
    const char *none = "level 0, nothing announced, no reports";
    char line[varnok::kLineSize];
    const Line got = readLine(file, line);
    const varnok::FirstLine read = got.read;
    const std::string &fault = got.fault;
    if (read == varnok::FirstLine::Missing) {
        if (fault.empty()) {
            report_.line(Status::Ok, "level-file", format("%s missing: %s", file, none));
        } else {
            report_.line(Status::Warn, "level-file",
                         format("%s cannot be opened (%s): taken as missing: %s", file, fault.c_str(), none),
                         format("let the media process's user read %s, or remove it for level 0", file));
        }
        return;
    }
    if (read == varnok::FirstLine::NotRegular) {
        report_.line(
            Status::Warn, "level-file",
            format("%s is not a regular file: the library takes it as a file that cannot be opened: %s", file,
                   none),
            format("replace %s with a regular file whose first line is debug_log_level=N, or remove it",
                   file));
        return;
    }
    const std::string first = format("%s first line %s", file, lineText(line).c_str());
    if (!varnok::hasLevelKey(line)) {
        report_.line(Status::Warn, "level-file",
                     format("%s does not start with debug_log_level: %s", first.c_str(), none),
                     "start the first line with debug_log_level= and the level (0, 1 or 2)");
        return;
    }
    const int32_t level = varnok::parseLevel(line);
    const std::string announced = format(
        "%s: level %d, announced and sent to the trusted application (command 265)", first.c_str(), level);
    // A build with 32-bit time_t reads the clock as 0 past January 2038:
    // every request then counts as 1 ms, no peak is seen, nothing reported.
    const bool time32 = setup_.timeBits == 32 && level != 0;
    const std::string clock =
        time32 ? "; this build has 32-bit time_t: once the clock passes January 2038 every "
                 "request counts as 1 ms and no report is made"
               : "";
    const std::string time64 = "build the library and the tools with 64-bit time_t (-D_TIME_BITS=64 "
                               "-D_FILE_OFFSET_BITS=64)";
    Status status = time32 ? Status::Warn : Status::Ok;
    std::string remedy = time32 ? time64 : "";
    std::string said;
    switch (level) {
    case 0:
        said = announced + "; no reports";
        break;
    case 1:
        said = announced + "; reports go to standard error";
        break;
    case 2: {
        Status profile = Status::Ok;
        std::string fix;
        said = announced + "; reports go to " + profileState(&profile, &fix);
        if (profile != Status::Ok) {
            status = profile;
            remedy = fix + (time32 ? "; and " + time64 : "");
        }
        break;
    }
    default:
        said = announced + format(", but not supported: each profiled request prints \"we don't support "
                                  "this log level %d\" and reports go to standard error",
                                  level);
        status = Status::Warn;
        remedy = "set debug_log_level to 0, 1 or 2" + (time32 ? "; and " + time64 : "");
        break;
    }
    report_.line(status, "level-file", said + clock, status == Status::Ok ? "" : remedy);
}

void Doctor::run() {
    // The order carries data as well as the report's layout: checkSupplicant stores the pid that
    // checkTee uses to explain a blocked open, and checkUuidFile stores the UUID that checkTaFile
    // looks for and checkTee opens.
    checkDriver();
    checkAccess();
    checkSupplicant();
    checkUuidFile();
    checkTaFile();
    checkTee();
    checkLevelFile();
}

} // namespace doctor
