// SPDX-License-Identifier: BSD-2-Clause
// The picture: gnuplot's script, and gnuplot run under a deadline.
#include "profile_tool_internal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <utility>

extern char **environ; // NOLINT(readability-redundant-declaration): posix_spawn hands it on

namespace vp {
namespace {

// A gnuplot string: in double quotes, every byte but letters, digits and
// a few plain signs written as an octal escape, so that the script holds
// no quote, backquote, backslash or control byte of the text's own. (A
// single-quoted string that begins or ends with a doubled quote does not
// read back as one string.)
std::string gnuplotString(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                           (c != 0 && strchr(" _-.,:()[]+=/%", ch) != nullptr);
        if (plain) {
            out += ch;
        } else {
            out += '\\';
            out += static_cast<char>('0' + (c >> 6));
            out += static_cast<char>('0' + ((c >> 3) & 7));
            out += static_cast<char>('0' + (c & 7));
        }
    }
    return out + "\"";
}

bool endsWith(const std::string &s, const char *suffix) {
    const size_t n = strlen(suffix);
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

} // namespace

std::string findGnuplot() {
    const char *path = getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t colon = dirs.find(':', at);
        if (colon == std::string::npos) {
            colon = dirs.size();
        }
        // An empty or relative entry means a folder relative to wherever
        // the tool runs (often a capture's folder, perhaps as root): only
        // absolute entries are searched.
        const std::string dir = dirs.substr(at, colon - at);
        std::string candidate = dir + "/gnuplot";
        struct stat st;
        if (!dir.empty() && dir[0] == '/' && stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
            access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        at = colon + 1;
    }
    return std::string();
}

// The data go inline, as gnuplot's data blocks, and the picture to
// gnuplot's standard output: gnuplot opens no file, and no name reaches it
// but the stages' (quoted, escaped) names.
namespace {

// The durations in bins of a whole number of milliseconds (1 up to 150
// ms), each at its middle; empty bins are left out (log scale).
struct Bins {
    uint64_t width;
    std::vector<std::pair<uint64_t, uint64_t>> counts; // bin number, requests
    uint64_t most;
};

Bins durationBins(const std::vector<uint32_t> &d, uint32_t max) {
    Bins bins{std::max<uint64_t>(1, (static_cast<uint64_t>(max) + 150) / 150), {}, 1};
    std::vector<uint32_t> sorted(d);
    std::sort(sorted.begin(), sorted.end());
    for (const uint32_t v : sorted) {
        const uint64_t k = v / bins.width;
        if (bins.counts.empty() || bins.counts.back().first != k) {
            bins.counts.emplace_back(k, 0);
        }
        bins.most = std::max(bins.most, ++bins.counts.back().second);
    }
    return bins;
}

// Each report's time in seconds from the first report, from the
// library's own wall clock (prevInvoke); read as a signed 32-bit step, so
// that the clock's wrap and a report of an earlier run stay near.
std::vector<double> reportTimes(const Profile &profile) {
    const std::vector<uint32_t> &starts = profile.starts();
    std::vector<double> t;
    t.reserve(starts.size());
    for (const uint32_t v : starts) {
        t.push_back(static_cast<double>(static_cast<int32_t>(v - starts.front())) / 1000.0);
    }
    return t;
}

// 1. Every request over time, on a log scale so that ordinary requests and
// CA-TA of a millisecond or two show beside 40 ms peaks; the x range
// padded so that no request lies on an axis.
std::string requestsPlot(const Profile &profile, const std::vector<double> &times) {
    const std::vector<uint32_t> &d = profile.durations();
    uint32_t top = kPeakMs + 1;
    for (const uint32_t v : d) {
        top = std::max(top, v);
    }
    double lo = 0.0;
    double hi = 0.0;
    for (const double t : times) {
        lo = std::min(lo, t);
        hi = std::max(hi, t);
    }
    const double pad = hi > lo ? (hi - lo) * 0.02 : 0.5;
    std::string g = format("set xrange [%.3f:%.3f]\nset logscale y\nset yrange [0.8:%.0f]\n", lo - pad,
                           hi + pad, std::ceil(static_cast<double>(top) * 1.6));
    g += "set title ";
    g += gnuplotString("each request over time: its duration, the trusted application's span and CA-TA "
                       "(ms, log scale; values of 0 not drawn)");
    g += "\nset xlabel 'time (s from the first report)'\nset ylabel 'ms'\n"
         "plot $requests using 1:($2 > 0 ? $2 : NaN) with points pt 7 ps 0.9 lc rgb '#e08020' title "
         "'duration', "
         "$requests using 1:($3 > 0 ? $3 : NaN) with points pt 7 ps 0.35 lc rgb '#208040' title 'TA span', "
         "$requests using 1:($4 > 0 ? $4 : NaN) with points pt 2 ps 0.7 lc rgb '#7030a0' title 'CA-TA', "
         "30 with lines dt 2 lw 2 lc rgb '#d02020' title '30 ms'\n";
    return g;
}

// 2. The distribution, counts on a log scale, the percentiles marked.
std::string distributionPlot(const Spread<uint32_t> &spread, const Bins &bins) {
    const double xlo = -static_cast<double>(bins.width);
    const double xhi =
        static_cast<double>(std::max<uint64_t>((spread.max / bins.width + 2) * bins.width, kPeakMs + 2));
    std::string g = format("set xrange [%.1f:%.1f]\nset yrange [0.7:%llu]\nset logscale y\n", xlo, xhi,
                           static_cast<unsigned long long>(bins.most) * 4);
    g += format("set boxwidth %.1f absolute\n", static_cast<double>(bins.width) * 0.8);
    // The labels on a white ground, above the bars.
    g += "set style textbox opaque noborder\n";
    const struct {
        const char *name;
        uint32_t value;
        double height;
    } marks[] = {{"p50", spread.p50, 0.92}, {"p90", spread.p90, 0.78}, {"p99", spread.p99, 0.64}};
    for (const auto &m : marks) {
        g += format("set arrow from %u, graph 0 to %u, graph 1 nohead dt 3 lw 1.5 lc rgb '#404040'\n",
                    m.value, m.value);
        // Beside the line, on the side with room.
        const bool left = m.value > (xlo + xhi) / 2;
        g += format("set label '%s %u ms' at %u, graph %.2f %s offset character %s,0 front boxed\n", m.name,
                    m.value, m.value, m.height, left ? "right" : "left", left ? "-0.5" : "0.5");
    }
    g += format("set title 'distribution of the durations: requests per %llu ms (log scale); p50, p90, p99 "
                "marked'\nset xlabel 'duration (ms)'\nset ylabel 'requests'\n",
                static_cast<unsigned long long>(bins.width));
    g += format("set arrow from %u, graph 0 to %u, graph 1 nohead dt 2 lw 2 lc rgb '#d02020'\n", kPeakMs,
                kPeakMs);
    g += "plot $durations using 1:2 with boxes lc rgb '#1f5fbf' title 'requests', "
         "NaN with lines dt 2 lw 2 lc rgb '#d02020' title '30 ms'\n";
    return g + "unset arrow\nunset label\nunset logscale y\n";
}

// The bars of the third panel: each stage with a step and CA-TA, its
// summed ms over all requests. At most kShareBars: beyond that the largest
// stay, in order of first appearance, and the rest are summed in one bar.
struct Share {
    std::string label;
    uint64_t ms;
};

constexpr size_t kShareBars = 12;

std::vector<Share> stageShares(const Profile &profile) {
    std::vector<size_t> stages;
    for (size_t i = 0; i < profile.stages().size(); ++i) {
        if (profile.stageHasStep(i)) {
            stages.push_back(i);
        }
    }
    std::vector<size_t> kept(stages);
    uint64_t rest = 0;
    if (stages.size() > kShareBars - 1) {
        std::stable_sort(kept.begin(), kept.end(), [&profile](size_t a, size_t b) {
            return profile.stages()[a].sum > profile.stages()[b].sum;
        });
        for (size_t i = kShareBars - 2; i < kept.size(); ++i) {
            rest += profile.stages()[kept[i]].sum;
        }
        kept.resize(kShareBars - 2);
        std::sort(kept.begin(), kept.end());
    }
    std::vector<Share> shares;
    shares.reserve(kept.size() + 2);
    for (const size_t i : kept) {
        shares.push_back(Share{visible(profile.stages()[i].name), profile.stages()[i].sum});
    }
    if (kept.size() < stages.size()) {
        shares.push_back(
            Share{"(the other " + std::to_string(stages.size() - kept.size()) + " stages)", rest});
    }
    uint64_t caTa = 0;
    for (const int64_t o : profile.outside()) {
        caTa += static_cast<uint64_t>(std::max<int64_t>(o, 0));
    }
    shares.push_back(Share{"CA-TA", caTa});
    return shares;
}

// 3. The share of each stage in the time of all requests.
std::string sharesPlot(const Profile &profile, const std::vector<Share> &shares) {
    uint64_t total = 0;
    for (const Share &s : shares) {
        total += s.ms;
    }
    std::string g = "$shares << EOD\n";
    double most = 1.0;
    for (size_t i = 0; i < shares.size(); ++i) {
        const double pct =
            total != 0 ? 100.0 * static_cast<double>(shares[i].ms) / static_cast<double>(total) : 0.0;
        most = std::max(most, pct);
        g += format("%zu %.2f %llu\n", i, pct, static_cast<unsigned long long>(shares[i].ms));
    }
    g += "EOD\n";
    g += format("set xrange [-0.6:%.1f]\nset yrange [0:%.0f]\n", static_cast<double>(shares.size()) - 0.4,
                most * 1.15 + 5.0);
    g += "set title ";
    g += gnuplotString("the share of each stage in the time of all " + std::to_string(profile.reports()) +
                       " requests: the trusted application's stages and CA-TA (% of the summed durations)");
    g += "\nset xlabel ''\nset ylabel '%'\nset boxwidth 0.7 absolute\nset xtics nomirror";
    g += shares.size() > 6 ? " rotate by -25 left (" : " (";
    for (size_t i = 0; i < shares.size(); ++i) {
        g += (i == 0 ? "" : ", ") + gnuplotString(shares[i].label) + format(" %zu", i);
    }
    g += ")\nplot $shares using 1:2 with boxes lc rgb '#1f5fbf' title 'share', "
         "$shares using 1:2:(sprintf('%.1f %%', $2)) with labels offset 0,0.8 notitle\n";
    return g;
}

} // namespace

std::string plotScript(const Profile &profile, unsigned width, unsigned height, bool svg) {
    const std::vector<uint32_t> &d = profile.durations();
    const std::vector<uint32_t> &s = profile.spans();
    const std::vector<int64_t> &o = profile.outside();
    const std::vector<double> times = reportTimes(profile);
    const Spread<uint32_t> spread = profile.durationSpread();
    const Bins bins = durationBins(d, spread.max);

    std::string g = format("set terminal %s size %u,%u noenhanced font 'sans,10'\nset output\n",
                           svg ? "svg" : "pngcairo", width, height);
    // Each request: its time, duration, span and CA-TA.
    g += "$requests << EOD\n";
    for (size_t i = 0; i < d.size(); ++i) {
        g += format("%.3f %u %u %lld\n", times[i], d[i], s[i], static_cast<long long>(o[i]));
    }
    g += "EOD\n$durations << EOD\n";
    for (const auto &b : bins.counts) {
        g += format("%.1f %llu\n",
                    static_cast<double>(b.first * bins.width) + static_cast<double>(bins.width - 1) / 2.0,
                    static_cast<unsigned long long>(b.second));
    }
    g += "EOD\nset multiplot layout 3,1 title ";
    g += gnuplotString("varnok-profile: " + std::to_string(profile.reports()) +
                       " reports. The first requests of a stream are not reported: the library writes its "
                       "first report once it has seen an ordinary request and a peak.");
    // The keys stand outside, so that the three plots are equally wide.
    g += "\nset grid ytics\nset key outside right top vertical\nset style fill solid 1.0 noborder\n";
    g += requestsPlot(profile, times);
    g += distributionPlot(spread, bins);
    g += sharesPlot(profile, stageShares(profile));
    return g + "unset multiplot\n";
}

namespace {

double secondsNow() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// What is left of a deadline, in whole milliseconds for poll (0 once it
// has passed).
int msUntil(double deadline) {
    const double left = deadline - secondsNow();
    return left <= 0 ? 0 : static_cast<int>(std::min(left * 1000.0 + 1.0, 60000.0));
}

constexpr int kGnuplotTimedOut = -2;

// Writes the script to gnuplot's pipe (non-blocking) until all is written,
// gnuplot stops reading, or the deadline passes; false for the deadline.
bool feedScript(int fd, const std::string &script, double deadline, size_t *at) {
    while (*at < script.size()) {
        struct pollfd p {
            fd, POLLOUT, 0
        };
        const int ready = poll(&p, 1, msUntil(deadline));
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready == 0) {
            return false;
        }
        if (ready < 0 || (p.revents & POLLOUT) == 0) {
            return true; // gnuplot closed its end: its complaint is what counts
        }
        const ssize_t w = write(fd, script.data() + *at, script.size() - *at);
        if (w < 0 && (errno == EINTR || errno == EAGAIN)) {
            continue;
        }
        if (w <= 0) {
            return true;
        }
        *at += static_cast<size_t>(w);
    }
    return true;
}

// gnuplot, its standard input a pipe that gets the script, its standard
// output the picture; its messages go to our standard error. Its exit
// status, -1, or kGnuplotTimedOut when it had not finished by the deadline
// (it is killed then: a gnuplot that never reads or never ends must not
// hold the tool).
int runGnuplot(const std::string &gnuplot, const std::string &script, int picture, double timeout,
               FILE *err) {
    const double deadline = secondsNow() + timeout;
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        fprintf(err, "varnok-profile: cannot start %s: %s\n", visible(gnuplot).c_str(), strerror(errno));
        return -1;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, picture, 1);
    std::string program = gnuplot;
    char *argv[] = {program.data(), nullptr};
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, gnuplot.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    if (spawned != 0) {
        close(in[1]);
        fprintf(err, "varnok-profile: cannot start %s: %s\n", visible(gnuplot).c_str(), strerror(spawned));
        return -1;
    }
    // gnuplot may stop reading early; its complaint is what counts then.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN; // NOLINT(cppcoreguidelines-pro-type-union-access)
    sigaction(SIGPIPE, &ignore, &previous);
    fcntl(in[1], F_SETFL, fcntl(in[1], F_GETFL) | O_NONBLOCK);
    size_t at = 0;
    const bool inTime = feedScript(in[1], script, deadline, &at);
    close(in[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    bool killed = !inTime;
    if (killed) {
        kill(pid, SIGKILL);
    }
    int status = 0;
    int pause = 1; // ms, doubled up to 16 while gnuplot draws
    for (;;) {
        const pid_t done = waitpid(pid, &status, killed ? 0 : WNOHANG);
        if (done == pid) {
            break;
        }
        if (done < 0) {
            if (errno == EINTR) {
                continue;
            }
            return -1;
        }
        const int left = msUntil(deadline);
        if (left == 0) {
            kill(pid, SIGKILL);
            killed = true;
            continue;
        }
        poll(nullptr, 0, std::min(left, pause));
        pause = std::min(pause * 2, 16);
    }
    if (killed) {
        return kGnuplotTimedOut;
    }
    return at == script.size() && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

} // namespace

bool plot(const Profile &profile, const std::string &path, unsigned width, unsigned height,
          const std::vector<FileId> &keep, double timeout, FILE *err) {
    const bool svg = endsWith(path, ".svg");
    const std::string name = visible(path);
    if (!svg && !endsWith(path, ".png")) {
        fprintf(err, "varnok-profile: --plot %s: the picture's name must end in .png or .svg\n",
                name.c_str());
        return false;
    }
    if (profile.reports() == 0) {
        fprintf(err, "varnok-profile: no reports: no picture written to %s\n", name.c_str());
        return false;
    }
    const std::string gnuplot = findGnuplot();
    if (gnuplot.empty()) {
        fprintf(err,
                "varnok-profile: gnuplot not found on PATH (Debian: apt-get install gnuplot-nox): no picture "
                "written to %s; the summary and the CSV file are complete\n",
                name.c_str());
        return false;
    }
    bool created = false;
    std::string why;
    const int fd = openOutput(path, keep, &created, &why);
    if (fd < 0) {
        fprintf(err, "varnok-profile: cannot write %s: %s\n", name.c_str(), why.c_str());
        return false;
    }
    fflush(err);
    const int status = runGnuplot(gnuplot, plotScript(profile, width, height, svg), fd, timeout, err);
    struct stat st;
    const bool drawn = status == 0 && fstat(fd, &st) == 0 && st.st_size != 0;
    close(fd);
    if (!drawn) {
        if (created) {
            unlink(path.c_str()); // no half picture left behind
        }
        if (status == kGnuplotTimedOut) {
            fprintf(err, "varnok-profile: gnuplot had not drawn %s after %g s (--plot-timeout): stopped it\n",
                    name.c_str(), timeout);
        } else {
            fprintf(err, "varnok-profile: gnuplot did not draw %s (its messages are above)\n", name.c_str());
        }
        return false;
    }
    return true;
}

} // namespace vp
