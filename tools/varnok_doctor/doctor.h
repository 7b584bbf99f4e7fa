/* SPDX-License-Identifier: BSD-2-Clause */
// varnok-doctor: why the secure session does or does not open, checked the
// way libvarnok itself goes about it. The checks live here, apart from
// main(), so that the tests run them in-process against the stand-ins.
#ifndef VARNOK_DOCTOR_H
#define VARNOK_DOCTOR_H

#include <stdio.h>

namespace doctor {

// What the checks look at. The built-in setup is the library's own build
// settings; the tests give folders of their scratch trees instead.
struct Setup {
    const char *uuidFile;
    const char *levelFile;
    const char *profileFile;
    const char *contextName;       // nullptr: NULL only, as the library asks
    const char *taFolders;         // where tee-supplicant loads from, ':'-separated
    const char *devFolder;         // device nodes
    const char *procFolder;        // running processes
    bool standIn;                  // the client is the host stand-in: no device, no supplicant
    const char *supplicantFolders; // where tee-supplicant is installed, ':'-separated
    const char *etcFolder;         // passwd and group, for --user (under --root: the tree's)
    // The live TEE checks run in a child process; nullptr, or what it calls
    // last (the tests collect what crossed the client API there).
    void (*teeChildEnd)();
    // The bits of time_t the library and the tools were built with.
    int timeBits;
    // What the child of the live TEE checks calls first; nullptr, or a
    // test's way to play a client that crashes or is slow to start.
    void (*teeChildStart)();
};

Setup builtInSetup();

// Runs the checks the command line asks for and prints them on out; usage
// errors go to standard error. The exit status: 0 nothing failed, 1
// something did, 2 bad usage.
int run(const Setup &setup, int argc, char **argv, FILE *out);

} // namespace doctor

// The command with the built-in setup.
int doctorRun(int argc, char **argv, FILE *out);

#endif
