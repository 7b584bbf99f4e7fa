// SPDX-License-Identifier: BSD-2-Clause
#include "profile_tool.h"

#include "profile_tool_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "varnok_files.h"

namespace vp {

// Formats into a stack buffer first and allocates only when the text is longer than 255
// characters. vsnprintf returns the full length without the terminator, even when it had to cut
// the text, and that length sizes the second try.
std::string format(const char *fmt, ...) { // NOLINT(cert-dcl50-cpp)
    va_list ap;
    va_start(ap, fmt);
    char buf[256];
    const int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) {
        return std::string();
    }
    if (static_cast<size_t>(n) < sizeof buf) {
        return std::string(buf, static_cast<size_t>(n));
    }
    // One byte more than the text, because vsnprintf also writes a terminator; the resize below
    // drops it again.
    std::string s(static_cast<size_t>(n) + 1, '\0');
    // The first vsnprintf used up the argument list, so it has to be started afresh before the
    // second pass.
    va_start(ap, fmt);
    vsnprintf(s.data(), s.size(), fmt, ap);
    va_end(ap);
    s.resize(static_cast<size_t>(n));
    return s;
}

// Makes text from inputs and file names printable in ASCII. Backslashes are doubled so that the
// result stays unambiguous: an escape byte becomes \x1b, while those four characters typed
// literally become \\x1b. Bytes from 0x7f up are escaped one by one, so a two-byte UTF-8 letter
// shows as two escapes.
std::string visible(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(s.size());
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c == '\\') {
            out += "\\\\";
        } else if (c < 0x20 || c >= 0x7f) {
            out += "\\x";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

namespace {

// Device and inode identify the file itself, so another spelling of the path or a hard link is
// recognised too. The pointer refers into the vector and is valid only while that is unchanged.
const FileId *sameAsOneOf(const struct stat &st, const std::vector<FileId> &files) {
    for (const FileId &f : files) {
        if (f.dev == st.st_dev && f.ino == st.st_ino) {
            return &f;
        }
    }
    return nullptr;
}

} // namespace

int openOutput(const std::string &path, const std::vector<FileId> &keep, bool *created, std::string *why) {
    *created = false;
    int flags = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    struct stat seen;
    const bool existed = lstat(path.c_str(), &seen) == 0;
    if (existed) {
        if (S_ISLNK(seen.st_mode)) {
            *why = "a symbolic link, not followed";
            return -1;
        }
        if (const FileId *same = sameAsOneOf(seen, keep)) {
            *why = std::string("that is ") + same->role;
            return -1;
        }
        const varnok::ProfileRefusal refusal = varnok::checkProfileFile(seen, geteuid());
        if (refusal != varnok::ProfileRefusal::None) {
            *why = varnok::profileRefusalText(refusal);
            return -1;
        }
    } else if (errno == ENOENT) {
        flags |= O_CREAT | O_EXCL;
    } else {
        *why = strerror(errno);
        return -1;
    }
    const int fd = open(path.c_str(), flags, varnok::kProfileMode);
    if (fd < 0) {
        *why = errno == ELOOP ? "a symbolic link, not followed" : strerror(errno);
        return -1;
    }
    *created = !existed;
    struct stat st;
    const varnok::ProfileRefusal refusal =
        fstat(fd, &st) == 0 ? varnok::checkProfileFile(st, geteuid()) : varnok::ProfileRefusal::NotRegular;
    const FileId *same = refusal == varnok::ProfileRefusal::None ? sameAsOneOf(st, keep) : nullptr;
    if (refusal != varnok::ProfileRefusal::None || same != nullptr ||
        (existed && (st.st_dev != seen.st_dev || st.st_ino != seen.st_ino))) {
        *why = same != nullptr                           ? std::string("that is ") + same->role
               : refusal != varnok::ProfileRefusal::None ? varnok::profileRefusalText(refusal)
                                                         : "replaced while it was opened";
        close(fd);
        return -1;
    }
    if (existed && ftruncate(fd, 0) != 0) {
        *why = strerror(errno);
        close(fd);
        return -1;
    }
    // Written in one go by gnuplot or through stdio: blocking again.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

namespace {

void usage(FILE *f) {
    fputs("usage: varnok-profile [--csv FILE] [--plot FILE.png|FILE.svg] [--plot-size WxH]\n"
          "                      [--plot-timeout S] INPUT...\n"
          "  INPUT            a profile file (debug level 2), or a console capture (level 1) with the\n"
          "                   reports among other output; - reads standard input\n"
          "  --csv FILE       one row per report with every field, every row as wide as the header\n"
          "  --plot FILE      a picture, drawn by gnuplot (Debian: gnuplot-nox): each request over time\n"
          "                   (duration, TA span, CA-TA), the distribution of the durations with p50,\n"
          "                   p90 and p99, and the share of each stage in the time of all requests\n"
          "  --plot-size WxH  its size in pixels (default 1200x900)\n"
          "  --plot-timeout S how long gnuplot may take, in seconds (default 60): then it is stopped\n"
          "  -h, --help       this text\n"
          "The summary goes to standard output. An output is made new, or is a regular file of the\n"
          "caller's with one link; it is never written through a symbolic link, nor over an input.\n"
          "Exit status: 0 done, 1 an input or a requested output (standard output too) could not be\n"
          "read or written (the rest is still done), 2 a bad command line.\n",
          f);
}

// Accepts two numbers from 100 to 10000 with an x between them, such as 1200x900. The results are
// stored only on success, so after a failure the caller's values are unchanged.
bool parseSize(const char *text, unsigned *w, unsigned *h) {
    char *end = nullptr;
    errno = 0;
    const unsigned long a = strtoul(text, &end, 10);
    if (errno != 0 || end == text || (*end != 'x' && *end != 'X')) {
        return false;
    }
    const char *second = end + 1;
    const unsigned long b = strtoul(second, &end, 10);
    // strtoul accepts a minus sign and wraps the value around to a huge one, which the upper limit
    // rejects. Trailing text is rejected by the test for the terminator, and the range makes the
    // casts below lossless.
    if (errno != 0 || end == second || *end != '\0' || a < 100 || b < 100 || a > 10000 || b > 10000) {
        return false;
    }
    *w = static_cast<unsigned>(a);
    *h = static_cast<unsigned>(b);
    return true;
}

bool parseSeconds(const char *text, double *seconds) {
    char *end = nullptr;
    const double v = strtod(text, &end);
    if (end == text || *end != '\0' || !(v >= 0.001 && v <= 86400.0)) {
        return false;
    }
    *seconds = v;
    return true;
}

bool readInput(Parser &parser, int fd) {
    // Static to keep 64 KiB off the stack; as a result two reads cannot run at the same time.
    static char buf[1 << 16];
    for (;;) {
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n == 0) {
            return true;
        }
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            // errno must reach the caller untouched, since readInputs prints it.
            return false;
        }
        // A block can end in the middle of a line, so what the parser gets are arbitrary pieces of
        // the stream.
        parser.feed(buf, static_cast<size_t>(n));
    }
}

} // namespace

namespace {

struct Command {
    std::string csvPath;
    std::string plotPath;
    unsigned width = 1200;
    unsigned height = 900;
    double plotTimeout = 60.0;
    std::vector<std::string> inputs;
};

// A control character in a name would end up in a terminal or a
// script: a name that holds one is surely a mistake.
bool outputNamesPlain(const Command &c, FILE *err) {
    const std::pair<const char *, const std::string *> outputs[] = {{"--csv", &c.csvPath},
                                                                    {"--plot", &c.plotPath}};
    for (const auto &o : outputs) {
        const std::string &name = *o.second;
        const auto bad = std::find_if(name.begin(), name.end(), [](char ch) {
            // The cast matters where char is signed: bytes from 0x80 up would be negative and
            // count as control characters, and UTF-8 names would be refused.
            return static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f;
        });
        if (bad != name.end()) {
            fprintf(err,
                    "varnok-profile: %s %s: the name holds a control character (\\x%02x); give a name "
                    "without one\n",
                    o.first, visible(name).c_str(), static_cast<unsigned char>(*bad));
            return false;
        }
    }
    return true;
}

// An option with its value; false when it is not one or the value is bad.
bool takeValue(const std::string &a, const char *value, Command *c) {
    if (a == "--csv") {
        c->csvPath = value;
        return true;
    }
    if (a == "--plot") {
        c->plotPath = value;
        return true;
    }
    return (a == "--plot-size" && parseSize(value, &c->width, &c->height)) ||
           (a == "--plot-timeout" && parseSeconds(value, &c->plotTimeout));
}

// -1 to go on, or the exit status.
int parseCommand(int argc, char **argv, Command *c, FILE *out, FILE *err) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--help" || a == "-h") {
            usage(out);
            return 0;
        }
        if (hasValue && takeValue(a, argv[i + 1], c)) {
            ++i;
        } else if (a == "--") {
            c->inputs.insert(c->inputs.end(), argv + i + 1, argv + argc);
            break;
        } else if (a.size() > 1 && a[0] == '-') {
            fprintf(err, "varnok-profile: bad option %s%s%s\n", a.c_str(), hasValue ? " " : "",
                    hasValue ? argv[i + 1] : "");
            usage(err);
            return 2;
        } else {
            c->inputs.push_back(a);
        }
    }
    if (c->inputs.empty()) {
        fputs("varnok-profile: no input given (- reads standard input)\n", err);
        usage(err);
        return 2;
    }
    return outputNamesPlain(*c, err) ? -1 : 2;
}

struct Input {
    std::string path; // as given
    std::string name; // as shown: (stdin) for -
    bool known;       // looked at: dev and ino hold its identity
    dev_t dev;
    ino_t ino;
    bool fifo; // waited for in the open, as for a writer
};

// Every input looked at before any output is opened, so that an output can
// be checked against them; none is held open (thousands of inputs need
// not fit the descriptor limit), each is opened when it is read, and must
// then be the file that was looked at. One that cannot be looked at is
// said now.
std::vector<Input> lookAtInputs(const std::vector<std::string> &inputs, std::vector<FileId> *ids, FILE *err) {
    std::vector<Input> seen;
    seen.reserve(inputs.size());
    for (const std::string &in : inputs) {
        const bool isStdin = in == "-";
        struct stat st;
        const bool known = isStdin ? fstat(0, &st) == 0 : stat(in.c_str(), &st) == 0;
        if (!known) {
            fprintf(err, "varnok-profile: cannot read %s: %s\n", visible(in).c_str(), strerror(errno));
        } else {
            ids->push_back(FileId{st.st_dev, st.st_ino, "one of the inputs"});
        }
        seen.push_back(Input{in, isStdin ? "(stdin)" : in, known, known ? st.st_dev : 0,
                             known ? st.st_ino : 0, known && S_ISFIFO(st.st_mode)});
    }
    return seen;
}

// The input's descriptor (0 for standard input), or -1 with the reason
// said. A FIFO given as one is waited for in the open (until its writer
// comes); anything else is opened with O_NONBLOCK, so that a FIFO swapped
// in does not hang the open, and read blocking again.
int openInput(const Input &in, FILE *err) {
    if (in.path == "-") {
        return 0;
    }
    const int fd = open(in.path.c_str(), O_RDONLY | O_NOCTTY | O_CLOEXEC | (in.fifo ? 0 : O_NONBLOCK));
    if (fd < 0) {
        fprintf(err, "varnok-profile: cannot read %s: %s\n", visible(in.name).c_str(), strerror(errno));
        return -1;
    }
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != in.dev || st.st_ino != in.ino) {
        fprintf(err, "varnok-profile: cannot read %s: replaced since the outputs were checked against it\n",
                visible(in.name).c_str());
        close(fd);
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// False when an input could not be read; the others still are.
bool readInputs(const std::vector<Input> &inputs, Parser &parser, FILE *err) {
    bool all = true;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const int fd = inputs[i].known ? openInput(inputs[i], err) : -1;
        if (fd < 0) {
            all = false;
            continue;
        }
        parser.beginInput(i);
        if (!readInput(parser, fd)) {
            fprintf(err, "varnok-profile: error reading %s: %s\n", visible(inputs[i].name).c_str(),
                    strerror(errno));
            all = false;
        }
        parser.endInput();
        if (fd != 0) {
            close(fd);
        }
    }
    return all;
}

// False, with the reason said, when what went to out did not all arrive.
bool outWritten(FILE *out, FILE *err) {
    if (fflush(out) == 0 && ferror(out) == 0) {
        return true;
    }
    const int error = errno;
    fprintf(err, "varnok-profile: cannot write standard output: %s\n",
            ferror(out) != 0 && error == 0 ? "write error" : strerror(error));
    return false;
}

} // namespace

int runTool(int argc, char **argv, FILE *out, FILE *err) {
    Command c;
    const int bad = parseCommand(argc, argv, &c, out, err);
    if (bad == 0) {
        return outWritten(out, err) ? 0 : 1; // --help
    }
    if (bad > 0) {
        return bad;
    }
    std::vector<FileId> keep; // the inputs, and the CSV file for the picture
    const std::vector<Input> inputs = lookAtInputs(c.inputs, &keep, err);
    FILE *csv = nullptr;
    int status = c.csvPath.empty() || openCsv(c.csvPath, &keep, &csv, err) ? 0 : 1;
    std::vector<std::string> names;
    names.reserve(inputs.size());
    for (const Input &in : inputs) {
        names.push_back(in.name);
    }
    Profile profile(csv, names);
    Parser parser(profile);
    if (!readInputs(inputs, parser, err)) {
        status = 1;
    }
    if (csv != nullptr && fclose(csv) != 0) {
        fprintf(err, "varnok-profile: cannot write %s: %s\n", visible(c.csvPath).c_str(), strerror(errno));
        status = 1;
    }
    profile.writeSummary(out, parser.counts());
    bool outOk = outWritten(out, err);
    if (!c.plotPath.empty()) {
        if (plot(profile, c.plotPath, c.width, c.height, keep, c.plotTimeout, err)) {
            fprintf(out, "picture: %s\n", visible(c.plotPath).c_str());
            outOk = outWritten(out, err) && outOk;
        } else {
            status = 1;
        }
    }
    return outOk ? status : 1;
}

int toolMain(int argc, char **argv) {
    // A closed standard descriptor would be taken by the next file opened
    // (the CSV file would get the summary): each is held by /dev/null.
    bool closed[3] = {false, false, false};
    for (int fd = 0; fd < 3; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) {
            continue;
        }
        closed[fd] = true;
        // The lowest free number: this one, as those below are open.
        const int held = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (held != fd) {
            if (held >= 0) {
                close(held);
            }
            return 1; // nowhere even to say so
        }
    }
    const int status = runTool(argc, argv, stdout, stderr);
    if (closed[1]) {
        fprintf(stderr, "varnok-profile: cannot write standard output: %s\n", strerror(EBADF));
        return 1;
    }
    return status;
}

} // namespace vp
