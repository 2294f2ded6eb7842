// The private-file writer. Its writes are cut short in child processes, which
// this program forks while it has no other thread (it makes no application
// object).
#include "Core/PrivateFile.h"

#include "support/InterruptedWrite.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <string>

namespace {

namespace fs = std::filesystem;

std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

unsigned mode_of(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(PrivateFile, WritesTheWholeFileForItsOwnerAlone)
{
    struct Case {
        const char* name;
        const char* before; // null: no file yet
        std::string content;
    };
    const Case cases[] = {
        {"a new file", nullptr, R"({"access_token":"new"})"},
        {"over a longer file readable by all", "x", std::string(20000, 'o')},
        {"a shorter file over a longer one", nullptr, "{}"},
        {"empty content", nullptr, ""},
    };
    TempDir dir;
    const std::string path = dir.file("token");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.before) {
            dir.write("token", std::string(50000, 'b'));
            ::chmod(path.c_str(), 0644);
        }
        EXPECT_EQ(PrivateFile::write_atomically(path, c.content), "");
        EXPECT_EQ(read_file(path), c.content);
        EXPECT_EQ(mode_of(path), 0600u);
        EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"token"});
    }
    EXPECT_NE(PrivateFile::write_atomically(dir.file("no-such-folder/token"), "x"), "");
    EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"token"});
}

// A write that dies part way, wherever that is, leaves the old file as it
// was; what it left beside it, the clean-up finds and removes, and nothing else.
TEST(PrivateFile, AWriteCutShortLeavesTheOldFileWholeAndItsLeftoversAreRemoved)
{
    TempDir dir;
    const std::string path = dir.file(".spotify_cache");
    const std::string old_content = R"({"access_token":"old-token","expires_at":1700000000})";
    ASSERT_EQ(PrivateFile::write_atomically(path, old_content), "");
    // Neighbours that are not the writer's: they stay.
    const std::set<std::string> neighbours = {".spotify_cache.backup", ".spotify_cache-notes", "other-file"};
    for (const std::string& name : neighbours)
        dir.write(name, "keep me");

    const std::string new_content = R"({"access_token":")" + std::string(64 * 1024, 'n') + R"("})";
    for (const rlim_t allowed : {rlim_t(0), rlim_t(1), rlim_t(4096), rlim_t(60000)}) {
        SCOPED_TRACE(allowed);
        ASSERT_TRUE(interrupt_private_write(path, new_content, allowed)) << "the write was not cut short";
        EXPECT_EQ(read_file(path), old_content);
        EXPECT_EQ(mode_of(path), 0600u);
    }
    std::set<std::string> expected = neighbours;
    expected.insert(".spotify_cache");
    EXPECT_GT(names_in(dir.path()).size(), expected.size()) << "the cut writes left nothing to clean up";

    EXPECT_EQ(PrivateFile::remove_leftovers(path), 4);
    EXPECT_EQ(names_in(dir.path()), expected);
    EXPECT_EQ(read_file(path), old_content);
    EXPECT_EQ(PrivateFile::remove_leftovers(path), 0);
    // The leftovers of a file that does not exist (any more) go too.
    ASSERT_TRUE(interrupt_private_write(dir.file("gone"), new_content, 10));
    EXPECT_EQ(PrivateFile::remove_leftovers(dir.file("gone")), 1);
    EXPECT_EQ(names_in(dir.path()), expected);
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
