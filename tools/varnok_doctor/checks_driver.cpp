// SPDX-License-Identifier: BSD-2-Clause
// The checks of the TEE driver and of the client node's access.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "doctor_internal.h"
#include "varnok_files.h"

#if VARNOK_DOCTOR_STAND_IN
#include "tee_sim.h"
#endif

namespace doctor {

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
    // The order is a contract with checkDriver: index 0 is tee0, index 1 is teepriv0, and
    // everything from index 2 on counts as a first-generation name. New names belong at the end.
    std::vector<NodeSeen> nodes = {{"tee0", Node::Absent, 0}, {"teepriv0", Node::Absent, 0}};
    // A first-generation client opens /dev/<the name it is given>.
    nodes.push_back({"opteearmtz00", Node::Absent, 0});
    // The configured name joins the list when it differs from the default, so no node is looked at
    // twice, and when it has no slash, because it is appended to the device folder as a single
    // path component. With no name set the list has three entries.
    if (setup_.contextName != nullptr && strcmp(setup_.contextName, "opteearmtz00") != 0 &&
        strchr(setup_.contextName, '/') == nullptr) {
        nodes.push_back({setup_.contextName, Node::Absent, 0});
    }
    for (NodeSeen &c : nodes) {
        const std::string path = dev + "/" + c.name;
        *tried += (tried->empty() ? "" : ", ") + path;
        struct stat st;
        c.err = statOf(path.c_str(), &st);
        // ENOENT needs no branch of its own: the entry keeps the Absent it was built with. Any
        // other error becomes Unknown, and c.err keeps the number for the message in checkDriver.
        if (c.err == 0) {
            // An unpacked image rarely holds real device nodes: anything by
            // the name counts there.
            c.node = S_ISCHR(st.st_mode) || offline() ? Node::Device : Node::Other;
        } else if (c.err != ENOENT) {
            c.node = Node::Unknown;
        }
    }
    return nodes;
}

// Turns the nodes found into one "driver" line. An entry that is Unknown or Other ends the check
// at once; otherwise the upstream pair sets the status first, then a first-generation node may add
// to the text and soften a failure.
void Doctor::checkDriver() {
    const std::string dev = setup_.devFolder;
    std::string tried;
    const std::vector<NodeSeen> nodes = lookAtNodes(&tried);
    // The first bad entry in list order is the one reported, so trouble with tee0 comes before
    // trouble with teepriv0 or a first-generation name.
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
    // The last match wins: when both the default first-generation name and the configured one are
    // device nodes, the configured one, which stands later in the list, is named.
    for (size_t i = 2; i < nodes.size(); ++i) {
        if (nodes[i].node == Node::Device) {
            firstGen = nodes[i].name;
        }
    }
    const std::string standIn = standInText();
    std::string found;
    std::string remedy;
    Status status = Status::Ok;
    // With neither upstream node, none of these branches runs: found stays empty and the status
    // stays Ok, which leaves the verdict to the first-generation name or to reportNoNode.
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
        // The remedy depends on where the doctor looks: modprobe can help a running kernel, while
        // an image has to be rebuilt with the driver.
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
    // A first-generation node alone gives Ok. Beside the upstream pair or a lone tee0 it only adds
    // its text after "; ", and the status and remedy chosen above stay.
    if (!firstGen.empty()) {
        found +=
            (found.empty() ? "" : "; ") +
            format("%s/%s: the first-generation driver; a first-generation client opens it by the name %s",
                   dev.c_str(), firstGen.c_str(), firstGen.c_str());
        // Fail can come only from teepriv0 without tee0. A first-generation client does have a
        // node to open here, so this drops to a warning, with a remedy meant for upstream clients
        // alone.
        if (status == Status::Fail) {
            status = Status::Warn;
            remedy =
                "if the client is an upstream one (2.0 and later), load the upstream driver, which makes "
                "the client's node";
        }
    }
    // Bad entries have already returned, so an empty text means that every name in the list is
    // absent.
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
    // The name is kept as the file spells it, not passed through outside(), because groupsOf
    // compares it with the raw member lists of the group file.
    std::string name;
    uid_t uid;
    gid_t gid;
};

// Writes the mode much as ls does, for the report: a character device with mode 0660 gives
// "crw-rw----". Types other than character device and folder show as "-", and the set-id and
// sticky bits are not shown.
static std::string modeText(const struct stat &st) {
    std::string m = S_ISCHR(st.st_mode) ? "c" : (S_ISDIR(st.st_mode) ? "d" : "-");
    const char rwx[] = "rwx";
    for (int bit = 8; bit >= 0; --bit) {
        // Bits run from 8 (owner read) down to 0 (others execute), and (8 - bit) % 3 picks the
        // letter: bit 7 gives index 1, "w", and bit 5 gives index 0, "r" of the group.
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
    // Signs and blanks are refused here, as strtoull would accept them. At most 10 digits means at
    // most 9999999999, which fits in 64 bits, so the conversion cannot overflow and needs no errno
    // check.
    if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) {
        return false;
    }
    const unsigned long long v = strtoull(text.c_str(), nullptr, 10);
    // 4294967294 is the largest id taken; 4294967295 is (id_t)-1, which system calls such as chown
    // read as "leave unchanged". *id is not written on a refusal.
    if (v >= 0xffffffffull) {
        return false;
    }
    *id = static_cast<uint32_t>(v);
    return true;
}

// Splits at each colon and keeps empty fields, so that positions stay fixed: "media:x:120:" gives
// four fields, the last one empty. The result has at least one field, even for an empty line.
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
        // An empty path stands for a file that is not there: no fault, and each() then calls
        // nothing.
        if (path.empty()) {
            return fault_;
        }
        varnok::FirstLine why = varnok::FirstLine::Read;
        const int fd = varnok::openRegularFile(path.c_str(), &why);
        if (fd < 0) {
            struct stat st;
            // The second stat only finds the type to name in the message. It runs only for
            // NotRegular, so in the last branch errno is still what the failed open left.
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
        // Exactly 64 MiB is still accepted. A failing fstat is not a fault here, since each()
        // counts the bytes again as it reads.
        if (fstat(fd, &st) == 0 && st.st_size > kMaxAccountsSize) {
            fault_ =
                format("is larger than %lld MiB (%lld bytes): not read",
                       static_cast<long long>(kMaxAccountsSize >> 20), static_cast<long long>(st.st_size));
        }
        // The descriptor is not kept: each() opens the file afresh on every call, so lookups share
        // no read position and may be nested or repeated.
        close(fd);
        return fault_;
    }

    // Calls f with each well-formed record (at least min fields, its id in
    // field 2 a number) until f returns true; skips empty lines and
    // comments, as the C library does.
    template <class F> void each(size_t min, F f) const {
        // After a fault, or with an empty path, f is never called, so every lookup ends as "not
        // found". min must be 3 or more, because the id is read from fields[2] once the count has
        // been checked.
        if (path_.empty() || !fault_.empty()) {
            return;
        }
        varnok::FirstLine why = varnok::FirstLine::Read;
        const int fd = varnok::openRegularFile(path_.c_str(), &why);
        if (fd < 0) {
            return;
        }
        // On success the stream owns fd and fclose closes it; on failure the descriptor is still
        // ours and must be closed by hand.
        FILE *file = fdopen(fd, "re");
        if (file == nullptr) {
            close(fd);
            return;
        }
        char *buf = nullptr;
        size_t cap = 0;
        off_t total = 0;
        // getline grows and reuses one buffer, which is why it is freed once, after the loop. As n
        // is above 0 here, line is not empty and back() is valid.
        for (ssize_t n; (n = getline(&buf, &cap, file)) > 0;) {
            total += n;
            if (total > kMaxAccountsSize) {
                break; // it grew after it was looked at
            }
            std::string line(buf, static_cast<size_t>(n));
            // The last line of a file may lack its newline, so it is removed only when present.
            if (line.back() == '\n') {
                line.pop_back();
            }
            const size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos || line[start] == '#') {
                continue;
            }
            const std::vector<std::string> fields = fieldsOf(line);
            uint32_t id = 0;
            // The order matters: the field count is tested before fields[2] is touched. A
            // malformed record is passed over and does not end the walk.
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
        // A passwd record has seven fields: name, password, uid, gid, comment, home and shell, so
        // f[3] is the primary group. A record with the right name but an unusable gid is skipped
        // and the search goes on; *found is written only on success.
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
        // Starts as the number, so a missing file, a faulty one or an unknown uid all give "1000"
        // for uid 1000. The first record with the uid wins.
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
        // Three fields are enough here, where the name and gid are all that is needed; groupsOf
        // asks for the fourth, the member list, itself.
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
        // For a user media with primary group 1000, the lines "teeclnt:x:120:media" and
        // "video:x:44:cam,media" give {1000, 120, 44}. The primary group comes from passwd, and
        // appears twice if its own line lists the user too.
        std::vector<gid_t> member = {a.gid};
        group.each(3, [&](const std::vector<std::string> &f, uint32_t id) {
            if (f.size() >= 4) {
                const std::vector<std::string> members = split(f[3], ',');
                // Whole names are compared, so a member "media2" does not count for "media".
                if (std::find(members.begin(), members.end(), a.name) != members.end()) {
                    member.push_back(id);
                }
            }
            // Returning false keeps each() going to the end of the file, since a user may be
            // listed in several groups.
            return false;
        });
        return member;
    }
};

namespace {

// This process's own credentials, as its opens would use them.
Who thisUser(const Accounts &accounts) {
    // The effective ids are used, because the kernel checks those when a file is opened. The name
    // and text stay empty until the lookups below.
    Who w{"", "", geteuid(), {getegid()}};
    gid_t more[256];
    // getgroups returns -1 on failure; the loop then adds nothing and the effective group alone
    // remains.
    const int n = getgroups(256, more);
    for (int i = 0; i < n; ++i) {
        w.groups.push_back(more[i]);
    }
    w.name = accounts.userName(w.uid);
    const std::string number = format("%u", static_cast<unsigned>(w.uid));
    // userName gives back the number when it knows no name, and this comparison keeps the text
    // from reading "this user, 1000 (uid 1000)".
    w.text = w.name == number ? "this user (uid " + number + ")"
                              : "this user, " + w.name + " (uid " + number + ")";
    return w;
}

// Whether the mode lets who read and write, and by which of its classes.
bool mayReadWrite(const struct stat &st, const Who &who, const Accounts &accounts, std::string *through) {
    // The first class that fits decides and there is no falling through, as in the kernel: an
    // owner facing mode 0460 is refused even when its group has read and write. Both bits are
    // required, so 0440 is a refusal too. *through is set in either case.
    if (who.uid == 0) {
        *through = "as root";
        return true;
    }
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

// the tree's folder under --root, where the remedy must act on the image
// (its etc/group, its udev rules, the recipe that makes the node), never on
// the machine the doctor runs on; "" live.
std::string grant(const std::string &node, const struct stat &st, const Who &who, const Accounts &accounts,
                  const std::string &tree, std::string *found) {
    // Meant for use after mayReadWrite has refused, and it tests owner and group in the same
    // order, so the remedy concerns the class that caused the refusal. Except for the owner, the
    // reason is also appended to *found.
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
    // The user is outside the node's group and that group has both bits, so membership is enough:
    // for a node shown as "crw-rw---- root:teeclnt", the remedy adds the user to teeclnt and
    // leaves the mode alone.
    if ((st.st_mode & 0060) == 0060) {
        *found += format("; the group %s would grant it", group.c_str());
        if (image) {
            return format("add %s to the members of the group %s in the tree's %s/etc/group (the line "
                          "%s:x:%u:...), or in the recipe that makes the image's accounts",
                          who.name.c_str(), group.c_str(), tree.c_str(), group.c_str(),
                          static_cast<unsigned>(st.st_gid));
        }
        // A running process keeps the groups it was started with, hence the restart after usermod.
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
    // The order is the preference: tee0, then the default first-generation name, then the
    // configured one.
    std::vector<std::string> names = {"tee0", "opteearmtz00"};
    if (setup_.contextName != nullptr && strchr(setup_.contextName, '/') == nullptr &&
        strcmp(setup_.contextName, "opteearmtz00") != 0) {
        names.push_back(setup_.contextName);
    }
    for (const std::string &n : names) {
        std::string path = dev;
        path += "/";
        path += n;
        // The first name that can be looked at wins, whatever its type, and *st describes it; the
        // caller has to test the type. A name that fails with any error is treated like an absent
        // one, and *st means nothing when "" is returned.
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
        // A path that did not resolve is opened as "", which leaves the AccountFile empty and
        // without a fault; where.err is judged separately below.
        const std::string why = f.open(where.err == 0 ? where.path : "");
        if (!why.empty()) {
            *fault = file;
            *fault += " ";
            *fault += why;
            return false;
        }
        // A missing passwd or group is accepted, and ids then show as numbers. A fault ends the
        // loop, so after one in passwd the group file stays unopened and its lookups find nothing.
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
    // options_.user must not be null here, as it is turned into a std::string; both callers see to
    // that before they come this way.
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
    // Picks the node, then the accounts, then the user, and compares that user with the node's
    // mode. Each step that cannot go on reports its own "access" line and returns, so one run
    // gives one line.
    struct stat st;
    const std::string node = clientNode(&st);
    if (node.empty()) {
        report_.line(Status::Skip, "access",
                     setup_.standIn && !offline()
                         ? "no client node to check, as expected: the host stand-in needs none"
                         : "no client node to check (see driver)");
        return;
    }
    // Offline the type is not tested, in line with lookAtNodes, which counts anything by the name
    // in an unpacked image.
    if (!offline() && !S_ISCHR(st.st_mode)) {
        report_.line(Status::Skip, "access", format("%s is no device node (see driver)", node.c_str()));
        return;
    }
    // The ids of the process running the doctor mean nothing inside an image, so offline a user
    // has to be named.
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
    // openAccounts runs in every case, as it fills accounts. Its failure stops the check only
    // where the files decide the answer; live and without --user the credentials come from the
    // process, and the files merely supply names.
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
    // Reads, for example, "/dev/tee0 (crw-rw---- root:teeclnt)".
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
    // grant also appends the reason to found, so it has to run before the line is reported. The
    // empty tree passed in a live run selects the remedies for the running machine.
    const std::string remedy = grant(node, st, who, accounts, offline() ? options_.root : "", &found);
    // Set only when the user is refused; the skips, the pass and the earlier failures in this
    // check leave it untouched.
    accessRemedy_ = remedy;
    report_.line(Status::Fail, "access", found + acls, remedy);
}

// --user in the tree's accounts; false when it is not there.
bool Doctor::resolveTreeUser(Who *who) const {
    Accounts accounts;
    std::string fault;
    // The accounts must be opened before the user is looked up. The fault text is dropped, so an
    // unreadable file and an unknown user look the same to the caller.
    return openAccounts(&accounts, &fault) && namedUser(accounts, who);
}

} // namespace doctor
