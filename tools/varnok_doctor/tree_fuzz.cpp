// SPDX-License-Identifier: BSD-2-Clause
// Fuzz target of what varnok-doctor reads from a tree it checks offline:
// the input, cut at each "\n@@\n", becomes the tree's UUID file, passwd,
// group, trusted application's file and level file, in that order, and
// the doctor checks the tree with --root --user media --json. Checked for
// every input:
//  - the doctor ends with 0 or 1, never a usage error;
//  - every line it prints is one JSON object, and only printable ASCII:
//    whatever bytes the files hold come out escaped.
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "doctor.h"

namespace {

[[noreturn]] void fail(const char *what, const std::string &out) {
    fprintf(stderr, "varnok fuzz check failed: %s\n%s\n", what, out.c_str());
    abort();
}

std::string g_root;

void writeFile(const std::string &path, const std::string &bytes) {
    FILE *f = fopen(path.c_str(), "wb");
    if (f == nullptr) {
        perror(path.c_str());
        abort();
    }
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int * /*argc*/, char *** /*argv*/) {
    const char *scratch = getenv("VARNOK_FUZZ_SCRATCH");
    const char *tmp = getenv("TMPDIR");
    if (scratch == nullptr) {
        scratch = tmp != nullptr ? tmp : "/tmp";
    }
    std::string dir = std::string(scratch) + "/doctor-tree.XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) {
        perror("mkdtemp");
        abort();
    }
    g_root = dir;
    for (const char *folder : {"/Customer", "/etc", "/lib", "/lib/optee_armtz", "/dev", "/tmp"}) {
        mkdir((g_root + folder).c_str(), 0755);
    }
    writeFile(g_root + "/dev/tee0", "");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string input(reinterpret_cast<const char *>(data), size);
    std::vector<std::string> parts;
    for (size_t at = 0;;) {
        const size_t cut = input.find("\n@@\n", at);
        parts.push_back(input.substr(at, cut == std::string::npos ? std::string::npos : cut - at));
        if (cut == std::string::npos || parts.size() == 5) {
            break;
        }
        at = cut + 4;
    }
    parts.resize(5);
    const char *files[] = {"/Customer/OPTEE_UUID", "/etc/passwd", "/etc/group",
                           "/lib/optee_armtz/79f0049a-4098-8642-ab92-e65be0885f95.ta",
                           "/Customer/varnok.ini"};
    for (size_t i = 0; i < 5; ++i) {
        writeFile(g_root + files[i], parts[i]);
    }
    doctor::Setup setup = doctor::builtInSetup();
    setup.uuidFile = "/Customer/OPTEE_UUID";
    setup.levelFile = "/Customer/varnok.ini";
    setup.profileFile = "/tmp/decrypt_profile.txt";
    setup.taFolders = "/lib";
    setup.devFolder = "/dev";
    setup.etcFolder = "/etc";
    std::string words[] = {"varnok-doctor", "--root", g_root, "--user", "media", "--json"};
    char *argv[] = {words[0].data(), words[1].data(), words[2].data(), words[3].data(),
                    words[4].data(), words[5].data(), nullptr};
    char *text = nullptr;
    size_t length = 0;
    FILE *out = open_memstream(&text, &length);
    const int status = doctor::run(setup, 6, argv, out);
    fclose(out);
    const std::string said(text, length);
    free(text);
    if (status != 0 && status != 1) {
        fail("the doctor did not end with 0 or 1", said);
    }
    bool lineStart = true;
    for (const char c : said) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (lineStart && c != '{') {
            fail("a line that is no JSON object", said);
        }
        if (c != '\n' && (u < 0x20 || u >= 0x7f)) {
            fail("a byte that is not printable ASCII", said);
        }
        lineStart = c == '\n';
    }
    return 0;
}
