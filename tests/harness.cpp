#include "harness.h"

#include "varnok_build_id.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "halvex_sim.h"
#include "svp_ta_sim.h"
#include "tee_sim.h"

namespace vt {
namespace {

std::string g_caseDir;
long g_stdoutTaken = 0;
long g_stderrTaken = 0;
size_t g_transcriptTaken = 0;
std::deque<Sample> g_clock;
int g_clockReads = 0;
std::deque<PhysBuffer> g_buffers; // deque: references stay valid

// Child-side reporter: failures go to the test's real standard error,
// since the child's standard output is being captured.
class ChildReporter : public ::testing::EmptyTestEventListener {
  public:
    explicit ChildReporter(int fd) : fd_(fd) {}
    void OnTestPartResult(const ::testing::TestPartResult &r) override {
        if (r.failed()) {
            dprintf(fd_, "%s:%d: Failure (in the fresh child)\n%s\n",
                    r.file_name() != nullptr ? r.file_name() : "?", r.line_number(), r.message());
        }
    }

  private:
    int fd_;
};

int removeEntry(const char *path, const struct stat * /*sb*/, int /*type*/, struct FTW * /*ftw*/) {
    chmod(path, 0700); // unreadable cases leave modes behind
    return remove(path);
}

void removeTree(const std::string &dir) {
    chmod(dir.c_str(), 0700);
    nftw(dir.c_str(), removeEntry, 16, FTW_DEPTH | FTW_PHYS);
}

std::string takeFrom(const char *name, long *taken) {
    fflush(stdout);
    fflush(stderr);
    std::ifstream in(g_caseDir + "/" + name, std::ios::binary);
    in.seekg(*taken);
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    *taken += static_cast<long>(s.size());
    return s;
}

std::string scratchBase() {
    const char *env = getenv("VARNOK_TEST_SCRATCH");
    std::string base = env != nullptr && *env != '\0' ? env : VARNOK_TEST_SCRATCH_DIR;
    mkdir(base.c_str(), 0700);
    return base;
}

const char *callName(TeeSimCall c) {
    switch (c) {
    case TEE_SIM_INITIALIZE_CONTEXT:
        return "init";
    case TEE_SIM_FINALIZE_CONTEXT:
        return "finalize";
    case TEE_SIM_OPEN_SESSION:
        return "open";
    case TEE_SIM_CLOSE_SESSION:
        return "close";
    case TEE_SIM_INVOKE_COMMAND:
        return "invoke";
    }
    return "?";
}

// " p0=(1,2) p1=mem[108] p2=mem[720->144]": the parameters that are used.
void describeParams(std::ostringstream &o, const TeeSimRecord &r) {
    for (unsigned i = 0; i < 4; ++i) {
        const uint32_t t = TEEC_PARAM_TYPE_GET(r.param_types, i);
        if (t == TEEC_NONE) {
            continue;
        }
        o << " p" << i << '=';
        if (t >= TEEC_VALUE_INPUT && t <= TEEC_VALUE_INOUT) {
            o << '(' << r.value[i].a << ',' << r.value[i].b << ')';
        } else {
            o << (r.buffer[i] != nullptr ? "mem[" : "null[") << r.size_in[i];
            if (r.size_out[i] != r.size_in[i]) {
                o << "->" << r.size_out[i];
            }
            o << ']';
        }
    }
}

std::string describe(const TeeSimRecord &r) {
    std::ostringstream o;
    o << callName(r.call);
    switch (r.call) {
    case TEE_SIM_INITIALIZE_CONTEXT:
        o << ' ' << (r.name_null != 0 ? "NULL" : r.name);
        break;
    case TEE_SIM_OPEN_SESSION:
        o << ' ' << UuidText(r.uuid) << " login=" << r.login
          << (r.has_operation != 0 ? " op=given" : " op=none");
        break;
    case TEE_SIM_INVOKE_COMMAND: {
        o << ' ' << r.command << " types=0x" << std::hex << r.param_types << std::dec;
        if (r.started != 0) {
            o << " started=" << r.started;
        }
        describeParams(o, r);
        break;
    }
    default:
        break;
    }
    if (r.call == TEE_SIM_INITIALIZE_CONTEXT || r.call == TEE_SIM_OPEN_SESSION ||
        r.call == TEE_SIM_INVOKE_COMMAND || r.misuse != 0) {
        o << " = " << tee_sim_result_name(r.result);
    }
    if (r.misuse != 0) {
        o << " MISUSE";
    }
    return o.str();
}

} // namespace

std::string Ending::Words() const {
    if (signaled) {
        return "killed by signal " + std::to_string(code) + " (" + strsignal(code) + ")";
    }
    return "exited with status " + std::to_string(code);
}

Ending Run(const std::function<void()> &body) {
    Ending ending{true, 0, "", ""};
    std::string dir = scratchBase() + "/caseXXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        ADD_FAILURE() << "no case folder: " << strerror(errno);
        return ending;
    }
    fflush(stdout);
    fflush(stderr);
    const pid_t pid = fork();
    if (pid < 0) {
        ADD_FAILURE() << "cannot fork: " << strerror(errno);
        removeTree(dir);
        return ending;
    }
    if (pid == 0) {
        // An abort is an expected ending for some cases: no core files.
        const struct rlimit noCore = {0, 0};
        setrlimit(RLIMIT_CORE, &noCore);
        const int realErr = dup(2);
        auto &listeners = ::testing::UnitTest::GetInstance()->listeners();
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new ChildReporter(realErr));
        g_caseDir = dir;
        bool ok = chdir(dir.c_str()) == 0 && mkdir("Customer", 0755) == 0 && mkdir("tmp", 0755) == 0;
        const int out = open((dir + "/stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int err = open((dir + "/stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ok = ok && out >= 0 && err >= 0 && dup2(out, 1) == 1 && dup2(err, 2) == 2;
        if (!ok) {
            dprintf(realErr, "fresh child: cannot set up %s: %s\n", dir.c_str(), strerror(errno));
            _exit(3);
        }
        close(out);
        close(err);
        body();
        fflush(stdout);
        fflush(stderr);
        _exit(::testing::Test::HasFailure() ? 1 : 0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ending.signaled = WIFSIGNALED(status);
    ending.code = ending.signaled ? WTERMSIG(status) : WEXITSTATUS(status);
    ending.out = ReadFile(dir + "/stdout");
    ending.err = ReadFile(dir + "/stderr");
    removeTree(dir);
    return ending;
}

void Fresh(const std::function<void()> &body) {
    const Ending e = Run(body);
    if (e.signaled) {
        ADD_FAILURE() << "the fresh child was " << e.Words() << "; its standard error:\n"
                      << e.err << "its standard output:\n"
                      << e.out;
    } else {
        EXPECT_EQ(e.code, 0) << "the fresh child failed (see above)";
    }
}

std::string TakeStdout() { return takeFrom("stdout", &g_stdoutTaken); }
std::string TakeStderr() { return takeFrom("stderr", &g_stderrTaken); }

void WriteFile(const std::string &path, const std::string &content) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    EXPECT_TRUE(out.good()) << path;
}

std::string ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool FileExists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

void ScriptClock(const std::vector<Sample> &samples) {
    g_clock.insert(g_clock.end(), samples.begin(), samples.end());
}

void ScriptDurations(const std::vector<std::pair<uint32_t, uint32_t>> &startEnd) {
    for (const auto &p : startEnd) {
        g_clock.push_back({static_cast<time_t>(p.first / 1000), static_cast<unsigned short>(p.first % 1000)});
        g_clock.push_back(
            {static_cast<time_t>(p.second / 1000), static_cast<unsigned short>(p.second % 1000)});
    }
}

int ClockReads() { return g_clockReads; }

std::string TakeTranscript() {
    std::string s;
    const size_t n = tee_sim_transcript_size();
    for (; g_transcriptTaken < n; ++g_transcriptTaken) {
        s += describe(*tee_sim_transcript(g_transcriptTaken));
        s += '\n';
    }
    return s;
}

std::string OpenLines(const char *uuid) {
    const std::string init = tee_sim_client_mode() == TEE_SIM_CLIENT_UPSTREAM
                                 ? "init opteearmtz00 = TEEC_ERROR_ITEM_NOT_FOUND\ninit NULL = TEEC_SUCCESS\n"
                                 : "init opteearmtz00 = TEEC_SUCCESS\n";
    return init + "open " + uuid + " login=0 op=none = TEEC_SUCCESS\n";
}

std::string CloseLines() { return "close\nfinalize\n"; }

std::string Banner() {
    return std::string("[version] VARNOK VARNOK-01.00.20180622 ") + varnok::kBuildDate + " " +
           varnok::kBuildTime + " git commit " + varnok::kGitCommit + " \n ";
}

std::string LevelBanner(int32_t level) {
    return "\n===========[VARNOK]======================\n Now debug level is " + std::to_string(level) +
           " \n 0 : none\n 1 : redirect to UART\n 2 : redirect to " + kProfileFile +
           "\n=========================================\n\n";
}

std::string UuidText(const TEEC_UUID &u) {
    char s[40];
    snprintf(s, sizeof s, "%08x-%04x-%04x-%02x%02x%02x%02x%02x%02x%02x%02x", u.timeLow, u.timeMid,
             u.timeHiAndVersion, u.clockSeqAndNode[0], u.clockSeqAndNode[1], u.clockSeqAndNode[2],
             u.clockSeqAndNode[3], u.clockSeqAndNode[4], u.clockSeqAndNode[5], u.clockSeqAndNode[6],
             u.clockSeqAndNode[7]);
    return s;
}

PhysBuffer &MapBuffer(uint32_t phys, uint32_t length, uint32_t extra) {
    uint64_t size = static_cast<uint64_t>(length) + extra;
    if (size < 8) {
        size = 8;
    }
    g_buffers.push_back(PhysBuffer{phys, std::vector<uint8_t>(static_cast<size_t>(size))});
    PhysBuffer &b = g_buffers.back();
    for (size_t i = 8; i < b.bytes.size(); ++i) {
        b.bytes[i] = static_cast<uint8_t>(i * 7);
    }
    memcpy(b.bytes.data() + 4, &extra, sizeof extra);
    EXPECT_EQ(halvex_sim_map(phys, static_cast<uint32_t>(b.bytes.size()), b.bytes.data()), 0);
    return b;
}

TeePassInfo Pass(const PhysBuffer &buffer, uint32_t taValue, uint32_t length) {
    return TeePassInfo{0xDEADBEEFu, taValue, buffer.phys, length};
}

std::vector<uint8_t> RecordBytes(const std::vector<Record> &records) {
    std::vector<uint8_t> bytes(records.size() * TA_PROFILE_RECORD_SIZE);
    for (size_t i = 0; i < records.size(); ++i) {
        ProfileRecord r;
        memset(&r, 0, sizeof r);
        memcpy(r.name, records[i].name.data(), std::min(records[i].name.size(), sizeof r.name));
        r.time_ms = records[i].time_ms;
        memcpy(bytes.data() + i * TA_PROFILE_RECORD_SIZE, &r, sizeof r);
    }
    return bytes;
}

void AnswerRecords(const std::vector<Record> &records) {
    const std::vector<uint8_t> bytes = RecordBytes(records);
    AnswerRaw(bytes, bytes.size());
}

void AnswerRaw(const std::vector<uint8_t> &bytes, size_t reportedSize) {
    static std::vector<uint8_t> kept; // the stand-in keeps the pointer
    kept = bytes;
    svp_ta_sim_set_profile_answer(kept.data(), kept.size(), reportedSize);
}

} // namespace vt

// The library's wall-clock sampling, interposed so the tests decide what
// time it is. Resolved before libc's because the executable comes first.
extern "C" int ftime(struct timeb *tb) {
    ++vt::g_clockReads;
    if (!vt::g_clock.empty()) {
        tb->time = vt::g_clock.front().seconds;
        tb->millitm = vt::g_clock.front().millis;
        vt::g_clock.pop_front();
    } else {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tb->time = ts.tv_sec;
        tb->millitm = static_cast<unsigned short>(ts.tv_nsec / 1000000);
    }
    tb->timezone = 0;
    tb->dstflag = 0;
    return 0;
}
