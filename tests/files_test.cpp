#include <gtest/gtest.h>

#include <filesystem>

#include "support/support.h"
#include "util/files.h"

using namespace corvanta;
using corvanta::testing::read_file;
using corvanta::testing::TempDir;
using corvanta::testing::write_file;

namespace fs = std::filesystem;

TEST(LoaderCopy, CopiesTreesAndReportsTheFirstError) {
    TempDir dir;
    write_file(dir / "src/a.txt", "a");
    write_file(dir / "src/nested/deeper/b.txt", "b");
    fs::create_directories(dir / "src/empty");
    fs::create_symlink(dir / "src/a.txt", dir / "src/link.txt");
    write_file(dir / "dst/a.txt", "old a");
    ASSERT_TRUE(files::copy_tree(dir / "src", dir / "dst", files::LinkPolicy::CopyTargets).ok());
    EXPECT_EQ(read_file(dir / "dst/a.txt"), "a");
    EXPECT_EQ(read_file(dir / "dst/nested/deeper/b.txt"), "b");
    EXPECT_TRUE(fs::is_directory(dir / "dst/empty"));
    EXPECT_FALSE(fs::is_symlink(dir / "dst/link.txt")) << "a link's target is copied";
    EXPECT_EQ(read_file(dir / "dst/link.txt"), "a");

    // A link to a folder is not followed into: it is copied as a file and fails.
    fs::create_directory_symlink(dir / "src/nested", dir / "src/zz-dirlink");
    EXPECT_FALSE(files::copy_tree(dir / "src", dir / "dst2", files::LinkPolicy::CopyTargets).ok());
    auto missing = files::copy_tree(dir / "nope", dir / "dst3", files::LinkPolicy::CopyTargets);
    EXPECT_EQ(missing.error(), "No such file or directory");
    EXPECT_TRUE(fs::is_directory(dir / "dst3"));
}
