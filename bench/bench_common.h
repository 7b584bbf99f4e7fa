/* SPDX-License-Identifier: BSD-2-Clause */
// What the benchmark and the request loop share: a scratch folder for the
// library's relative files (the test kit's), the request buffer in simulated physical
// memory, and the minimal hand-written client that is the yardstick.
#ifndef VARNOK_BENCH_COMMON_H
#define VARNOK_BENCH_COMMON_H

#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "halvex_sim.h"
#include "kit.h"
extern "C" { // older TEE client headers have no guards of their own
#include "tee_client_api.h"
}
#include "varnok.h"
#include "varnok_ta.h"

namespace vb {

// The simulated trusted application reads every byte it is handed, so the
// buffer is kept small: what is measured is the path, not the data.
constexpr uint32_t kPhys = 0x20000000u;
constexpr uint32_t kLength = 16;
constexpr uint32_t kTaValue = 7;

// The request buffer; its second word, the extra length, is 0, so both the
// library and the bare client hand over kLength bytes.
inline uint8_t g_buffer[kLength];

inline bool mapBuffer() {
    memset(g_buffer, 0xA5, sizeof g_buffer);
    memset(g_buffer + 4, 0, 4);
    return halvex_sim_map(kPhys, kLength, g_buffer) == 0;
}

inline TeePassInfo pass() { return TeePassInfo{0, kTaValue, kPhys, kLength}; }

inline bool writeFile(const char *path, const char *text) { return vt::PutFile(path, text, strlen(text)); }

// A folder of the kit's under $TMPDIR (or /tmp) as working directory, with
// the folders of the library's files and the default UUID file; removed
// again at the end.
class ScratchDir {
  public:
    bool enter() {
        path_ = vt::NewCaseFolder(vt::ScratchBase(nullptr), "varnok-bench-");
        return !path_.empty() && chdir(path_.c_str()) == 0 && writeFile(vt::kUuidFile, vt::kDefaultUuidLine);
    }
    ScratchDir() = default;
    ScratchDir(const ScratchDir &) = delete;
    ScratchDir &operator=(const ScratchDir &) = delete;
    ~ScratchDir() {
        if (!path_.empty() && chdir("/") == 0) {
            vt::RemoveTree(path_);
        }
    }
    const char *path() const { return path_.c_str(); }

  private:
    std::string path_;
};

// The yardstick: what a client written by hand for command 258 does, as
// OP-TEE's example clients do it: its own context and session, and per
// request a cleared operation, filled and invoked.
class BareClient {
  public:
    bool open() {
        const TEEC_UUID uuid = TA_SVP_UUID;
        uint32_t origin = 0;
        // An upstream client (Debian's) knows only NULL and "optee-tz".
        TEEC_Result res = TEEC_InitializeContext("opteearmtz00", &ctx_);
        if (res == TEEC_ERROR_ITEM_NOT_FOUND) {
            res = TEEC_InitializeContext(nullptr, &ctx_);
        }
        if (res != TEEC_SUCCESS) {
            return false;
        }
        if (TEEC_OpenSession(&ctx_, &session_, &uuid, TEEC_LOGIN_PUBLIC, nullptr, nullptr, &origin) !=
            TEEC_SUCCESS) {
            TEEC_FinalizeContext(&ctx_);
            return false;
        }
        open_ = true;
        return true;
    }
    BareClient() = default;
    BareClient(const BareClient &) = delete;
    BareClient &operator=(const BareClient &) = delete;
    ~BareClient() {
        if (open_) {
            TEEC_CloseSession(&session_);
            TEEC_FinalizeContext(&ctx_);
        }
    }
    // Not inlined, so that the compiler cannot hoist the clearing and
    // filling out of a benchmark loop: every request builds its operation.
    __attribute__((noinline)) TEEC_Result request() {
        TEEC_Operation op;
        memset(&op, 0, sizeof op);
        op.paramTypes = TA_DECRYPT_ADD_CODEC_PATTERN_PARAM_TYPES;
        op.params[0].value.a = kTaValue;
        op.params[0].value.b = kLength;
        op.params[1].tmpref.buffer = g_buffer;
        op.params[1].tmpref.size = kLength;
        op.params[2].tmpref.buffer = records_;
        op.params[2].tmpref.size = sizeof records_;
        return TEEC_InvokeCommand(&session_, TA_CMD_DECRYPT_ADD_CODEC_PATTERN, &op, &origin_);
    }

  private:
    TEEC_Context ctx_{};
    TEEC_Session session_{};
    uint32_t origin_ = 0;
    bool open_ = false;
    ProfileRecord records_[TA_PROFILE_RECORD_MAX]{};
};

} // namespace vb

#endif
