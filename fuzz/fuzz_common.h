/* SPDX-License-Identifier: BSD-2-Clause */
// Shared by the fuzz targets, on top of the test kit (tests/kit): the fuzz
// copy of the library reads and writes its files (vt::kUuidFile and the
// others) relative to the working directory, so each process works in a
// scratch folder of its own; the library's standard output goes to a file
// there, so each input's messages can be compared whole, with the kit's
// console texts. A mismatch aborts, naming where the texts first differ:
// libFuzzer and the replay report it as a crash.
// Folders and files named on the command line are taken from the folder
// the fuzzer was started in, and crash files are written there.
#ifndef VARNOK_FUZZ_COMMON_H
#define VARNOK_FUZZ_COMMON_H

#include <fcntl.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/timeb.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kit.h"
#include "messages.h"
#include "tee_sim.h"

namespace vf {

inline std::string &scratchDir() {
    static std::string dir;
    return dir;
}

inline int &baselineFds() {
    static int n = -1;
    return n;
}

// A finding: libFuzzer and the replay report the abort with the input.
[[noreturn]] inline void fail(const std::string &what) {
    fprintf(stderr, "varnok fuzz check failed: %s\n", what.c_str());
    abort();
}

inline std::string str(uint64_t v) { return std::to_string(v); }

// Where the texts first differ, not both whole.
inline void expectEqual(const std::string &got, const std::string &want, const char *what) {
    const std::string difference = vt::FirstDifference(got, want);
    if (!difference.empty()) {
        fail(std::string(what) + ": " + difference);
    }
}

inline void writeFile(const char *path, const void *data, size_t size) {
    if (!vt::PutFile(path, data, size)) {
        fail(std::string("cannot write ") + path);
    }
}

inline std::string readFile(const char *path) { return vt::GetFile(path); }

// Everything the library printed since the last call; the captured file is
// emptied each time, so that a long run does not grow it.
inline std::string takeStdout() {
    std::string s;
    off_t at = 0;
    vt::TakeWritten(1, &at, &s);
    if (!vt::RewindCapture(1)) {
        fail("cannot rewind the captured standard output");
    }
    return s;
}

// What an interposed ftime answers: the given wall-clock milliseconds.
inline int setTime(struct timeb *tb, uint32_t ms) {
    tb->time = static_cast<time_t>(ms / 1000);
    tb->millitm = static_cast<unsigned short>(ms % 1000);
    tb->timezone = 0;
    tb->dstflag = 0;
    return 0;
}

inline void removeScratch() {
    if (!scratchDir().empty()) {
        vt::RemoveTree(scratchDir());
    }
}

inline std::string anchored(const std::string &path, const std::string &from) {
    return path.empty() || path[0] == '/' ? path : from + "/" + path;
}

// One of libFuzzer's -name=value flags, with its path anchored when it
// names one.
inline std::string anchoredFlag(const std::string &arg, const std::string &from) {
    static const char *const kPathFlags[] = {
        "artifact_prefix",    "exact_artifact_path", "dict",
        "merge_control_file", "features_dir",        "mutation_graph_file",
        "data_flow_trace",    "collect_data_flow",   "stop_file"};
    const size_t eq = arg.find('=');
    if (eq == std::string::npos || arg.compare(0, 2, "--") == 0) {
        return arg;
    }
    const std::string name = arg.substr(1, eq - 1);
    const std::string value = arg.substr(eq + 1);
    if (name == "seed_inputs") {
        // A comma-separated list of files, or @ and a file naming them.
        if (value.compare(0, 1, "@") == 0) {
            return "-seed_inputs=@" + anchored(value.substr(1), from);
        }
        std::string list;
        for (size_t at = 0; at <= value.size();) {
            const size_t comma = std::min(value.find(',', at), value.size());
            list += (at == 0 ? "" : ",") + anchored(value.substr(at, comma - at), from);
            at = comma + 1;
        }
        return "-seed_inputs=" + list;
    }
    for (const char *flag : kPathFlags) {
        if (name == flag) {
            return "-" + name + "=" + anchored(value, from);
        }
    }
    return arg;
}

// libFuzzer reads its arguments after LLVMFuzzerInitialize, once the
// process has moved to its scratch folder: inputs and path flags given
// relative to the starting folder are made absolute first, and crash files
// go to that folder (libFuzzer's default prefix "./" would mean the
// scratch folder, removed at exit).
inline void anchorArguments(int *argc, char ***argv, const std::string &from) {
    static std::vector<std::string> args;
    static std::vector<char *> pointers;
    args.assign(*argv, *argv + *argc);
    bool prefixGiven = false;
    for (size_t i = 1; i < args.size(); ++i) {
        std::string &a = args[i];
        if (a == "-ignore_remaining_args=1") {
            break; // the rest belongs to the target, not to libFuzzer
        }
        prefixGiven = prefixGiven || a.compare(0, 17, "-artifact_prefix=") == 0;
        a = a.empty() || a[0] != '-' ? anchored(a, from) : anchoredFlag(a, from);
    }
    if (!prefixGiven && !args.empty()) {
        args.insert(args.begin() + 1, "-artifact_prefix=" + from + "/");
    }
    pointers.clear();
    // Non-const: data() gives the char * that libFuzzer's argv holds.
    // cppcheck-suppress constVariableReference
    for (std::string &a : args) {
        pointers.push_back(a.data());
    }
    pointers.push_back(nullptr);
    *argc = static_cast<int>(args.size());
    *argv = pointers.data();
}

// Once per process, before the first input: the arguments are anchored to
// the starting folder, the scratch folder becomes the working directory
// and standard output is captured there.
inline void setup(int *argc, char ***argv) {
    std::string from(4096, '\0');
    if (getcwd(from.data(), from.size()) == nullptr) {
        fail("cannot read the working directory");
    }
    from.resize(strlen(from.c_str()));
    anchorArguments(argc, argv, from);
    const std::string base = vt::ScratchBase("VARNOK_FUZZ_SCRATCH");
    const std::string dir = vt::NewCaseFolder(base, "varnok-fuzz-");
    if (dir.empty()) {
        fail("cannot create a scratch folder under " + base);
    }
    scratchDir() = dir;
    atexit(removeScratch);
    fflush(stdout);
    if (chdir(dir.c_str()) != 0 || !vt::CaptureInto(1, "stdout")) {
        fail("cannot prepare " + dir);
    }
    baselineFds() = vt::OpenDescriptors();
}

// Called at the start of each input. libFuzzer opens files of its own
// after the setup (a merge keeps its control file open), so descriptors
// are counted again before the first input.
inline void startInput() {
    static bool started = false;
    if (!started) {
        baselineFds() = vt::OpenDescriptors();
        started = true;
    }
}

// What must hold after every input: no call on a closed session, the given
// number of sessions and contexts open, and no descriptor left behind.
inline void expectQuiet(uint32_t openSessions) {
    TeeSimBalance b;
    tee_sim_balance(&b);
    if (b.misuses != 0) {
        fail(str(b.misuses) + " calls on closed or unknown contexts or sessions");
    }
    if (tee_sim_open_sessions() != openSessions || tee_sim_open_contexts() != openSessions) {
        fail(str(tee_sim_open_sessions()) + " sessions and " + str(tee_sim_open_contexts()) +
             " contexts open, expected " + str(openSessions));
    }
    const int fds = vt::OpenDescriptors();
    if (fds != baselineFds()) {
        fail(std::to_string(fds) + " descriptors open, " + std::to_string(baselineFds()) +
             " before the first input");
    }
}

// The first line as a 36-byte line read leaves it: at most 35 characters,
// up to and including the first newline, the rest zero.
struct Line {
    char text[36];
};

inline Line firstLine(const uint8_t *data, size_t size) {
    Line l;
    memset(&l, 0, sizeof l);
    for (size_t i = 0; i < size && i < sizeof l.text - 1; ++i) {
        l.text[i] = static_cast<char>(data[i]);
        if (data[i] == '\n') {
            break;
        }
    }
    return l;
}

} // namespace vf

#endif
