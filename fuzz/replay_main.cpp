// SPDX-License-Identifier: BSD-2-Clause
// Runs a fuzz target over files, without libFuzzer: every file named, and
// every regular file in each folder named, in name order. Built with any
// compiler, so the corpora are replayed by the ordinary build's tests.
#include <dirent.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

bool isDirectory(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<std::string> filesIn(const std::string &dir) {
    std::vector<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (const dirent *e = readdir(d)) {
            const std::string path = dir + "/" + e->d_name;
            struct stat st;
            if (e->d_name[0] != '.' && stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
                names.push_back(path);
            }
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

int main(int argc, char **argv) {
    // Read everything first: the target moves to a scratch folder.
    std::vector<std::pair<std::string, std::string>> inputs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const std::vector<std::string> paths =
            isDirectory(arg) ? filesIn(arg) : std::vector<std::string>{arg};
        for (const std::string &path : paths) {
            std::ifstream in(path, std::ios::binary);
            if (!in) {
                fprintf(stderr, "cannot read %s\n", path.c_str());
                return 2;
            }
            inputs.emplace_back(
                path, std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        }
    }
    if (inputs.empty()) {
        fprintf(stderr, "usage: %s FILE_OR_FOLDER... (no input found)\n", argv[0]);
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    for (const auto &input : inputs) {
        // Named before it runs, so a crash shows which input it was.
        fprintf(stderr, "replaying %s\n", input.first.c_str());
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t *>(input.second.data()), input.second.size());
    }
    fprintf(stderr, "replayed %zu inputs\n", inputs.size());
    return 0;
}
