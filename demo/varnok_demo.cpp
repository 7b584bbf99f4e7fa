// SPDX-License-Identifier: BSD-2-Clause
// Plays a synthetic secure stream through libvarnok against the simulated
// SVP trusted application: stream information, one decrypt request per
// buffer, unlock. The library's own console messages appear as they come,
// exactly as the library prints them; a summary follows.
//
// It uses a copy of the library whose files lie in a folder of its own
// (Customer/OPTEE_UUID, Customer/varnok.ini, tmp/decrypt_profile.txt under
// --dir), so a debug level can be set without root and without touching
// /Customer or /tmp.
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "halvex_sim.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"
#include "varnok.h"
#include "varnok_files.h"

#ifndef VARNOK_DEMO_DIR
#error "the build names the demo's default folder in VARNOK_DEMO_DIR"
#endif
#ifndef VARNOK_PROFILE_TOOL
#error "the build names varnok-profile's executable in VARNOK_PROFILE_TOOL"
#endif

namespace {

// Defaults hold unless the command line names the option. The numbers are unsigned long because
// parseUnsigned writes them directly; play narrows them to 32 bits only after parseValue has
// applied its limits.
struct Options {
    unsigned long buffers = 32;
    unsigned long size = 16ul * 1024;
    unsigned long latency_us = 50;
    double fail_rate = 0.0;
    double peak_rate = 0.0;
    unsigned long peak_ms = 40;
    unsigned long seed = 1;
    // Tells a missing --level from --level 0: the first leaves no level file, the second writes
    // one holding 0.
    bool has_level = false;
    long level = 0;
    std::string dir = VARNOK_DEMO_DIR;
    // Points to a string literal, so nothing frees it; --size is the option that sets it.
    const char *bounds = nullptr; // said after "bad option" when a number is out of them
};

// Room for the two 32-bit words at the head of a buffer: mapStream writes the second one at bytes
// 4 to 7 whatever the size.
constexpr unsigned long kLeastSize = 8;
constexpr unsigned long kMostSize = 64ul << 20;

// The stream is the caller's choice: standard output when help was asked for, standard error after
// a bad option.
void usage(FILE *out) {
    fputs("usage: varnok_demo [--buffers N] [--size BYTES] [--latency-us US] [--zero-latency]\n"
          "                   [--peak-rate P] [--peak-ms MS] [--fail-rate P] [--seed S]\n"
          "                   [--level N] [--dir DIR]\n"
          "  --buffers N      protected buffers to send (default 32)\n"
          "  --size BYTES     data length of each buffer, at least 8 (default 16384)\n"
          "  --latency-us US  time the trusted application waits per buffer, after reading it\n"
          "                   (default 50; waited precisely, and measured)\n"
          "  --zero-latency   same as --latency-us 0: the library's own ceiling\n"
          "  --peak-rate P    share of buffers on which the trusted application waits --peak-ms\n"
          "                   instead, 0 to 1 (default 0)\n"
          "  --peak-ms MS     that wait in milliseconds (default 40: over the library's 30 ms)\n"
          "  --fail-rate P    share of decrypt commands the secure world fails, 0 to 1 (default 0)\n"
          "  --seed S         seed of the failure and peak draws (default 1)\n"
          "  --level N        debug level written to the level file: 1 profile reports on standard\n"
          "                   error, 2 in DIR/tmp/decrypt_profile.txt (default: no level file)\n"
          "  --dir DIR        the library's folder (default " VARNOK_DEMO_DIR ")\n"
          "The library writes a profile report only once it has seen a request of at most 30 ms\n"
          "and one over 30 ms: at --level 1 or 2 give --peak-rate too.\n"
          "Exit status: 0 when every request that was not failed on purpose succeeded (failures\n"
          "injected with --fail-rate are intended, so the exit status stays 0), 1 otherwise, 2 a bad\n"
          "command line.\n",
          out);
}

// Decimal only, with *out left alone on failure. errno is cleared first because strtoul reports
// overflow through it and does not reset it. A leading minus needs its own test: strtoul accepts
// one and wraps the value around instead of failing.
bool parseUnsigned(const char *text, unsigned long max, unsigned long *out) {
    char *end = nullptr;
    errno = 0;
    const unsigned long v = strtoul(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || v > max) {
        return false;
    }
    *out = v;
    return true;
}

// Stores the number before judging it, so a caller must drop *out when the answer is false. "nan"
// parses but fails both comparisons and is refused; "1e-2" is accepted as 0.01.
bool parseShare(const char *text, double *out) {
    char *end = nullptr;
    *out = strtod(text, &end);
    return end != text && *end == '\0' && *out >= 0.0 && *out <= 1.0;
}

// Negative levels are accepted here, unlike in parseUnsigned. Reading into a long long keeps the
// 32-bit range test meaningful where long itself has 32 bits.
bool parseLevel(const char *text, long *out) {
    char *end = nullptr;
    errno = 0;
    const long long v = strtoll(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || v < INT32_MIN || v > INT32_MAX) {
        return false;
    }
    *out = static_cast<long>(v);
    return true;
}

// An option that takes a value; false when it is unknown or the value bad.
bool parseValue(const char *a, const char *v, Options *o) {
    // Cleared on entry, so that the text left by an earlier --size does not follow a later
    // option's bad value.
    o->bounds = nullptr;
    if (strcmp(a, "--buffers") == 0) {
        return parseUnsigned(v, 100000000ul, &o->buffers);
    }
    if (strcmp(a, "--size") == 0) {
        // 67108864 is kMostSize (64 << 20) and 8 is kLeastSize, written out by hand: change the
        // text together with the constants.
        o->bounds = ": at least 8 and at most 67108864 bytes";
        // A size below the minimum is already stored when this returns false; that has no effect,
        // since parse then gives up and main exits with 2.
        return parseUnsigned(v, kMostSize, &o->size) && o->size >= kLeastSize;
    }
    if (strcmp(a, "--latency-us") == 0) {
        return parseUnsigned(v, 1000000ul, &o->latency_us);
    }
    if (strcmp(a, "--peak-ms") == 0) {
        return parseUnsigned(v, 10000ul, &o->peak_ms);
    }
    if (strcmp(a, "--seed") == 0) {
        return parseUnsigned(v, 0xFFFFFFFFul, &o->seed);
    }
    if (strcmp(a, "--fail-rate") == 0) {
        return parseShare(v, &o->fail_rate);
    }
    if (strcmp(a, "--peak-rate") == 0) {
        return parseShare(v, &o->peak_rate);
    }
    if (strcmp(a, "--level") == 0) {
        o->has_level = true;
        return parseLevel(v, &o->level);
    }
    if (strcmp(a, "--dir") == 0) {
        o->dir = v;
        // An empty name is refused here, before prepareDir would try to create it and enter it.
        return *v != '\0';
    }
    return false;
}

// Options apply from left to right and the last one wins: "--latency-us 80 --zero-latency" ends at
// 0, the reverse order at 80. False means the message and the usage text have been printed
// already.
bool parse(int argc, char **argv, Options *o) {
    for (int i = 1; i < argc; ++i) {
        const char *a = argv[i];
        // Null when the option is the last argument; an option that needs a value is then refused
        // below without calling parseValue.
        const char *v = i + 1 < argc ? argv[i + 1] : nullptr;
        if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
            usage(stdout);
            exit(0);
        }
        if (strcmp(a, "--zero-latency") == 0) {
            o->latency_us = 0;
            continue;
        }
        if (v == nullptr || !parseValue(a, v, o)) {
            fprintf(stderr, "varnok_demo: bad option %s%s%s%s\n", a, v != nullptr ? " " : "",
                    v != nullptr ? v : "", o->bounds != nullptr ? o->bounds : "");
            usage(stderr);
            return false;
        }
        // Steps over the value just used; the loop's own increment steps over the option.
        ++i;
    }
    return true;
}

// The monotonic clock has no meaningful zero, so only differences between two readings count;
// setting the system's wall clock during a run does not disturb them.
double nowSeconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// EEXIST is also the answer when the name belongs to a plain file; prepareDir notices that case
// because its chdir then fails. Missing parent folders are not created.
bool makeDir(const std::string &path) { return mkdir(path.c_str(), 0755) == 0 || errno == EEXIST; }

// A folder of the library's inside the demo's folder, made if need be; its
// descriptor, or -1 with the reason. A link planted there is not followed,
// and a folder of another user's is refused: the demo may run as root.
int ownFolder(const char *name, std::string *why) {
    // The name is relative, so prepareDir must have entered the demo's folder first.
    if (mkdir(name, 0755) != 0 && errno != EEXIST) {
        *why = strerror(errno);
        return -1;
    }
    const int fd = open(name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // With O_DIRECTORY and O_NOFOLLOW together a symbolic link can be reported as either ELOOP or
    // ENOTDIR, so both get the same text.
    if (fd < 0) {
        *why = errno == ELOOP || errno == ENOTDIR ? "not a folder (a symbolic link is not followed)"
                                                  : strerror(errno);
        return -1;
    }
    // The owner is read from the open descriptor, not from the name: the folder checked is then
    // the very one the caller goes on to use, even if the name is replaced in between. On success
    // the caller must close the descriptor.
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_uid != geteuid()) {
        *why = "belongs to another user";
        close(fd);
        return -1;
    }
    return fd;
}

// A file in one of those folders, under the rules of the library's profile
// file: made new, or a regular file of this user's with one link, and never
// reached through a link. Emptied only once that is known.
bool writeText(int dir, const char *name, const std::string &text, std::string *why) {
    // There is no O_TRUNC, because an existing file must pass the check below before its content
    // is lost. O_NONBLOCK keeps the open from waiting for a reader if the name is a FIFO, and
    // O_NOCTTY keeps a terminal from becoming the controlling one.
    const int fd = openat(dir, name, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                          varnok::kProfileMode);
    if (fd < 0) {
        *why = errno == ELOOP ? "a symbolic link, not followed" : strerror(errno);
        return false;
    }
    struct stat st;
    // A file whose status cannot be read is handled as not regular, and so refused.
    const varnok::ProfileRefusal refusal =
        fstat(fd, &st) == 0 ? varnok::checkProfileFile(st, geteuid()) : varnok::ProfileRefusal::NotRegular;
    if (refusal != varnok::ProfileRefusal::None) {
        *why = varnok::profileRefusalText(refusal);
        close(fd);
        return false;
    }
    // write may take fewer bytes than offered, so the loop goes on from where the last call
    // stopped; an error or a count of 0 ends it.
    bool ok = ftruncate(fd, 0) == 0;
    size_t at = 0;
    while (ok && at < text.size()) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        ok = n > 0;
        at += ok ? static_cast<size_t>(n) : 0;
    }
    if (!ok) {
        *why = strerror(errno);
    }
    // close comes first in the expression so that the descriptor is released after a failed write
    // too; its own failure also makes the result false.
    return close(fd) == 0 && ok;
}

// The library's folder as a device has it: the UUID file naming the
// default trusted application, the level file only with --level, and no
// profile file left from an earlier run. The folder must be the caller's
// own: in another user's, that user could plant links for a demo run as
// root to follow.
bool prepareDir(const Options &o, std::string *absolute) {
    // A link at the name itself is followed only when it is the caller's
    // own (as the kernel's protected_symlinks has it in sticky folders).
    struct stat link;
    // lstat looks at the link itself, where stat would look at its target. If it fails, for
    // instance because nothing has that name yet, the folder is left to makeDir.
    if (lstat(o.dir.c_str(), &link) == 0 && S_ISLNK(link.st_mode) && link.st_uid != geteuid()) {
        fprintf(stderr,
                "varnok_demo: --dir %s is a symbolic link of another user's: give a folder of your own\n",
                o.dir.c_str());
        return false;
    }
    // From here on the working directory is the demo's folder, for the rest of the process. The
    // relative names below, and the one printWhereReportsWent counts reports in, depend on it.
    if (!makeDir(o.dir) || chdir(o.dir.c_str()) != 0) {
        fprintf(stderr, "varnok_demo: cannot prepare the folder %s: %s\n", o.dir.c_str(), strerror(errno));
        return false;
    }
    char cwd[PATH_MAX];
    *absolute = getcwd(cwd, sizeof cwd) != nullptr ? cwd : o.dir;
    struct stat st;
    // Checks "." after the chdir, so the owner tested is that of the folder really entered,
    // whatever the name leads to by now.
    if (stat(".", &st) != 0 || st.st_uid != geteuid()) {
        fprintf(stderr,
                "varnok_demo: the folder %s belongs to another user, who could plant links in it: give a "
                "folder of your own with --dir\n",
                absolute->c_str());
        return false;
    }
    std::string why;
    // Follows the step in progress, so that the one message at the end can name what went wrong.
    // If Customer cannot be opened, tmp is not tried and this stays "Customer".
    const char *failed = "Customer";
    const int customer = ownFolder("Customer", &why);
    const int tmp = customer >= 0 ? ownFolder("tmp", &why) : -1;
    bool ok = tmp >= 0;
    if (ok) {
        failed = "tmp/decrypt_profile.txt";
        // An absent file is as good as a removed one. A leftover would otherwise have its reports
        // counted as this run's in the summary.
        ok = unlinkat(tmp, "decrypt_profile.txt", 0) == 0 || errno == ENOENT;
        why = ok ? why : strerror(errno);
    } else if (customer >= 0) {
        failed = "tmp";
    }
    if (ok) {
        failed = "Customer/OPTEE_UUID";
        ok = writeText(customer, "OPTEE_UUID", "79f0049a-4098-8642-ab92e65be0885f95\n", &why);
    }
    if (ok) {
        failed = "Customer/varnok.ini";
        // For --level 2 the file holds "debug_log_level=2". Without the option, a file left by an
        // earlier run is deleted, or its level would stay in force.
        if (o.has_level) {
            ok = writeText(customer, "varnok.ini", "debug_log_level=" + std::to_string(o.level) + "\n", &why);
        } else if (unlinkat(customer, "varnok.ini", 0) != 0 && errno != ENOENT) {
            ok = false;
            why = strerror(errno);
        }
    }
    // Reached on success and failure alike; a folder that was not opened is -1 and is skipped.
    for (const int fd : {customer, tmp}) {
        if (fd >= 0) {
            close(fd);
        }
    }
    if (!ok) {
        fprintf(stderr, "varnok_demo: cannot write the library's files in %s: %s: %s\n", absolute->c_str(),
                failed, why.c_str());
    }
    return ok;
}

// Counts by the marker in a report's heading line. A file that cannot be opened gives 0, which is
// also the result when no report was written.
unsigned long countReports(const char *path) {
    FILE *f = fopen(path, "r");
    if (f == nullptr) {
        return 0;
    }
    unsigned long n = 0;
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
        n += strstr(line, "===== [CA][") != nullptr ? 1u : 0u;
    }
    fclose(f);
    return n;
}

// Sorts the caller's vector in place, so afterwards an index no longer means the same request in
// the three vectors of a Tally. The rank is p * (n - 1), rounded: with 32 values p50 takes index
// 16 (from 15.5) and p99 index 31 (from 30.69), the largest. Seconds go in, microseconds come out.
double percentileUs(std::vector<double> &v, double p) {
    if (v.empty()) {
        return 0.0;
    }
    std::sort(v.begin(), v.end());
    const size_t k = static_cast<size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[k] * 1e6;
}

// Stream buffers live one after another in simulated physical memory;
// the second word of each holds the extra length sent with it.
struct Stream {
    // Has to stay a 32-bit type: mapStream copies its bytes as they are into the second word of
    // each slot.
    static constexpr uint32_t kExtra = 16;
    static constexpr uint32_t kPhysBase = 0x20000000u;
    // Distance between the starts of two slots: data length plus kExtra, 16400 bytes at the
    // default size.
    size_t stride = 0;
    unsigned long slots = 0;
    std::vector<uint8_t> memory;
};

// At most 64 slots are laid out and longer runs reuse them. With the defaults that is 32 slots of
// 16400 bytes, 524800 in all. The mapping is given the vector's own storage, so the vector must
// not be resized afterwards.
bool mapStream(const Options &o, Stream *st) {
    st->stride = o.size + Stream::kExtra;
    st->slots = std::min(o.buffers, 64ul);
    // At least one byte is allocated, so --buffers 0 still leaves a valid pointer; the mapping
    // itself is skipped in that case.
    st->memory.assign(std::max<size_t>(st->stride * st->slots, 1), 0);
    for (unsigned long s = 0; s < st->slots; ++s) {
        uint8_t *b = st->memory.data() + s * st->stride;
        // Fills each slot with its own number, then puts the extra length over bytes 4 to 7. The
        // order matters: the fill would wipe the length.
        memset(b, static_cast<int>(s), st->stride);
        memcpy(b + 4, &Stream::kExtra, sizeof Stream::kExtra);
    }
    const size_t bytes = st->stride * st->slots;
    if (st->slots != 0 &&
        halvex_sim_map(Stream::kPhysBase, static_cast<uint32_t>(bytes), st->memory.data()) != 0) {
        fprintf(stderr, "varnok_demo: cannot map %zu bytes of stream memory\n", bytes);
        return false;
    }
    return true;
}

// After play, ok plus failed equals the number of buffers, and each of the three vectors holds ok
// entries. injected is a part of failed, which is what lets main compare the two for the exit
// status.
struct Tally {
    unsigned long ok = 0;
    unsigned long failed = 0;
    unsigned long injected = 0;
    // Counts successful requests only: a peak drawn for a request that then failed is left out.
    unsigned long peaked = 0;
    unsigned long long bytes = 0;
    double elapsed = 0.0;
    // Per successful request, in seconds: the whole call, the part spent
    // inside the trusted application (as it measures itself), the rest.
    std::vector<double> total;
    std::vector<double> inTa;
    std::vector<double> outsideTa;
};

Tally play(const Options &o, const Stream &st) {
    Tally t;
    // Reserved up front so that growing the vectors does not reallocate in the middle of the
    // measured run.
    t.total.reserve(o.buffers);
    t.inTa.reserve(o.buffers);
    t.outsideTa.reserve(o.buffers);
    std::mt19937 rng(static_cast<uint32_t>(o.seed));
    std::bernoulli_distribution fails(o.fail_rate);
    std::bernoulli_distribution peaks(o.peak_rate);
    const double begin = nowSeconds();
    for (unsigned long i = 0; i < o.buffers; ++i) {
        // Both draws are made for each buffer, whatever the first one says, so the same seed and
        // rates repeat the same run.
        const bool inject = fails(rng);
        if (inject) {
            // 0x102 is 258, the decrypt command. The failure is set up before the call so that
            // this buffer's request meets it.
            tee_sim_fail(TEE_SIM_INVOKE_COMMAND, 0x102u, 1, TEEC_ERROR_GENERIC);
        }
        const bool peak = peaks(rng);
        // Set anew for each buffer, since a peak's wait would otherwise carry over to the next
        // one. Peaks are given in milliseconds: 40 becomes 40000 us.
        svp_ta_sim_set_latency_us(static_cast<uint32_t>(peak ? o.peak_ms * 1000u : o.latency_us));
        // Buffer 70 of a long run lands in slot 6 (70 % 64), at 0x20000000 + 6 * 16400 =
        // 0x20018060 for the default size. The length sent leaves out the extra bytes. With no
        // buffers the loop does not run, so slots is not 0 in the modulo.
        const TeePassInfo pass = {0, static_cast<uint32_t>(i),
                                  Stream::kPhysBase + static_cast<uint32_t>((i % st.slots) * st.stride),
                                  static_cast<uint32_t>(o.size)};
        SvpTaSimState before;
        // The simulator's decrypt_ns is a running sum, so one request's share is the difference of
        // two snapshots. Both are taken outside the timed span, which keeps their cost out of the
        // figures.
        svp_ta_sim_state(&before);
        const double t0 = nowSeconds();
        const uint32_t got = DecryptAddCodecPattern(&pass);
        const double took = nowSeconds() - t0;
        SvpTaSimState after;
        svp_ta_sim_state(&after);
        // The library returns the length on success, so any other value is a failure. Failed
        // requests add no times: a quick refusal would pull the percentiles down.
        if (got != pass.u32Length) {
            ++t.failed;
            t.injected += inject ? 1u : 0u;
            continue;
        }
        ++t.ok;
        t.bytes += got;
        t.peaked += peak ? 1u : 0u;
        const double ta = static_cast<double>(after.decrypt_ns - before.decrypt_ns) * 1e-9;
        t.total.push_back(took);
        t.inTa.push_back(ta);
        t.outsideTa.push_back(took - ta);
    }
    // Covers the whole loop, with the draws, the snapshots and the failed requests, so the
    // throughput derived from it is lower than the call times alone would suggest.
    t.elapsed = nowSeconds() - begin;
    return t;
}

// A word as a shell reads it back: quoted unless it is plainly safe.
std::string shellWord(const std::string &s) {
    if (!s.empty() && s.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"
                                          "/._-+=:,@%") == std::string::npos) {
        return s;
    }
    // Inside single quotes a shell treats nothing as special except the quote itself. Each one
    // closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
    std::string out = "'";
    for (const char c : s) {
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return out + "'";
}

void printWhereReportsWent(const Options &o, const Tally &t, const std::string &dir) {
    const char *none =
        "  (none: the library reports only once it has seen a request of at most 30 ms and one "
        "over 30 ms; try --peak-rate 0.01)";
    // With no level file, or level 0, there are no reports to point to.
    if (!o.has_level || o.level == 0) {
        return;
    }
    if (o.level == 2) {
        const std::string folder = dir + "/tmp/";
        const std::string file = folder + "decrypt_profile.txt";
        // Opened relative to the working directory, while the printed paths start with the
        // absolute folder so that they can be pasted into a shell elsewhere.
        const unsigned long reports = countReports("tmp/decrypt_profile.txt");
        printf("profile file: %s, %lu reports\n", file.c_str(), reports);
        printf("  in the folder %s\n", folder.c_str());
        if (reports == 0) {
            puts(none);
            return;
        }
        printf("read it with:\n  %s %s --csv %s --plot %s\n", shellWord(VARNOK_PROFILE_TOOL).c_str(),
               shellWord(file).c_str(), shellWord(folder + "profile.csv").c_str(),
               shellWord(folder + "profile.png").c_str());
        return;
    }
    printf("profile reports: on standard error%s\n",
           o.level == 1 ? "" : " (the library does not support this level: it warns on every request)");
    // Reports on standard error cannot be counted afterwards, so the hint rests on whether a
    // peaked request succeeded.
    if (t.peaked == 0) {
        puts(none);
    }
}

// The Tally is not const because the percentiles sort its vectors.
void printSummary(const Options &o, Tally &t, int info, int unlocked, const std::string &dir) {
    printf("\n--- varnok_demo: %lu buffers of %lu bytes; the TA waits %lu us per buffer", o.buffers, o.size,
           o.latency_us);
    if (o.peak_rate > 0.0) {
        printf(" (%lu ms on a share of %.3f)", o.peak_ms, o.peak_rate);
    }
    printf("; fail rate %.3f", o.fail_rate);
    if (o.has_level) {
        printf("; debug level %ld", o.level);
    }
    printf("\nstream info %s, unlock %s\n", info == 1 ? "sent" : "FAILED", unlocked == 0 ? "done" : "FAILED");
    printf("requests: %lu sent, %lu succeeded, %lu failed", o.buffers, t.ok, t.failed);
    if (t.failed != 0) {
        printf(" (%lu of them injected by --fail-rate%s)", t.injected,
               t.injected == t.failed ? ", as asked" : "; the others were NOT asked for");
    }
    printf("; %llu bytes\n", t.bytes);
    printf("time per successful request: p50 %.2f us, p99 %.2f us\n", percentileUs(t.total, 0.50),
           percentileUs(t.total, 0.99));
    printf("  in the trusted application (measured there): p50 %.2f us, p99 %.2f us\n",
           percentileUs(t.inTa, 0.50), percentileUs(t.inTa, 0.99));
    printf("  outside it (libvarnok and the TEE client stand-in): p50 %.2f us, p99 %.2f us\n",
           percentileUs(t.outsideTa, 0.50), percentileUs(t.outsideTa, 0.99));
    printf("throughput: %.0f successful requests/s (failed ones not counted)\n",
           t.elapsed > 0 ? static_cast<double>(t.ok) / t.elapsed : 0.0);
    // Read after main has unlocked, so whatever the unlock closed is included in the counts.
    TeeSimBalance b;
    tee_sim_balance(&b);
    printf("sessions: %u opened, %u closed; contexts: %u opened, %u closed\n", b.sessions_opened,
           b.sessions_closed, b.contexts_opened, b.contexts_closed);
    printf("library files: %s/Customer/\n", dir.c_str());
    printWhereReportsWent(o, t, dir);
}

} // namespace

int main(int argc, char **argv) {
    Options o;
    if (!parse(argc, argv, &o)) {
        return 2;
    }
    std::string dir;
    Stream stream;
    // Both steps come before the first library call: the folder must be entered and its files
    // written, and the stream memory mapped, by the time requests are sent.
    if (!prepareDir(o, &dir) || !mapStream(o, &stream)) {
        return 1;
    }
    tee_sim_set_recording(0);
    // The two results follow opposite conventions: 1 means success here, 0 means success for the
    // unlock. A failure does not stop the run; it shows in the summary and in the exit status.
    const int info = SetOpTeeSVPInfo(1, 2, 3);
    fflush(stdout);
    Tally t = play(o, stream);
    const int unlocked = UnLockAVBuffer();
    // Both streams are flushed so that buffered messages come out before the summary, even when
    // the output goes to a file.
    fflush(stdout);
    fflush(stderr);
    printSummary(o, t, info, unlocked, dir);
    // Failures asked for with --fail-rate are the point of the run.
    return info == 1 && unlocked == 0 && t.failed == t.injected ? 0 : 1;
}
