// Tool archives: packing a folder and unpacking an archive.
// Archives are read back by python3's zipfile and by unzip; hostile archives
// are crafted with python3's zipfile and patched bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/archive_support.h"
#include "support/support.h"
#include "tool_archive.h"
#include "util/process.h"

namespace {

namespace fs = std::filesystem;
using namespace corvanta::testing;
using Bytes = corvanta::zip::Bytes;
namespace tool_archive = corvanta::tool_archive;

// Two lower-case digits for each byte, the form in which the listing gives an entry's data, so
// that binary content can be compared as text. The bytes are taken as unsigned because a negative
// char would index before the digits: 0xE9 gives "e9".
std::string hex_of(const std::string& text) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Names in the order the file system lists them, as the packer walks.
std::vector<std::string> listing_order(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    return names;
}

// ---------------------------------------------------------------- packing

TEST(ZipDirectory, EntriesCarryFixedDateModeAndDeflateAsReadByZipfileAndUnzip) {
    TempDir dir;
    fs::path tool = dir / "tool";
    write_file(tool / "tool.py", "print('hello')\n");
    write_file(tool / "metadata.json", "{\n  \"name\": \"T\"\n}");
    write_file(tool / "empty.txt", "");
    // The file loses its execute and group bits here, yet the archive is expected to say 0755
    // below: the stored mode is fixed and not read from the file.
    fs::permissions(tool / "tool.py", fs::perms::owner_read | fs::perms::owner_write);
    // A real repository puts a .git folder with files into the tool, and the packer has to leave
    // it out.
    ASSERT_EQ(run_program("git", {"init", "-q", tool.string()}).status.code, 0);

    auto archive = tool_archive::pack_folder(tool);
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto listing = inspect(dir, *archive);
    ASSERT_TRUE(listing.is_object());
    EXPECT_TRUE(listing["bad"].is_null());

    std::vector<std::string> expected;
    // The expected names follow the directory listing instead of being sorted, because the packer
    // keeps that order and it varies between file systems. All files lie at the top level, so a
    // single listing is enough.
    for (const auto& name : listing_order(tool)) {
        if (name != ".git") expected.push_back(name);
    }
    EXPECT_EQ(entry_names(listing), expected);
    for (const auto& e : listing["entries"]) {
        SCOPED_TRACE(e["name"].get<std::string>());
        EXPECT_EQ(e["method"], 8);  // Deflate, also for the empty file
        EXPECT_EQ(e["date"], nlohmann::json({1980, 1, 1, 0, 0, 0}));
        // In octal, 0100000 marks a regular file and 0755 gives its permissions.
        EXPECT_EQ(e["mode"], 0100755);
        EXPECT_EQ(e["system"], 3);                // Unix
        EXPECT_EQ(e["flags"].get<int>() & 1, 0);  // not encrypted
        EXPECT_EQ(e["extra"], "");                // no large-file fields
        EXPECT_EQ(e["data"], hex_of(read_file(tool / e["name"].get<std::string>())));
    }

    // inspect has left the archive as inspect.zip in the temporary folder, so this step has to
    // come after it. A second, independent reader guards against an archive that only zipfile
    // accepts.
    auto unzip = run_program("unzip", {"-t", (dir / "inspect.zip").string()});
    EXPECT_EQ(unzip.status.code, 0) << unzip.out << unzip.err;
    EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
}

TEST(ZipDirectory, SkipListSubfoldersAndEmptyFolders) {
    TempDir dir;
    fs::path tool = dir / "tool";
    // The list mixes names to skip with near misses. x.DS_Store and my.git are skipped although
    // they only end like the known names, while Pyc.txt and .GIT stay because upper and lower case
    // count.
    for (const char* name : {"notes.pyc", "x.DS_Store", "my.git", "Thumbs.db", "desktop.ini", ".gitignore", "Pyc.txt",
                             ".GIT", "keep.py"}) {
        write_file(tool / name, name);
    }
    write_file(tool / "__pycache__" / "m.cpython-311.pyc", "x");
    // This name matches no skip rule of its own, so it stays out only if the whole __pycache__
    // folder is not walked.
    write_file(tool / "__pycache__" / "kept-if-walked.txt", "x");
    write_file(tool / "node_modules" / "a" / "index.js", "x");
    write_file(tool / "docs" / "readme.md", "read me");
    write_file(tool / "docs" / "deep" / "a.txt", "a");
    write_file(tool / "docs" / "deep" / "b.pyc", "b");
    // Only files make entries, so this folder leaves no trace in the expected names.
    fs::create_directories(tool / "empty");
    // Temp files of saves that a kill left; alike names deeper down are the tool's.
    write_file(tool / ".tool.py.tmp-Ab12Cd", "half");
    write_file(tool / ".metadata.json.tmp-Ef34Gh", "{");
    write_file(tool / "docs" / ".x.tmp-Ab12Cd", "kept");

    auto archive = tool_archive::pack_folder(tool);
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto names = entry_names(inspect(dir, *archive));
    // A set is compared because the listing order is not known beforehand. A set hides repeated
    // names, so the sizes are compared as well.
    std::set<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got, (std::set<std::string>{"Pyc.txt", ".GIT", "keep.py", "docs/readme.md", "docs/deep/a.txt",
                                          "docs/.x.tmp-Ab12Cd"}));
    EXPECT_EQ(names.size(), got.size());

    // Depth first: the files of docs/ come together, where docs/ is listed.
    auto first_docs = std::find_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("docs/"); });
    // Three files are packed from docs/: readme.md, .x.tmp-Ab12Cd and deep/a.txt. If the walk took
    // all top-level files first or came back to docs/ later, another name could stand between
    // them.
    ASSERT_NE(first_docs, names.end());
    EXPECT_TRUE(std::all_of(first_docs, first_docs + 3, [](auto& n) { return n.starts_with("docs/"); }));
}

TEST(ZipDirectory, NameThatIsNotUtf8IsNeverSkippedAndFailsThePack) {
    TempDir dir;
    fs::path tool = dir / "tool";
    write_file(tool / "ok.py", "x");
    write_file(tool / "bad\xff.pyc", "x");  // ends in .pyc, but not valid UTF-8
    // The pack fails as a whole, although ok.py could be packed: a name that cannot be stored must
    // not go missing from the archive unnoticed.
    auto archive = tool_archive::pack_folder(tool);
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error(), "Invalid UTF-8 in path");
}

TEST(ZipDirectory, LinksInsideArePackedLinksOutOrAroundAreNot) {
    TempDir dir;
    fs::path home = dir / "home";
    // These files lie beside the tool, not in it. Their content must not reach the archive through
    // any of the links below.
    write_file(home / "secret.txt", "home secret");
    write_file(home / ".ssh" / "id_rsa", "private key");
    fs::path tool = dir / "tool";
    write_file(tool / "tool.py", "code");
    write_file(tool / "lib" / "util.py", "util");
    fs::create_symlink("tool.py", tool / "alias.py");
    // A link to a folder inside the tool is walked like a folder, so util.py appears twice, as
    // lib/util.py and as lib-link/util.py.
    fs::create_symlink("lib", tool / "lib-link");
    // The two links with absolute targets lead out of the tool, one to a file and one to a folder,
    // so both kinds are tried.
    fs::create_symlink(home / "secret.txt", tool / "stolen.txt");
    fs::create_symlink(home, tool / "home");
    fs::create_symlink("../..", tool / "lib" / "up");  // the tool's parent: outside
    fs::create_symlink("..", tool / "lib" / "loop");   // back to the tool: a cycle
    fs::create_symlink("nowhere", tool / "dangling");
    // These two point at each other and never resolve. Like the dangling link they are left out,
    // and the pack still succeeds.
    fs::create_symlink("self-a", tool / "self-b");
    fs::create_symlink("self-b", tool / "self-a");

    auto archive = tool_archive::pack_folder(tool);
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto listing = inspect(dir, *archive);
    std::map<std::string, std::string> got;
    for (const auto& e : listing["entries"]) got[e["name"]] = e["data"];
    // alias.py holds the content of tool.py: links are packed as plain files, not as links. Since
    // lib-link is walked too, the up and loop links are met a second time through it and again add
    // nothing.
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"tool.py", hex_of("code")},
                                                       {"alias.py", hex_of("code")},
                                                       {"lib/util.py", hex_of("util")},
                                                       {"lib-link/util.py", hex_of("util")}}));
}

TEST(ZipDirectory, MissingFolderAndBaseThatIsNoPrefix) {
    TempDir dir;
    auto missing = tool_archive::pack_folder(dir / "missing");
    ASSERT_FALSE(missing.ok());
    // The error names the folder in quotes and adds the system's reason, which tells a missing
    // folder from an empty one.
    EXPECT_EQ(missing.error(),
              "Failed to read directory \"" + (dir / "missing").string() + "\": No such file or directory");

    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    auto writer = corvanta::zip::Writer::create();
    ASSERT_TRUE(writer.ok());
    // Both folders exist, so it is their relation that fails the call: neither lies under the
    // other and no relative name can be formed. This holds even though there is no file to pack.
    // Only the start of the message is compared.
    auto status = tool_archive::zip_directory(*writer, dir / "a", dir / "b");
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().starts_with("Failed to get relative path: ")) << status.error();
}

TEST(ZipDirectory, FileOfFourGibibytesCannotBePacked) {
    TempDir dir;
    write_file(dir / "tool" / "huge.bin", "");
    // 4ull << 30 is 4294967296, one more than the largest size a 32-bit field holds. The suffix
    // matters, as the shift would overflow a plain int.
    fs::resize_file(dir / "tool" / "huge.bin", 4ull << 30);  // sparse: nothing is read
    auto archive = tool_archive::pack_folder(dir / "tool");
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error(), "Failed to write file to zip: file is 4 GiB or larger");
}

TEST(ZipDirectory, EmptyFolderGivesAnEmptyArchive) {
    TempDir dir;
    // The folder inside shows that a tree of folders without files also gives no entries, and that
    // this is not an error.
    fs::create_directories(dir / "tool" / "sub");
    auto archive = tool_archive::pack_folder(dir / "tool");
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto listing = inspect(dir, *archive);
    EXPECT_TRUE(listing["entries"].empty());
}

TEST(QuotePath, EscapesLikeTheErrorTextsShowPaths) {
    struct Case {
        std::string path, quoted;
    };
    for (const auto& c : std::vector<Case>{
             {"/a/b c.py", "\"/a/b c.py\""},
             {"/q\"uote\\back", "\"/q\\\"uote\\\\back\""},
             {"/line\nfeed\ttab\r", "\"/line\\nfeed\\ttab\\r\""},
             {"/ctl\x01\x7f", "\"/ctl\\u{1}\\u{7f}\""},
             {"/\xc3\xbc-ok", "\"/\xc3\xbc-ok\""},
             {"/bad\xff\xc3", "\"/bad\\xff\\xc3\""},
             {"/over\xc0\xaf", "\"/over\\xc0\\xaf\""},
         }) {
        EXPECT_EQ(tool_archive::quote_path(c.path), c.quoted) << c.path;
    }
}

// -------------------------------------------------------------- unpacking

TEST(UnpackArchive, PackThenUnpackRoundTripsWithoutExecutableBits) {
    TempDir dir;
    fs::path tool = dir / "tool";
    write_file(tool / "tool.py", "print('round trip')\n");
    write_file(tool / "metadata.json", "{}");
    // The explicit length keeps the zero bytes in the middle, where a plain literal would be cut;
    // 17 also takes in the literal's closing zero byte. Binary content has to come back unchanged.
    write_file(tool / "assets" / "icon.png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 17));
    write_file(tool / "empty.txt", "");
    // All permission bits are set at the source, so the check of modes below would notice any
    // execute bit that survived.
    fs::permissions(tool / "tool.py", fs::perms::all);
    ASSERT_EQ(run_program("git", {"init", "-q", tool.string()}).status.code, 0);
    write_file(tool / "x.pyc", "skipped");

    auto archive = tool_archive::pack_folder(tool);
    ASSERT_TRUE(archive.ok()) << archive.error();
    fs::path out = dir / "out";
    fs::create_directories(out);
    auto status = tool_archive::unpack_archive(*archive, out, out);
    ASSERT_TRUE(status.ok()) << status.error();

    // The source tree minus what the packer skips is what must come back. erase returns the next
    // element, so the loop steps forward by hand only when it keeps one.
    auto expected = tree(tool);
    for (auto it = expected.begin(); it != expected.end();) {
        it = it->first.starts_with(".git/") || it->first == "x.pyc" ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(tree(out), expected);
    // Unpacked files get the mode of any newly created file: with a umask of 022 this is 0644. The
    // 0755 stored in the archive is not applied.
    const auto want = static_cast<fs::perms>(0666 & ~umask_now());
    for (const auto& [rel, content] : tree(out)) {
        EXPECT_EQ(fs::status(out / rel).permissions(), want) << rel;
    }
}

TEST(UnpackArchive, FolderEntriesAndParentsAreCreated) {
    TempDir dir;
    // The entries cover a folder entry, a file whose folder has no entry of its own, a name with a
    // leading "./", and one name used twice, of which the later content wins.
    write_file(dir / "craft.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as zf:
    zf.writestr("lib/", b"")
    zf.writestr("pkg/util.py", b"u")
    zf.writestr("./dot/x.py", b"d")
    zf.writestr("dup.py", b"first")
    zf.writestr("dup.py", b"second")
)PY");
    auto made = run_program("python3", {(dir / "craft.py").string(), (dir / "a.zip").string()});
    ASSERT_TRUE(made.success()) << made.err;
    fs::path out = dir / "out";
    fs::create_directories(out);
    auto status = tool_archive::unpack_archive(read_bytes(dir / "a.zip"), out, out);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(tree(out),
              (std::map<std::string, std::string>{
                  {"lib/", "<empty folder>"}, {"pkg/util.py", "u"}, {"dot/x.py", "d"}, {"dup.py", "second"}}));
}

TEST(UnpackArchive, LimitsStopWithAClearError) {
    TempDir dir;
    // Four files of 400 bytes unpack to 1600 bytes, and as repeated letters they compress to much
    // less.
    write_file(dir / "craft.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w", zipfile.ZIP_DEFLATED) as zf:
    for i in range(4):
        zf.writestr("f%d.txt" % i, b"x" * 400)
)PY");
    ASSERT_TRUE(run_program("python3", {(dir / "craft.py").string(), (dir / "a.zip").string()}).success());
    const Bytes archive = read_bytes(dir / "a.zip");
    struct Case {
        const char* label;
        tool_archive::UnpackLimits limits;
        std::string error;
        bool checked_before_writing;
    };
    // The limits are given as entries, bytes and ratio, and each case has only one that is too
    // small: 3 is below the 4 entries, 1000 below the 1600 bytes, and a ratio of 1 below what the
    // repeated letters reach.
    for (const auto& c : std::vector<Case>{
             {"entries", {3, 1000000, 200}, "Zip archive has more than 3 entries", true},
             {"declared size", {10, 1000, 200}, "Zip archive unpacks to more than 1000 bytes", true},
             {"ratio", {10, 1000000, 1}, "Zip archive expands to more than 1 times its size", false},
         }) {
        SCOPED_TRACE(c.label);
        fs::path out = dir / c.label;
        fs::create_directories(out);
        auto status = tool_archive::unpack_archive(archive, out, out, c.limits);
        ASSERT_FALSE(status.ok());
        EXPECT_EQ(status.error(), c.error);
        // The number of entries and the declared sizes are judged before anything is written, so
        // the folder must still be empty. For the ratio nothing is said about the folder, since
        // files may already have been written by then.
        if (c.checked_before_writing) {
            EXPECT_TRUE(fs::is_empty(out));
        }
    }
}

}  // namespace

// Packing streams each file through the compressor in pieces; in a file
// (files compressed by several threads at once, added in order) or in memory
// the archive is the same, byte for byte, and a reader sees every byte.
TEST(ZipDirectory, PackedIntoAFileInPiecesAsIntoMemory) {
    TempDir dir;
    fs::path tool = dir / "tool";
    // A fixed seed gives the same bytes in each run, so a failure can be repeated.
    std::mt19937_64 random(3);
    // Random bytes hardly compress, so both the input and the output of this file are large. The
    // text below is the opposite case, with a large input and a small output.
    std::string noise(3 * 1000 * 1000 + 17, '\0');  // many read and output pieces
    for (auto& c : noise) c = static_cast<char>(random());
    std::string text;
    while (text.size() < 1500 * 1000) text += "for vertex in mesh.vertices: vertex.co *= 0.5\n";
    write_file(tool / "assets" / "noise.bin", noise);
    write_file(tool / "src" / "ops.py", text);
    write_file(tool / "caf\xc3\xa9.py", "# UTF-8 name\n");
    write_file(tool / "empty.txt", "");
    // More files than packing threads and than may wait their turn at once.
    for (int i = 0; i < 40; ++i)
        write_file(tool / "many" / ("part" + std::to_string(i) + ".py"), std::string(100 + i * 997, 'a' + i % 26));
    fs::create_directories(dir / "tmp");

    auto in_memory = tool_archive::pack_folder(tool);
    ASSERT_TRUE(in_memory.ok()) << in_memory.error();
    // The archive is built in the given folder but comes back as an open file, not as a path.
    auto in_file = tool_archive::pack_folder_to_file(tool, dir / "tmp");
    ASSERT_TRUE(in_file.ok()) << in_file.error();
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // the file has no name
    const Bytes archive = file_content(*in_file);
    // The comparison also covers the order of entries: threads that finish early must not put
    // their file ahead of an earlier one.
    EXPECT_EQ(archive, *in_memory);
    // The random part keeps its size of about 3 MB. That leaves 150 kB for the text of 1.5 MB, the
    // 40 small files and all headers, which they meet only when compressed.
    EXPECT_LT(archive.size(), noise.size() + text.size() / 10);  // the text was compressed

    auto listing = inspect(dir, archive);
    ASSERT_TRUE(listing.is_object());
    EXPECT_TRUE(listing["bad"].is_null());
    std::map<std::string, std::string> got;
    for (const auto& e : listing["entries"]) {
        got[e["name"]] = e["data"];
        // UTF-8 names say so; no other flag is set.
        EXPECT_EQ(e["flags"], e["name"] == "caf\xc3\xa9.py" ? 0x800 : 0) << e["name"];
        EXPECT_EQ(e["extra"], "");
    }
    std::map<std::string, std::string> expected{{"assets/noise.bin", hex_of(noise)},
                                                {"src/ops.py", hex_of(text)},
                                                {"caf\xc3\xa9.py", hex_of("# UTF-8 name\n")},
                                                {"empty.txt", ""}};
    // The same formula as at the writing above: part0.py has 100 bytes of 'a', part1.py 1097 of
    // 'b', and after 26 files the letters start again.
    for (int i = 0; i < 40; ++i)
        expected["many/part" + std::to_string(i) + ".py"] = hex_of(std::string(100 + i * 997, 'a' + i % 26));
    EXPECT_EQ(got, expected);

    fs::path out = dir / "out";
    fs::create_directories(out);
    // The open file is unpacked directly, without being read into memory first. Nothing in this
    // tool is on the skip list, so the whole source tree must come back.
    auto status = tool_archive::unpack_archive(*in_file, out, out);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(tree(out), tree(tool));
}

// ------------------------------------------------ unpacking on several threads

namespace {

// Crafts an archive from a list of entries: {"name", one of "text" (repeated
// to "size" bytes), "random" (that many seeded bytes) or "zeros" (that many),
// "bad_crc" (the stored checksum is wrong), "declare" (the stored size lies),
// "link" (a symbolic link to the text)}.
// Entries are Deflate; names may repeat.
Bytes craft(const TempDir& dir, const nlohmann::json& entries) {
    // zipfile writes a correct archive first, then the script patches it. It finds the central
    // directory through the end record and walks it in step with the list, so repeated names cause
    // no mix-up. Checksum and size are changed both there and in the local header, so the two
    // agree with each other and only the data contradicts them. A text is repeated and cut to
    // "size"; without one it is used once.
    write_file(dir / "craft.py", R"PY(
import json, random, struct, sys, zipfile
entries = json.load(open(sys.argv[1]))
rnd = random.Random(11)
with zipfile.ZipFile(sys.argv[2], "w", zipfile.ZIP_DEFLATED) as zf:
    for e in entries:
        if "random" in e:
            data = rnd.randbytes(e["random"])
        elif "zeros" in e:
            data = bytes(e["zeros"])
        else:
            text = e.get("text", "").encode()
            data = (text * (e.get("size", len(text)) // max(len(text), 1) + 1))[: e.get("size", len(text))]
        if e.get("link"):
            info = zipfile.ZipInfo(e["name"])
            info.external_attr = 0o120777 << 16
            info.create_system = 3
            zf.writestr(info, data)
        else:
            zf.writestr(e["name"], data)
data = bytearray(open(sys.argv[2], "rb").read())
end = data.rfind(b"PK\x05\x06")
at = struct.unpack_from("<I", data, end + 16)[0]
for e in entries:
    name_len, extra_len, comment_len = struct.unpack_from("<HHH", data, at + 28)
    local = struct.unpack_from("<I", data, at + 42)[0]
    if e.get("bad_crc"):
        crc = struct.unpack_from("<I", data, at + 16)[0] ^ 0xFF
        struct.pack_into("<I", data, at + 16, crc)
        struct.pack_into("<I", data, local + 14, crc)
    if "declare" in e:
        struct.pack_into("<I", data, at + 24, e["declare"])
        struct.pack_into("<I", data, local + 22, e["declare"])
    at += 46 + name_len + extra_len + comment_len
open(sys.argv[2], "wb").write(data)
)PY");
    // The entries travel as a JSON file, so names with backslashes or dots reach the script
    // exactly as given.
    write_file(dir / "entries.json", entries.dump());
    auto made = run_program("python3",
                            {(dir / "craft.py").string(), (dir / "entries.json").string(), (dir / "a.zip").string()});
    // EXPECT is used because ASSERT returns without a value and so works only in void functions.
    // After a failure here the caller goes on with whatever a.zip holds.
    EXPECT_TRUE(made.success()) << made.err;
    return read_bytes(dir / "a.zip");
}

// The archive unpacked from memory and from a file, each into a fresh folder
// under dir: their status, and the folder.
struct Unpacked {
    // Names the source, "memory" or "file", for the trace of a failed check.
    const char* form;
    corvanta::Status status;
    fs::path out;
};
// The label keeps the folders of several calls in one test apart; without limits given, the
// defaults of UnpackLimits apply.
std::vector<Unpacked> unpack_both_ways(const TempDir& dir, const Bytes& archive, const std::string& label,
                                       const tool_archive::UnpackLimits& limits = {}) {
    std::vector<Unpacked> got;
    for (const char* form : {"memory", "file"}) {
        fs::path out = dir / (label + "-" + form);
        fs::create_directories(out);
        // The form is made a string for the comparison, since == on two char pointers would
        // compare addresses.
        auto status = std::string(form) == "memory"
                          ? tool_archive::unpack_archive(archive, out, out, limits)
                          : tool_archive::unpack_archive(bytes_in_file(archive), out, out, limits);
        got.push_back(Unpacked{form, std::move(status), out});
    }
    return got;
}

// Adds up what has landed on disk, files cut short by a failed unpack included. Folders count
// nothing.
std::uint64_t bytes_under(const fs::path& root) {
    std::uint64_t total = 0;
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (e.is_regular_file()) total += e.file_size();
    return total;
}

}  // namespace

// A tool large enough to be unpacked on several threads lands as the
// sequential unpack leaves it, from memory and from a file: every file with
// its content and mode, however the threads take the entries.
TEST(UnpackArchive, ManyFilesOnThreadsLandAsInOrderFromMemoryAndFromAFile) {
    TempDir dir;
    fs::path tool = dir / "tool";
    std::mt19937_64 random(5);
    for (int i = 0; i < 3; ++i) {
        // The three sizes are 1300000, 1633333 and 1966666 bytes; all are over 1 MiB (1048576) and
        // none is a round multiple of it.
        std::string noise(1300 * 1000 + i * 333'333, '\0');  // over 1 MiB, several reading pieces
        for (auto& c : noise) c = static_cast<char>(random());
        write_file(tool / "assets" / ("texture" + std::to_string(i) + ".bin"), noise);
    }
    std::string text;
    // The growing number makes each line differ, so misplaced or repeated pieces would change the
    // content, yet the text still compresses well.
    while (text.size() < 2 * 1000 * 1000)
        text += "bpy.ops.mesh.primitive_cube_add(size=" + std::to_string(text.size()) + ")\n";
    write_file(tool / "ops.py", text);
    for (int i = 0; i < 300; ++i) {
        // The remainders by 7 and 3 combine to 21 folders for 300 files, so threads often need the
        // same parent folder at about the same time.
        const std::string folder = "pkg/m" + std::to_string(i % 7) + "/sub" + std::to_string(i % 3);
        // Sizes run from 0 up to just under 5000 bytes: file 0 is empty, and file 136 wraps round
        // to 32 bytes (5032 less 5000).
        write_file(tool / folder / ("f" + std::to_string(i) + ".py"), std::string(i * 37 % 5000, 'a' + i % 26));
    }
    write_file(tool / "empty.txt", "");
    auto archive = tool_archive::pack_folder(tool);
    ASSERT_TRUE(archive.ok()) << archive.error();

    const auto expected = tree(tool);
    const auto mode = static_cast<fs::perms>(0666 & ~umask_now());
    // How the threads share the entries differs from run to run, so it is tried three times, each
    // into new folders.
    for (int round = 0; round < 3; ++round) {
        for (const auto& got : unpack_both_ways(dir, *archive, "round" + std::to_string(round))) {
            SCOPED_TRACE(got.form);
            ASSERT_TRUE(got.status.ok()) << got.status.error();
            EXPECT_EQ(tree(got.out), expected);
            for (const auto& [rel, content] : expected) EXPECT_EQ(fs::status(got.out / rel).permissions(), mode) << rel;
        }
    }
}

// On several threads the entries left out are left out as in order, and
// folder entries give folders, also empty ones.
TEST(UnpackArchive, EntriesLeftOutAndFoldersOnThreadsAsInOrder) {
    using nlohmann::json;
    TempDir dir;
    json entries = json::array();
    // Most of these must leave nothing behind: names that lead out of the folder, absolute and
    // drive names, a backslash, .git in either case below any folder, and .claude and .mcp.json at
    // the top. What stays is sub/.mcp.json, the empty folder, and lib/x/../y.py, which becomes
    // lib/y.py.
    for (const char* name :
         {"../outside.txt", "/absolute.txt", "C:/drive.txt", "back\\slash.txt", ".git/config", "sub/.GIT/HEAD",
          ".claude/settings.json", ".mcp.json", "sub/.mcp.json", "empty/", "lib/", "lib/x/../y.py", "./"}) {
        entries.push_back({{"name", name}, {"text", std::string("entry ") + name}});
    }
    // Written neither as a link nor as a file holding the target's name.
    entries.push_back({{"name", "link"}, {"text", "/etc/passwd"}, {"link", true}});
    // Six random files of 400 kB give the threads real work around the small entries.
    for (int i = 0; i < 6; ++i)
        entries.push_back({{"name", "big/part" + std::to_string(i) + ".bin"}, {"random", 400 * 1000}});
    const Bytes archive = craft(dir, entries);
    for (const auto& got : unpack_both_ways(dir, archive, "out")) {
        SCOPED_TRACE(got.form);
        ASSERT_TRUE(got.status.ok()) << got.status.error();
        auto files = tree(got.out);
        // A missing file would show up here with size 0, because the lookup adds an empty text for
        // a name it does not find.
        for (int i = 0; i < 6; ++i) EXPECT_EQ(files["big/part" + std::to_string(i) + ".bin"].size(), 400u * 1000);
        std::erase_if(files, [](const auto& file) { return file.first.starts_with("big/"); });
        // The map has to match exactly, so an extra file or folder fails as well. lib/ is not
        // listed because it is not empty, and the x of lib/x/../y.py has not been created.
        EXPECT_EQ(files, (std::map<std::string, std::string>{{"sub/.mcp.json", "entry sub/.mcp.json"},
                                                             {"empty/", "<empty folder>"},
                                                             {"lib/y.py", "entry lib/x/../y.py"}}));
    }
}

// Entries that meet at one path give what unpacking them in order gives: the
// last one wins, or the error of the one that finds the other in its way. A
// large first entry keeps a thread busy while later ones are written.
TEST(UnpackArchive, EntriesMeetingAtOnePathGiveWhatTheOrderGives) {
    using nlohmann::json;
    // It has no name yet; with() puts one into a copy, so the same 3 MB description serves all
    // cases.
    const json big = {{"random", 3 * 1000 * 1000}};
    auto with = [](json entry, const char* name) {
        entry["name"] = name;
        return entry;
    };
    // These follow the two entries that meet, so each case has four entries to share out and the
    // unpack still has work after the conflict.
    const json filler =
        json::array({{{"name", "pad/a.bin"}, {"random", 600 * 1000}}, {{"name", "pad/b.bin"}, {"random", 600 * 1000}}});
    struct Case {
        const char* label;
        json entries;
        std::map<std::string, std::string> tree;  // when it succeeds
        std::string error;                        // else, after the folder
    };
    // A braced list becomes a JSON object only if each element is a pair that starts with a
    // string; the outer lists here are therefore arrays of entries. In the last two cases the
    // later entry fails, because the earlier one already holds the path as a file or as a folder.
    const std::vector<Case> cases{
        {"one name twice",
         {with(big, "dup.bin"), {{"name", "dup.bin"}, {"text", "second"}}},
         {{"dup.bin", "second"}},
         ""},
        {"names alike once cleaned",
         {with(big, "lib/./x.bin"), {{"name", "lib//x.bin"}, {"text", "second"}}},
         {{"lib/x.bin", "second"}},
         ""},
        {"a file where a later entry needs a folder",
         {with(big, "x"), {{"name", "x/y.txt"}, {"text", "inside"}}},
         {},
         "Failed to create parent directory \"/x\": Not a directory"},
        {"a folder where a later entry is a file",
         {{{"name", "d/"}}, with(big, "d")},
         {},
         "Failed to create file \"/d\": Is a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        json entries = c.entries;
        for (const auto& f : filler) entries.push_back(f);
        const Bytes archive = craft(dir, entries);
        for (const auto& got : unpack_both_ways(dir, archive, "out")) {
            SCOPED_TRACE(got.form);
            if (c.error.empty()) {
                ASSERT_TRUE(got.status.ok()) << got.status.error();
                auto files = tree(got.out);
                // The filler is only there for the load, so it is taken out before the tree is
                // compared with the entries that meet.
                files.erase("pad/a.bin");
                files.erase("pad/b.bin");
                EXPECT_EQ(files, c.tree);
            } else {
                ASSERT_FALSE(got.status.ok());
                const std::string folder = got.out.string();
                std::string want = c.error;
                // The expected texts are written without the folder, which is new in each run. It
                // goes in right after the first quote, so "/x" becomes the full path of x under
                // the output folder.
                want.insert(want.find('"') + 1, folder);
                EXPECT_EQ(got.status.error(), want);
            }
        }
    }
}

// When several entries fail, the error is that of the first failing one in
// archive order, however long each takes to fail: a wrong checksum shows only
// after a large entry is read, a file blocked by a folder at once.
TEST(UnpackArchive, TheFirstFailingEntryInArchiveOrderIsReported) {
    using nlohmann::json;
    auto entry = [](const char* name, int size) { return json{{"name", name}, {"random", size}}; };
    // Six million bytes have to be unpacked before the checksum can be compared, which makes this
    // failure a late one.
    const json corrupt = {
        {"name", "corrupt.txt"}, {"text", "slow to fail\n"}, {"size", 6 * 1000 * 1000}, {"bad_crc", true}};
    const json blocked = entry("blocked.txt", 1000);  // a folder of that name is in the way
    struct Case {
        const char* label;
        json entries;
        std::string error;  // after the folder
    };
    // The first two cases hold the same two failures in opposite order, so reporting whichever
    // thread fails first would get at least one of them wrong. The third makes sure that good
    // entries after the failure do not hide it.
    const std::vector<Case> cases{
        {"slow failure before a fast one",
         {entry("a.bin", 700 * 1000), corrupt, blocked, entry("b.bin", 700 * 1000), entry("c.bin", 700 * 1000)},
         "Failed to extract file \"/corrupt.txt\": CRC error"},
        {"fast failure before a slow one",
         {entry("a.bin", 700 * 1000), blocked, corrupt, entry("b.bin", 700 * 1000)},
         "Failed to create file \"/blocked.txt\": Is a directory"},
        {"one failure among many files",
         {entry("a.bin", 700 * 1000), entry("b.bin", 700 * 1000), corrupt, entry("c.bin", 700 * 1000),
          entry("d.bin", 700 * 1000)},
         "Failed to extract file \"/corrupt.txt\": CRC error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const Bytes archive = craft(dir, c.entries);
        for (const char* form : {"memory", "file"}) {
            SCOPED_TRACE(form);
            fs::path out = dir / form;
            // This creates the output folder and, inside it, the folder that blocks blocked.txt.
            // The last case has no such entry, and there the folder is of no effect.
            fs::create_directories(out / "blocked.txt");
            auto status = std::string(form) == "memory"
                              ? tool_archive::unpack_archive(archive, out, out)
                              : tool_archive::unpack_archive(bytes_in_file(archive), out, out);
            ASSERT_FALSE(status.ok());
            std::string want = c.error;
            want.insert(want.find('"') + 1, out.string());
            EXPECT_EQ(status.error(), want);
        }
    }
}

// Entries whose stored sizes say far less than they hold stop the unpack
// with the cap's error once the bytes written on all threads pass it, and
// soon: what lands is within about twice the cap (the threads stop within a
// piece of each other; going on in order from an entry cut short writes the
// rest of the cap again), not what the entries hold. An earlier entry's own
// failure still comes first.
TEST(UnpackArchive, CapsHoldWhenStoredSizesLieOnEveryThread) {
    using nlohmann::json;
    // Each entry holds 40 MB of zeros but declares 400 kB. Four of them declare 1.6 MB together,
    // well below the caps, so the check of declared sizes passes and only counting the bytes
    // actually written can stop them.
    auto liar = [](const char* name) { return json{{"name", name}, {"zeros", 40 * 1000 * 1000}, {"declare", 400000}}; };
    const json liars = json::array({liar("a.bin"), liar("b.bin"), liar("c.bin"), liar("d.bin")});
    // This entry stands before the four others and has an honest size but a wrong checksum. Its
    // own error must be reported even if the other threads pass the cap first.
    json corrupt_first =
        json::array({{{"name", "first.txt"}, {"text", "checked last\n"}, {"size", 300 * 1000}, {"bad_crc", true}}});
    for (const auto& l : liars) corrupt_first.push_back(l);
    struct Case {
        const char* label;
        json entries;
        tool_archive::UnpackLimits limits;
        std::string error;
        std::uint64_t cap;  // bytes
    };
    // A ratio of 0 leaves that limit out, so the size cap alone decides. In the ratio case the
    // size limit of 500 MB is above the 160 MB the entries hold, so only the ratio can stop the
    // unpack.
    const std::vector<Case> cases{
        {"size cap", liars, {10, 20 * 1000 * 1000, 0}, "Zip archive unpacks to more than 20 MB", 20 * 1000 * 1000},
        {"ratio cap", liars, {10, 500 * 1000 * 1000, 60}, "Zip archive expands to more than 60 times its size", 0},
        {"an earlier entry fails",
         corrupt_first,
         {10, 20 * 1000 * 1000, 0},
         "Failed to extract file \"/first.txt\": CRC error",
         20 * 1000 * 1000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const Bytes archive = craft(dir, c.entries);
        // The ratio cap depends on the size of the crafted archive, which is known only now: 60
        // times its bytes.
        const std::uint64_t cap = c.cap != 0 ? c.cap : archive.size() * c.limits.max_ratio;
        for (const auto& got : unpack_both_ways(dir, archive, "out", c.limits)) {
            SCOPED_TRACE(got.form);
            ASSERT_FALSE(got.status.ok());
            std::string want = c.error;
            // The cap errors name no file and have no quote. Without this check the search result
            // plus one would wrap to 0 and put the folder at the front of the text.
            if (want.find('"') != std::string::npos) want.insert(want.find('"') + 1, got.out.string());
            EXPECT_EQ(got.status.error(), want);
            // The allowance on top of twice the cap is 16 pieces of 256 KiB, about 4 MB. For the
            // 20 MB cap this permits some 44 MB, far less than the 160 MB the four entries hold.
            EXPECT_LE(bytes_under(got.out), 2 * cap + 16 * 256 * 1024);
        }
    }
}
