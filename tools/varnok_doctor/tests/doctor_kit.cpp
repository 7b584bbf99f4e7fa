// SPDX-License-Identifier: BSD-2-Clause
// What varnok-doctor's test files share (doctor_kit.h).

#include "doctor_kit.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "doctor.h"
#include "harness.h"
#include "tee_sim.h"

#if VARNOK_DOCTOR_SHA256
#include <nettle/sha2.h>
#endif

namespace doctor_test {

std::string parentOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void makeFolders(const std::string &path) {
    if (path.empty()) {
        return;
    }
    makeFolders(parentOf(path));
    mkdir(path.c_str(), 0755);
}

void makeTree(const std::vector<Entry> &tree) {
    makeFolders("proc/1");
    vt::WriteFile("proc/1/comm", "init\n");
    for (const Entry &e : tree) {
        makeFolders(parentOf(e.path));
        switch (e.kind) {
        case Kind::File:
            vt::WriteFile(e.path, e.content);
            break;
        case Kind::Dir:
            makeFolders(e.path);
            break;
        case Kind::Link:
            ASSERT_EQ(symlink(e.content.c_str(), e.path), 0) << e.path << ": " << strerror(errno);
            break;
        case Kind::HardLink:
            ASSERT_EQ(link(e.content.c_str(), e.path), 0) << e.path << ": " << strerror(errno);
            break;
        }
    }
}

namespace {

// Every FAIL and warn has its remedy, right under it (text) or in a field
// of its own (JSON); a remedy line never starts with a status word, so a
// look at the status column finds only checks.
void expectRemedies(const std::string &out) {
    std::vector<std::string> lines;
    for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        lines.push_back(out.substr(at, nl - at));
    }
    const std::string remedy = "      remedy:     ";
    for (size_t i = 0; i < lines.size(); ++i) {
        const std::string &l = lines[i];
        const bool flagged = l.rfind("FAIL  ", 0) == 0 || l.rfind("warn  ", 0) == 0;
        const bool json = l.rfind('{', 0) == 0;
        const bool jsonFlagged = json && (l.find("\"status\":\"FAIL\"") != std::string::npos ||
                                          l.find("\"status\":\"warn\"") != std::string::npos);
        if (flagged) {
            EXPECT_TRUE(i + 1 < lines.size() && lines[i + 1].rfind(remedy, 0) == 0)
                << "no remedy under: " << l;
        } else if (l.rfind(remedy, 0) == 0) {
            EXPECT_TRUE(i > 0 &&
                        (lines[i - 1].rfind("FAIL  ", 0) == 0 || lines[i - 1].rfind("warn  ", 0) == 0))
                << "a remedy under no FAIL or warn: " << l;
            EXPECT_GT(l.size(), remedy.size());
        }
        if (json) {
            EXPECT_EQ(l.find("\"remedy\":") != std::string::npos, jsonFlagged) << l;
        }
    }
}

std::string le32(uint32_t v) {
    return {static_cast<char>(v & 0xff), static_cast<char>((v >> 8) & 0xff),
            static_cast<char>((v >> 16) & 0xff), static_cast<char>(v >> 24)};
}
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }

std::string sha256(const std::string &data) {
    unsigned char out[32] = {};
#if VARNOK_DOCTOR_SHA256
    struct sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, data.size(), reinterpret_cast<const uint8_t *>(data.data()));
    sha256_digest(&ctx, sizeof out, out);
#else
    static_cast<void>(data); // no digest to make: the doctor checks none
#endif
    return std::string(reinterpret_cast<const char *>(out), sizeof out);
}

} // namespace

Outcome runDoctor(const doctor::Setup &setup, const std::vector<std::string> &args) {
    std::vector<std::string> words = {"varnok-doctor"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv = vt::ArgvOf(words);
    vt::MemoryFile out;
    const int status = doctor::run(setup, static_cast<int>(words.size()), argv.data(), out.get());
    Outcome r{status, out.take()};
    expectRemedies(r.out);
    return r;
}

// Whatever the diagnosis, the doctor leaves the TEE as it found it.
void expectBalanced() {
    const TeeSimBalance b = vt::Balance();
    EXPECT_EQ(b.contexts_opened, b.contexts_closed);
    EXPECT_EQ(b.sessions_opened, b.sessions_closed);
    EXPECT_EQ(b.misuses, 0u);
}

// The live TEE checks run in a child of the doctor's: it leaves what
// crossed the client API in a file for the case, and its balance.
const char kChildCalls[] = "tee-calls";
void childEnds() {
    vt::WriteFile(kChildCalls, vt::TakeTranscript());
    expectBalanced();
    vt::ExitChild(vt::ChildFailures() != 0 ? 1 : 0);
}

void check(const Case &c) {
    vt::Fresh([&c] {
        makeTree(c.tree);
        tee_sim_set_client_mode(c.client);
        if (c.arm) {
            c.arm();
        }
        vt::TakeTranscript();
        doctor::Setup setup = *c.setup;
        setup.teeChildEnd = childEnds;
        const Outcome r = runDoctor(setup, c.args);
        EXPECT_EQ(r.out, kOverRealClient ? upstreamView(c.out) : c.out);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(vt::TakeTranscript(), ""); // nothing in the doctor's own process
        if (c.transcript != nullptr) {
            EXPECT_EQ(vt::FileExists(kChildCalls) ? vt::ReadFile(kChildCalls) : "",
                      vt::KernelView(c.transcript));
        }
        expectBalanced();
    });
}

void failOpen(TEEC_Result result, uint32_t origin) {
    tee_sim_fail_origin(TEE_SIM_OPEN_SESSION, 0, 0, result, origin);
}

// An answer as the doctor names it.
std::string resultName(TEEC_Result result) {
    char hex[16];
    snprintf(hex, sizeof hex, "%08x", result);
    return std::string(tee_sim_result_name(result)) + " (0x" + hex + ")";
}

// The remedy line under a FAIL or a warning.
std::string rem(const std::string &text) { return "      remedy:     " + text + "\n"; }

std::string makeTa(uint32_t type, const std::string &image, uint16_t sigSize, uint32_t algo) {
    const std::string shdr = "HSTO" + le32(type) + le32(static_cast<uint32_t>(image.size())) + le32(algo) +
                             le16(32) + le16(sigSize);
    std::string between;
    if (type == 1 || type == 2) {
        between = kTaUuidOctets + le32(7);
    }
    if (type == 2) {
        between +=
            le32(0x40000810u) + le32(0) + le16(12) + le16(16) + std::string(12, 'i') + std::string(16, 't');
    }
    std::string signature(sigSize, '\0');
    unsigned state = static_cast<unsigned>(getpid());
    for (char &c : signature) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return shdr + sha256(shdr + between + image) + signature + between + image;
}

// How the doctor says it is whole.
std::string whole(const char *kind) {
#if VARNOK_DOCTOR_SHA256
    return std::string(kind) + " signed trusted application, whole: its sizes add up and its SHA-256 digest "
                               "matches";
#else
    return std::string(kind) + " signed trusted application: its sizes add up; its digest is not checked "
                               "(this build has no SHA-256)";
#endif
}

std::string uuidMissing(const std::string &file) {
    return "ok    uuid-file   " + file +
           " missing: the library uses the default UUID 79f0049a-4098-8642-ab92-e65be0885f95 (the file's "
           "form: "
           "79f0049a-4098-8642-ab92e65be0885f95)\n";
}

std::string taFileMissing(const std::string &folder) {
    return "warn  ta-file     no 79f0049a-4098-8642-ab92-e65be0885f95.ta or "
           "79f0049a-4098-8642-ab92e65be0885f95.ta "
           "in " +
           folder +
           ": it must be built into the secure OS, or opening it fails with TEEC_ERROR_ITEM_NOT_FOUND\n" +
           rem("install 79f0049a-4098-8642-ab92-e65be0885f95.ta into " + folder +
               ", unless the trusted application is built into the secure OS");
}

std::string levelMissing(const std::string &file) {
    return "ok    level-file  " + file + " missing: level 0, nothing announced, no reports\n";
}

// What the doctor says of a first-generation client's run, as it says it
// over a real client, which is upstream: its context falls back to NULL.
std::string upstreamView(const std::string &out) {
    std::string text = out;
    // The same two in JSON (--json): the context's "found" text.
    const std::string jsonDriver = "this build's client is the host stand-in (as a first-generation client)";
    const std::string jsonContext = "\"found\":\"\\\"opteearmtz00\\\": TEEC_SUCCESS (0x00000000)\"";
    const std::string jsonFallback =
        "\"found\":\"\\\"opteearmtz00\\\": TEEC_ERROR_ITEM_NOT_FOUND (0xffff0008), as an upstream client "
        "answers a name it does not know; NULL: TEEC_SUCCESS (0x00000000): the library falls back to the "
        "default TEE\"";
    for (const auto &[from, to] :
         {std::make_pair(kDriverFirstGen, kDriverUpstream), std::make_pair(kContextNamed, kContextFallback),
          std::make_pair(jsonDriver, std::string("this build's client is the host stand-in")),
          std::make_pair(std::string(" (as a first-generation client)"), std::string()),
          std::make_pair(jsonContext, jsonFallback)}) {
        for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
            text.replace(at, from.size(), to);
        }
    }
    return text;
}

} // namespace doctor_test
