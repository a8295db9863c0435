// Whole-file reads (the bytes as they are, and the system's text for what
// cannot be read; the strict policy refuses links and special files without
// hanging on a FIFO) and tree copies.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/support.h"
#include "util/files.h"

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::TempDir;
using files::ReadPolicy;

struct ReadCase {
    const char* name;
    // Puts something at dir/"it".
    std::function<void(const fs::path& dir)> make;
    ReadPolicy policy;
    std::string contents;  // when read
    std::string error;     // when refused
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

void write(const fs::path& path, const std::string& bytes) { testing::write_file(path, bytes); }

const std::string kBytes = std::string("first line\n\0second\xff", 19);

class ReadFileTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadFileTest, GivesTheBytesOrTheSystemsReason) {
    const ReadCase& c = GetParam();
    TempDir dir;
    if (c.make) c.make(dir.path());
    auto read = files::read_file(dir / "it", c.policy);
    if (c.error.empty()) {
        ASSERT_TRUE(read.ok()) << read.error();
        EXPECT_EQ(*read, c.contents);
    } else {
        ASSERT_FALSE(read.ok());
        EXPECT_EQ(read.error(), c.error);
    }
}

const ReadCase kReadCases[] = {
    {"bytes_as_they_are", [](const fs::path& d) { write(d / "it", kBytes); }, ReadPolicy::AnyFile, kBytes, ""},
    {"empty_file", [](const fs::path& d) { write(d / "it", ""); }, ReadPolicy::AnyFile, "", ""},
    {"larger_than_one_read", [](const fs::path& d) { write(d / "it", std::string(200000, 'x') + "end"); },
     ReadPolicy::AnyFile, std::string(200000, 'x') + "end", ""},
    {"nothing_there", nullptr, ReadPolicy::AnyFile, "", "No such file or directory"},
    {"a_folder", [](const fs::path& d) { fs::create_directory(d / "it"); }, ReadPolicy::AnyFile, "", "Is a directory"},
    {"through_a_link",
     [](const fs::path& d) {
         write(d / "target", "linked");
         fs::create_symlink(d / "target", d / "it");
     },
     ReadPolicy::AnyFile, "linked", ""},
    {"strict_regular_file", [](const fs::path& d) { write(d / "it", kBytes); }, ReadPolicy::NoLinkNoSpecial, kBytes,
     ""},
    {"strict_refuses_a_link",
     [](const fs::path& d) {
         write(d / "target", "linked");
         fs::create_symlink(d / "target", d / "it");
     },
     ReadPolicy::NoLinkNoSpecial, "", "Too many levels of symbolic links"},
    {"strict_refuses_a_fifo_without_waiting_for_a_writer",
     [](const fs::path& d) { ASSERT_EQ(::mkfifo((d / "it").c_str(), 0600), 0); }, ReadPolicy::NoLinkNoSpecial, "",
     "Not a regular file"},
    {"strict_folder", [](const fs::path& d) { fs::create_directory(d / "it"); }, ReadPolicy::NoLinkNoSpecial, "",
     "Is a directory"},
};
INSTANTIATE_TEST_SUITE_P(Cases, ReadFileTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvanta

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
