// SPDX-License-Identifier: BSD-2-Clause
// A library that the library under test depends on, for the unload tests:
// loaded before it, so its destructor runs after the library's at exit,
// where it makes the request it was given (as a host's other libraries may
// still call in while the process ends).
using LateRequest = void (*)();

namespace {
LateRequest g_request;

__attribute__((destructor)) void requestLate() {
    if (g_request != nullptr) {
        g_request();
    }
}
} // namespace

extern "C" __attribute__((visibility("default"))) void vt_late_request_set(LateRequest request) {
    g_request = request;
}
