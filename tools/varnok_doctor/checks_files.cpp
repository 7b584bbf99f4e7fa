// SPDX-License-Identifier: BSD-2-Clause
// The checks of the files the library reads: the UUID file, the trusted
// application's file and the debug level file.

#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "doctor_internal.h"
#include "varnok_files.h"
#include "varnok_ta.h"

#if VARNOK_DOCTOR_SHA256
#include <nettle/sha2.h>
#endif

namespace doctor {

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

// --- 7. the debug level file ----------------------------------------------

namespace {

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

} // namespace doctor
