// SPDX-License-Identifier: BSD-2-Clause
// The kit's cleanup of a case folder: it runs as root in CI, over trees in
// which cases plant links to folders outside them on purpose. Whatever a
// link points at must keep its mode and its entries; only the tree goes.
#include <sys/stat.h>
#include <unistd.h>

#include <string.h>

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "kit/kit.h"

namespace {

mode_t ModeOf(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : static_cast<mode_t>(-1);
}

bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// Where the tree's links lead: a folder of the case's own beside the tree,
// never a system folder. Its modes are ones the cleanup would never set.
struct Outside {
    std::string dir;
    std::string folder; // mode 0751, holding file (0604) and sub/ (0705)
    std::string file;

    Outside() : dir(vt::NewCaseFolder(vt::ScratchBase("VARNOK_TEST_SCRATCH_DIR"), "kit-outside-")) {
        folder = dir + "/target";
        file = folder + "/kept";
        mkdir(folder.c_str(), 0700);
        mkdir((folder + "/sub").c_str(), 0705);
        vt::PutFile(file.c_str(), "kept\n", 5);
        chmod(file.c_str(), 0604);
        chmod(folder.c_str(), 0751);
    }
    ~Outside() {
        chmod(folder.c_str(), 0700);
        vt::RemoveTree(dir);
    }
    void ExpectUntouched() const {
        EXPECT_EQ(ModeOf(folder), 0751u);
        EXPECT_EQ(ModeOf(folder + "/sub"), 0705u);
        EXPECT_EQ(ModeOf(file), 0604u);
        EXPECT_EQ(vt::GetFile(file.c_str()), "kept\n");
    }
};

struct LinkCase {
    const char *name;
    const char *at;     // the link, inside the tree
    bool absolute;      // to the outside folder by its absolute path, else by ../
    const char *target; // within the outside folder: "" the folder, "kept" its file
    mode_t parentMode;  // the mode the link's folder is left with, as a case may leave it
};

class RemoveTreeLinks : public testing::TestWithParam<LinkCase> {};

TEST_P(RemoveTreeLinks, LeaveWhatTheyPointAtAlone) {
    const LinkCase &c = GetParam();
    const Outside outside;
    ASSERT_FALSE(outside.dir.empty());
    const std::string tree = vt::NewCaseFolder(vt::ScratchBase("VARNOK_TEST_SCRATCH_DIR"), "kit-tree-");
    ASSERT_FALSE(tree.empty());

    const std::string link = tree + "/" + c.at;
    const std::string parent = link.substr(0, link.rfind('/'));
    for (size_t slash = tree.size() + 1; (slash = link.find('/', slash)) != std::string::npos; ++slash) {
        mkdir(link.substr(0, slash).c_str(), 0755);
    }
    // Both folders lie in the same scratch base: a relative link climbs out
    // of its folders and the tree, then goes down into the outside folder.
    std::string to;
    if (c.absolute) {
        to = outside.folder;
    } else {
        for (size_t i = 0; i <= static_cast<size_t>(std::count(c.at, c.at + strlen(c.at), '/')); ++i) {
            to += "../";
        }
        to += outside.folder.substr(outside.dir.rfind('/') + 1);
    }
    if (*c.target != '\0') {
        to += std::string("/") + c.target;
    }
    ASSERT_EQ(symlink(to.c_str(), link.c_str()), 0) << to;
    struct stat through;
    ASSERT_EQ(stat(link.c_str(), &through), 0) << "the link must resolve: " << to;
    chmod(parent.c_str(), c.parentMode);

    vt::RemoveTree(tree);

    EXPECT_FALSE(Exists(tree)) << "the tree must be gone";
    outside.ExpectUntouched();
}

INSTANTIATE_TEST_SUITE_P(
    Kit, RemoveTreeLinks,
    testing::Values(LinkCase{"AbsoluteToAFolder", "lib", true, "", 0755},
                    LinkCase{"RelativeToAFolder", "deep/er/lib", false, "", 0755},
                    LinkCase{"AbsoluteToAFile", "Customer/varnok.ini", true, "kept", 0755},
                    LinkCase{"RelativeToAFile", "Customer/uuid", false, "kept", 0755},
                    LinkCase{"InAnUnreadableFolder", "locked/lib", true, "", 0},
                    LinkCase{"InAWriteOnlyFolder", "locked/lib", false, "", 0300}),
    [](const testing::TestParamInfo<LinkCase> &param) { return std::string(param.param.name); });

// Folders a case left unreadable or unwritable are still removed, with all
// they hold.
TEST(RemoveTree, RemovesFoldersACaseLockedUp) {
    const std::string tree = vt::NewCaseFolder(vt::ScratchBase("VARNOK_TEST_SCRATCH_DIR"), "kit-tree-");
    ASSERT_FALSE(tree.empty());
    const std::string inner = tree + "/a/b";
    mkdir((tree + "/a").c_str(), 0755);
    mkdir(inner.c_str(), 0755);
    vt::PutFile((inner + "/f").c_str(), "x", 1);
    chmod((inner + "/f").c_str(), 0);
    chmod(inner.c_str(), 0);
    chmod((tree + "/a").c_str(), 0500);

    vt::RemoveTree(tree);

    EXPECT_FALSE(Exists(tree));
}

} // namespace
