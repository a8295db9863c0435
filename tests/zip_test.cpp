#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/archive_support.h"
#include "support/support.h"
#include "util/zip.h"

using corvanta::testing::run_program;
using corvanta::testing::TempDir;
using corvanta::testing::write_bytes;
using corvanta::testing::write_file;

TEST(ZipWriter, MoreThan65535EntriesAreAllFound) {
    TempDir dir;
    auto writer = corvanta::zip::Writer::create();
    ASSERT_TRUE(writer.ok()) << writer.error();
    constexpr int kEntries = 70000;
    for (int i = 0; i < kEntries; ++i) {
        ASSERT_TRUE(writer->begin_file("f/" + std::to_string(i)).ok());
        const std::string data = std::to_string(i);
        ASSERT_TRUE(writer->write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size()).ok());
    }
    auto archive = writer->finish();
    ASSERT_TRUE(archive.ok()) << archive.error();
    write_bytes(dir / "many.zip", *archive);
    write_file(dir / "count.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    infos = zf.infolist()
    print(len(infos), zf.testzip(), zf.read(infos[-1]).decode(), infos[-1].filename, max(len(i.extra) for i in infos))
)PY");
    auto out = run_program("python3", {(dir / "count.py").string(), (dir / "many.zip").string()});
    EXPECT_EQ(out.out, "70000 None 69999 f/69999 0\n") << out.err;
    auto reader = corvanta::zip::Reader::open(*archive);
    ASSERT_TRUE(reader.ok()) << reader.error();
    EXPECT_EQ(reader->count(), static_cast<std::uint64_t>(kEntries));
}
