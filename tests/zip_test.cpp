#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "support/archive_support.h"
#include "support/support.h"
#include "util/files.h"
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

// Entries made by writers of their own, in memory or in a file, and added as
// parts, give the archive one writer alone gives; a writer whose part was
// taken takes nothing more.
TEST(ZipWriter, PartsAddedInOrderGiveTheSameArchive) {
    using corvanta::zip::Writer;
    TempDir dir;
    const std::vector<std::pair<std::string, std::string>> entries{
        {"a.txt", "alpha"}, {"empty", ""}, {"caf\xc3\xa9/b.bin", std::string(300000, 'b')}, {"c", "gamma"}};
    auto put = [](Writer& w, const std::pair<std::string, std::string>& e) {
        EXPECT_TRUE(w.begin_file(e.first).ok());
        EXPECT_TRUE(w.write(reinterpret_cast<const std::uint8_t*>(e.second.data()), e.second.size()).ok());
    };
    auto alone = Writer::create();
    ASSERT_TRUE(alone.ok());
    for (const auto& e : entries) put(*alone, e);
    auto expected = alone->finish();
    ASSERT_TRUE(expected.ok()) << expected.error();

    auto joined = Writer::create();
    ASSERT_TRUE(joined.ok());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        // Every other part comes from a file.
        corvanta::files::Fd file;
        auto w = i % 2 == 0 ? Writer::create() : [&] {
            auto made = corvanta::files::unnamed_temp_file(dir.path());
            if (made.ok()) file = std::move(*made);
            return Writer::to_file(file.get());
        }();
        ASSERT_TRUE(w.ok()) << w.error();
        put(*w, entries[i]);
        auto part = w->take_part();
        ASSERT_TRUE(part.ok()) << part.error();
        EXPECT_EQ(part->count, 1u);
        EXPECT_FALSE(w->begin_file("more").ok());
        ASSERT_TRUE(joined->add_part(*part).ok());
    }
    auto got = joined->finish();
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *expected);
}
