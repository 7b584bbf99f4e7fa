// SPDX-License-Identifier: BSD-2-Clause
// The live checks that reach the TEE: the context, the session and
// command 254.

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "doctor_internal.h"
#include "varnok_ta.h"

namespace doctor {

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

} // namespace doctor
