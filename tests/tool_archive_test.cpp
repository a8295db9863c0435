// Tool archives: packing a folder, unpacking an archive, and the two commands.
// Archives are read back by python3's zipfile and by unzip; hostile archives
// are crafted with python3's zipfile and patched bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "archive_commands.h"
#include "dispatcher.h"
#include "storage.h"
#include "support/archive_support.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "tool_archive.h"
#include "util/process.h"
#include "util/uuid.h"

namespace {

namespace fs = std::filesystem;
using corvanta::testing::read_file;
using corvanta::testing::run_program;
using corvanta::testing::TempDir;
using corvanta::testing::write_bytes;
using corvanta::testing::write_file;
using Bytes = corvanta::zip::Bytes;
namespace tool_archive = corvanta::tool_archive;
namespace workspace = corvanta::workspace;
namespace ct = corvanta::testing;
using corvanta::Reply;
using corvanta::json::Json;
using corvanta::storage::StorageManager;

// Reads an archive and prints each entry's header fields and data, plus the
// result of zipfile's own CRC check over every entry.
constexpr const char* kInspectPy = R"PY(
import json, sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as zf:
    entries = [{"name": i.filename, "method": i.compress_type, "date": list(i.date_time),
                "mode": i.external_attr >> 16, "system": i.create_system, "flags": i.flag_bits,
                "extra": i.extra.hex(), "data": zf.read(i).hex()} for i in zf.infolist()]
    print(json.dumps({"bad": zf.testzip(), "entries": entries}))
)PY";

// Crafts one hostile archive: a good tool.py first, then the case's entry.
constexpr const char* kCraftPy = R"PY(
import struct, sys, zipfile, zlib
case, out = sys.argv[1], sys.argv[2]
if case == "not-a-zip":
    open(out, "wb").write(b"this is not a zip archive, only text")
    sys.exit()
def entry(zf, name, data, mode=None):
    zi = zipfile.ZipInfo(name, (2021, 5, 4, 3, 2, 0))
    zi.compress_type = zipfile.ZIP_DEFLATED
    if mode is not None:
        zi.create_system = 3
        zi.external_attr = mode << 16
    zf.writestr(zi, data)
    return zi
checked = b"some text whose checksum is damaged\n"
with zipfile.ZipFile(out, "w") as zf:
    entry(zf, "tool.py", b"print('ok')\n")
    if case == "name":
        entry(zf, sys.argv[3], b"evil\n")
    elif case == "link":
        entry(zf, "link.py", b"/etc/passwd", 0o120777)
    elif case == "exec":
        entry(zf, "run.sh", b"#!/bin/sh\n", 0o100755)
    elif case == "cp437":
        entry(zf, "X-cp437.py", b"cp437\n")
    elif case == "encrypted":
        secret = entry(zf, "secret.py", b"secret\n")
        secret.flag_bits |= 1  # written into the central directory at close
    elif case == "crc":
        entry(zf, "bad.py", checked)
    elif case == "bomb":
        entry(zf, "bomb.bin", bytes(20 * 1000 * 1000))
    elif case == "nul":
        entry(zf, "nulXmark.py", b"evil\n")
    elif case == "nul-unicode-path":
        # A plain name whose Unicode path field, which readers prefer, holds a NUL.
        zi = zipfile.ZipInfo("plain.py", (2021, 5, 4, 3, 2, 0))
        name = b"evil\x00.py"
        zi.extra = struct.pack("<HHBI", 0x7075, 5 + len(name), 1, zlib.crc32(b"plain.py")) + name
        zf.writestr(zi, b"evil\n")
data = bytearray(open(out, "rb").read())
if case == "nul":
    # zipfile cuts names at a NUL, so the byte is put in afterwards.
    data = data.replace(b"nulXmark.py", b"nul\x00mark.py")
elif case == "cp437":
    # No UTF-8 flag: 0x81 is u-umlaut in code page 437.
    data = data.replace(b"X-cp437.py", b"\x81-cp437.py")
elif case == "encrypted":
    data[secret.header_offset + 6] |= 1
elif case == "crc":
    crc = struct.pack("<I", zlib.crc32(checked))
    data = data.replace(crc, bytes([crc[0] ^ 0xFF]) + crc[1:])
open(out, "wb").write(data)
)PY";

Bytes read_bytes(const fs::path& path) {
    std::string text = read_file(path);
    return Bytes(text.begin(), text.end());
}

// The archive as python's zipfile sees it.
nlohmann::json inspect(const TempDir& dir, const Bytes& archive) {
    write_file(dir / "inspect.py", kInspectPy);
    write_bytes(dir / "inspect.zip", archive);
    auto out = run_program("python3", {(dir / "inspect.py").string(), (dir / "inspect.zip").string()});
    EXPECT_TRUE(out.success()) << out.err;
    return nlohmann::json::parse(out.out, nullptr, false);
}

std::vector<std::string> entry_names(const nlohmann::json& listing) {
    std::vector<std::string> names;
    for (const auto& e : listing["entries"]) names.push_back(e["name"]);
    return names;
}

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

// Every regular file under root (relative path -> content); links and
// folders are listed with a marker so that a stray one shows up.
std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        if (it->is_symlink()) {
            out[rel] = "<link>";
        } else if (it->is_regular_file()) {
            out[rel] = read_file(it->path());
        } else if (it->is_directory() && fs::is_empty(it->path())) {
            out[rel + "/"] = "<empty folder>";
        }
    }
    return out;
}

mode_t umask_now() {
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

// ---------------------------------------------------------------- packing

TEST(ZipDirectory, EntriesCarryFixedDateModeAndDeflateAsReadByZipfileAndUnzip) {
    TempDir dir;
    fs::path tool = dir / "tool";
    write_file(tool / "tool.py", "print('hello')\n");
    write_file(tool / "metadata.json", "{\n  \"name\": \"T\"\n}");
    write_file(tool / "empty.txt", "");
    fs::permissions(tool / "tool.py", fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_EQ(run_program("git", {"init", "-q", tool.string()}).status.code, 0);

    auto archive = tool_archive::pack_folder(tool);
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto listing = inspect(dir, *archive);
    ASSERT_TRUE(listing.is_object());
    EXPECT_TRUE(listing["bad"].is_null());

    std::vector<std::string> expected;
    for (const auto& name : listing_order(tool)) {
        if (name != ".git") expected.push_back(name);
    }
    EXPECT_EQ(entry_names(listing), expected);
    for (const auto& e : listing["entries"]) {
        SCOPED_TRACE(e["name"].get<std::string>());
        EXPECT_EQ(e["method"], 8);  // Deflate, also for the empty file
        EXPECT_EQ(e["date"], nlohmann::json({1980, 1, 1, 0, 0, 0}));
        EXPECT_EQ(e["mode"], 0100755);
        EXPECT_EQ(e["system"], 3);                // Unix
        EXPECT_EQ(e["flags"].get<int>() & 1, 0);  // not encrypted
        EXPECT_EQ(e["extra"], "");                // no large-file fields
        EXPECT_EQ(e["data"], hex_of(read_file(tool / e["name"].get<std::string>())));
    }

    auto unzip = run_program("unzip", {"-t", (dir / "inspect.zip").string()});
    EXPECT_EQ(unzip.status.code, 0) << unzip.out << unzip.err;
    EXPECT_NE(unzip.out.find("No errors detected"), std::string::npos) << unzip.out;
}

TEST(ZipDirectory, SkipListSubfoldersAndEmptyFolders) {
    TempDir dir;
    fs::path tool = dir / "tool";
    for (const char* name : {"notes.pyc", "x.DS_Store", "my.git", "Thumbs.db", "desktop.ini", ".gitignore", "Pyc.txt",
                             ".GIT", "keep.py"}) {
        write_file(tool / name, name);
    }
    write_file(tool / "__pycache__" / "m.cpython-311.pyc", "x");
    write_file(tool / "__pycache__" / "kept-if-walked.txt", "x");
    write_file(tool / "node_modules" / "a" / "index.js", "x");
    write_file(tool / "docs" / "readme.md", "read me");
    write_file(tool / "docs" / "deep" / "a.txt", "a");
    write_file(tool / "docs" / "deep" / "b.pyc", "b");
    fs::create_directories(tool / "empty");
    // Temp files of saves that a kill left; alike names deeper down are the tool's.
    write_file(tool / ".tool.py.tmp-Ab12Cd", "half");
    write_file(tool / ".metadata.json.tmp-Ef34Gh", "{");
    write_file(tool / "docs" / ".x.tmp-Ab12Cd", "kept");

    auto archive = tool_archive::pack_folder(tool);
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto names = entry_names(inspect(dir, *archive));
    std::set<std::string> got(names.begin(), names.end());
    EXPECT_EQ(got, (std::set<std::string>{"Pyc.txt", ".GIT", "keep.py", "docs/readme.md", "docs/deep/a.txt",
                                          "docs/.x.tmp-Ab12Cd"}));
    EXPECT_EQ(names.size(), got.size());

    // Depth first: the files of docs/ come together, where docs/ is listed.
    auto first_docs = std::find_if(names.begin(), names.end(), [](auto& n) { return n.starts_with("docs/"); });
    ASSERT_NE(first_docs, names.end());
    EXPECT_TRUE(std::all_of(first_docs, first_docs + 3, [](auto& n) { return n.starts_with("docs/"); }));
}

TEST(ZipDirectory, NameThatIsNotUtf8IsNeverSkippedAndFailsThePack) {
    TempDir dir;
    fs::path tool = dir / "tool";
    write_file(tool / "ok.py", "x");
    write_file(tool / "bad\xff.pyc", "x");  // ends in .pyc, but not valid UTF-8
    auto archive = tool_archive::pack_folder(tool);
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error(), "Invalid UTF-8 in path");
}

TEST(ZipDirectory, LinksInsideArePackedLinksOutOrAroundAreNot) {
    TempDir dir;
    fs::path home = dir / "home";
    write_file(home / "secret.txt", "home secret");
    write_file(home / ".ssh" / "id_rsa", "private key");
    fs::path tool = dir / "tool";
    write_file(tool / "tool.py", "code");
    write_file(tool / "lib" / "util.py", "util");
    fs::create_symlink("tool.py", tool / "alias.py");
    fs::create_symlink("lib", tool / "lib-link");
    fs::create_symlink(home / "secret.txt", tool / "stolen.txt");
    fs::create_symlink(home, tool / "home");
    fs::create_symlink("../..", tool / "lib" / "up");  // the tool's parent: outside
    fs::create_symlink("..", tool / "lib" / "loop");   // back to the tool: a cycle
    fs::create_symlink("nowhere", tool / "dangling");
    fs::create_symlink("self-a", tool / "self-b");
    fs::create_symlink("self-b", tool / "self-a");

    auto archive = tool_archive::pack_folder(tool);
    ASSERT_TRUE(archive.ok()) << archive.error();
    auto listing = inspect(dir, *archive);
    std::map<std::string, std::string> got;
    for (const auto& e : listing["entries"]) got[e["name"]] = e["data"];
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"tool.py", hex_of("code")},
                                                       {"alias.py", hex_of("code")},
                                                       {"lib/util.py", hex_of("util")},
                                                       {"lib-link/util.py", hex_of("util")}}));
}

TEST(ZipDirectory, MissingFolderAndBaseThatIsNoPrefix) {
    TempDir dir;
    auto missing = tool_archive::pack_folder(dir / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "Failed to read directory \"" + (dir / "missing").string() + "\": No such file or directory");

    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b");
    auto writer = corvanta::zip::Writer::create();
    ASSERT_TRUE(writer.ok());
    auto status = tool_archive::zip_directory(*writer, dir / "a", dir / "b");
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().starts_with("Failed to get relative path: ")) << status.error();
}

TEST(ZipDirectory, FileOfFourGibibytesCannotBePacked) {
    TempDir dir;
    write_file(dir / "tool" / "huge.bin", "");
    fs::resize_file(dir / "tool" / "huge.bin", 4ull << 30);  // sparse: nothing is read
    auto archive = tool_archive::pack_folder(dir / "tool");
    ASSERT_FALSE(archive.ok());
    EXPECT_EQ(archive.error(), "Failed to write file to zip: file is 4 GiB or larger");
}

TEST(ZipDirectory, EmptyFolderGivesAnEmptyArchive) {
    TempDir dir;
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
    write_file(tool / "assets" / "icon.png", std::string("\x89PNG\r\n\x1a\n\0\0binary", 17));
    write_file(tool / "empty.txt", "");
    fs::permissions(tool / "tool.py", fs::perms::all);
    ASSERT_EQ(run_program("git", {"init", "-q", tool.string()}).status.code, 0);
    write_file(tool / "x.pyc", "skipped");

    auto archive = tool_archive::pack_folder(tool);
    ASSERT_TRUE(archive.ok()) << archive.error();
    fs::path out = dir / "out";
    fs::create_directories(out);
    auto status = tool_archive::unpack_archive(*archive, out, out);
    ASSERT_TRUE(status.ok()) << status.error();

    auto expected = tree(tool);
    for (auto it = expected.begin(); it != expected.end();) {
        it = it->first.starts_with(".git/") || it->first == "x.pyc" ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(tree(out), expected);
    const auto want = static_cast<fs::perms>(0666 & ~umask_now());
    for (const auto& [rel, content] : tree(out)) {
        EXPECT_EQ(fs::status(out / rel).permissions(), want) << rel;
    }
}

TEST(UnpackArchive, FolderEntriesAndParentsAreCreated) {
    TempDir dir;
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
        if (c.checked_before_writing) {
            EXPECT_TRUE(fs::is_empty(out));
        }
    }
}

// --------------------------------------------------------------- commands

class ArchiveCommands : public ::testing::Test {
protected:
    void SetUp() override {
        workspace::register_archive_commands(d);
        // A tool already there, so the host folder never ends up empty.
        auto existing = sm.create_tool_workspace("Existing", "blender", std::nullopt);
        ASSERT_TRUE(existing.ok()) << existing.error();
        write_file(t.app->paths().data_dir / "sentinel.txt", "outside the workspace");
    }

    Reply call(const std::string& cmd, const Json& args) { return ct::call_command(d, *t.app, cmd, args); }

    Reply extract(const Bytes& archive, const std::string& host = "blender", const std::string& name = "Cloned") {
        return call("extract_tool_zip", {{"zipData", archive}, {"softwareType", host}, {"toolName", name}});
    }

    // The new tool's id from an extract answer.
    static std::string answered_id(const Reply& reply) {
        return reply.ok() ? nlohmann::json::parse(*reply).get<std::string>() : std::string();
    }

    Bytes craft(const std::vector<std::string>& args) {
        write_file(t.dir / "craft.py", kCraftPy);
        std::vector<std::string> argv = {(t.dir / "craft.py").string(), args[0], (t.dir / "crafted.zip").string()};
        argv.insert(argv.end(), args.begin() + 1, args.end());
        auto made = run_program("python3", argv);
        EXPECT_TRUE(made.success()) << made.err;
        return read_bytes(t.dir / "crafted.zip");
    }

    fs::path tool_dir(const std::string& host, const std::string& id) { return *sm.get_tool_dir(host, id); }

    ct::TestApp t;
    corvanta::Dispatcher d;
    StorageManager sm = *StorageManager::create(*t.app);
};

TEST_F(ArchiveCommands, ZipToolFilesPacksTheToolAndExtractRoundTripsIt) {
    auto tool = sm.create_tool_workspace("Packed", "blender", std::string("A packed tool"));
    ASSERT_TRUE(tool.ok());
    ASSERT_TRUE(sm.save_tool_code("blender", tool->id, "import bpy\n").ok());
    fs::path folder = tool_dir("blender", tool->id);
    write_file(folder / "assets" / "note.txt", "asset");
    ct::IsolatedGit git(t.app->paths().home);
    ASSERT_EQ(run_program("git", {"init", "-q", folder.string()}).status.code, 0);

    auto reply = call("zip_tool_files", {{"toolId", tool->id}});
    ASSERT_TRUE(reply.ok()) << reply.error();
    // The answer is raw bytes; in the message path's base64 form a call's
    // arguments read them back.
    ASSERT_TRUE(corvanta::is_binary_reply(*reply));
    auto answered =
        corvanta::Args::parse("extract_tool_zip", R"({"zipData":)" + corvanta::binary_reply_json(*reply) + "}");
    ASSERT_TRUE(answered.ok()) << answered.error();
    auto archive_read = answered->bytes("zipData");
    ASSERT_TRUE(archive_read.ok()) << archive_read.error();
    Bytes archive = *archive_read;
    auto names = entry_names(inspect(t.dir, archive));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"metadata.json", "tool.py", "assets/note.txt"}));

    auto cloned = extract(archive, "blender", "Ignored name");
    ASSERT_TRUE(cloned.ok()) << cloned.error();
    fs::path copy = tool_dir("blender", answered_id(cloned));
    auto expected = tree(folder);
    for (auto it = expected.begin(); it != expected.end();) {
        it = it->first.starts_with(".git/") ? expected.erase(it) : std::next(it);
    }
    EXPECT_EQ(tree(copy), expected);
    EXPECT_FALSE(fs::exists(copy / ".git"));
    auto record = sm.load_tool_metadata("blender", answered_id(cloned));
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->name, "Packed");
}

TEST_F(ArchiveCommands, ZipToolFilesErrors) {
    const std::string missing = "1f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
    auto reply = call("zip_tool_files", {{"toolId", missing}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Failed to load tool metadata: " + sm.load_tool_metadata("rhino", missing).error());

    reply = call("zip_tool_files", {{"toolId", "../x"}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Failed to load tool metadata: Invalid tool id: ../x");
}

TEST_F(ArchiveCommands, CraftedArchivesNeverWriteOutsideTheToolAndFailuresLeaveNoTool) {
    ASSERT_FALSE(fs::exists("/etc/x"));
    const std::string ok_tool = "print('ok')\n";
    using Files = std::map<std::string, std::string>;
    struct Case {
        std::vector<std::string> craft;
        Files files;                  // the new tool without metadata.json
        std::string error = {};       // set: the extract fails with this text...
        std::string error_tail = {};  // ...followed by anything, then this
    };
    const std::vector<Case> cases = {
        {{"name", "../evil.py"}, {{"tool.py", ok_tool}}},
        {{"name", "/etc/x"}, {{"tool.py", ok_tool}}},
        {{"name", "x/../../evil.py"}, {{"tool.py", ok_tool}}},
        {{"name", "a/../b.py"}, {{"tool.py", ok_tool}, {"b.py", "evil\n"}}},
        {{"name", ".git/config"}, {{"tool.py", ok_tool}}},
        {{"name", ".GiT/hooks/x"}, {{"tool.py", ok_tool}}},
        {{"name", "lib/.git/config"}, {{"tool.py", ok_tool}}},
        {{"name", ".claude/settings.json"}, {{"tool.py", ok_tool}}},
        {{"name", ".Claude/commands/x.md"}, {{"tool.py", ok_tool}}},
        {{"name", ".mcp.json"}, {{"tool.py", ok_tool}}},
        {{"name", "..\\evil.py"}, {{"tool.py", ok_tool}}},
        {{"name", "C:/evil.py"}, {{"tool.py", ok_tool}}},
        {{"nul"}, {{"tool.py", ok_tool}}},
        {{"nul-unicode-path"}, {{"tool.py", ok_tool}}},
        {{"link"}, {{"tool.py", ok_tool}}},
        {{"exec"}, {{"tool.py", ok_tool}, {"run.sh", "#!/bin/sh\n"}}},
        {{"cp437"}, {{"tool.py", ok_tool}, {"\xc3\xbc-cp437.py", "cp437\n"}}},
        {{"encrypted"}, {}, "Failed to access zip entry 1: No password provided"},
        {{"crc"}, {}, "Failed to extract file \"" + (sm.root() / "blender").string() + "/", "/bad.py\": CRC error"},
        {{"not-a-zip"}, {}, "Failed to read zip archive: Not a zip archive"},
        {{"bomb"}, {}, "Zip archive expands to more than 200 times its size"},
    };
    const auto no_exec = static_cast<fs::perms>(0666 & ~umask_now());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.craft.back());
        Bytes archive = craft(c.craft);
        fs::remove(t.dir / "crafted.zip");
        const auto before = tree(t.dir.path());
        auto reply = extract(archive, "blender", "Cloned");
        auto after = tree(t.dir.path());

        if (!c.error.empty()) {
            ASSERT_FALSE(reply.ok());
            EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
            EXPECT_TRUE(reply.error().ends_with(c.error_tail)) << reply.error();
            EXPECT_EQ(after, before);  // no tool, no staging folder, nothing else
            continue;
        }
        ASSERT_TRUE(reply.ok()) << reply.error();
        const std::string id = answered_id(reply);
        fs::path folder = tool_dir("blender", id);
        Files files = tree(folder);
        ASSERT_EQ(files.count("metadata.json"), 1u);
        EXPECT_EQ(sm.load_tool_metadata("blender", id)->name, "Cloned");
        files.erase("metadata.json");
        EXPECT_EQ(files, c.files);
        for (const auto& [rel, content] : c.files) {
            EXPECT_EQ(fs::symlink_status(folder / rel).permissions(), no_exec) << rel;
        }
        // Outside the new tool, nothing changed.
        const std::string prefix = folder.lexically_relative(t.dir.path()).generic_string() + "/";
        for (auto it = after.begin(); it != after.end();) {
            it = it->first.starts_with(prefix) ? after.erase(it) : std::next(it);
        }
        EXPECT_EQ(after, before);
        ASSERT_TRUE(sm.delete_tool("blender", id).ok());
    }
    EXPECT_FALSE(fs::exists("/etc/x"));
}

TEST_F(ArchiveCommands, ArchiveMetadataKeepsItsTextsButNamesTheUnpackingHost) {
    write_file(t.dir / "meta.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as zf:
    zf.writestr("tool.py", b"code")
    zf.writestr("metadata.json", sys.argv[2])
)PY");
    struct Case {
        const char* label;
        std::string metadata;
        std::string name;
        std::optional<std::string> description;
        std::string created_at;  // empty: the new record's own
    };
    for (const auto& c : std::vector<Case>{
             {"from another host",
              R"({"name": "Library Tool", "description": "Shared", "software_type": "sketchup",)"
              R"( "created_at": "2024-01-02T03:04:05+00:00", "updated_at": "2024-02-03T04:05:06+00:00"})",
              "Library Tool", "Shared", "2024-01-02T03:04:05+00:00"},
             {"unreadable", "{not json", "Cloned", std::nullopt, ""},
         }) {
        SCOPED_TRACE(c.label);
        auto made = run_program("python3", {(t.dir / "meta.py").string(), (t.dir / "m.zip").string(), c.metadata});
        ASSERT_TRUE(made.success()) << made.err;
        auto reply = extract(read_bytes(t.dir / "m.zip"), "rhino", "Cloned");
        ASSERT_TRUE(reply.ok()) << reply.error();
        const std::string id = answered_id(reply);
        auto record = sm.load_tool_metadata("rhino", id);
        ASSERT_TRUE(record.ok()) << record.error();
        EXPECT_EQ(record->name, c.name);
        EXPECT_EQ(record->description, c.description);
        EXPECT_EQ(record->software_type, "rhino");
        if (!c.created_at.empty()) {
            EXPECT_EQ(record->created_at, c.created_at);
        }
        auto listed = sm.load_software_tools("rhino");
        ASSERT_TRUE(listed.ok());
        EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](auto& m) { return m.id == id; }));
        EXPECT_EQ(read_file(tool_dir("rhino", id) / "tool.py"), "code");
    }
}

// What a clone killed while it unpacked leaves beside the tools goes at the
// next start; what only looks like it, and what a link points at, stays.
TEST_F(ArchiveCommands, StagingOfKilledClonesIsSweptAndNothingElse) {
    const fs::path root = sm.root();
    const std::string id1 = corvanta::uuid::new_v4(), id2 = corvanta::uuid::new_v4();
    // As a kill leaves them: the renamed tool folder, part of the archive in it.
    for (const auto& id : {id1, id2}) {
        write_file(root / (".extract-" + id) / "metadata.json", R"({"name":"Cloned"})");
        write_file(root / (".extract-" + id) / "assets" / "part.bin", std::string(1 << 20, 'p'));
    }
    write_file(root / ".extract-not-a-tool-id" / "kept.txt", "kept");
    write_file(root / (".extract-" + corvanta::uuid::new_v4()), "a file, not a staging folder");
    write_file(t.dir / "outside" / "kept.txt", "kept");
    const std::string linked = ".extract-" + corvanta::uuid::new_v4();
    fs::create_directory_symlink(t.dir / "outside", root / linked);
    const auto tools_before = sm.load_all_tools();
    ASSERT_TRUE(tools_before.ok());

    workspace::remove_stale_extract_staging(root);
    for (int i = 0; i < 500 && (fs::exists(root / (".extract-" + id1)) || fs::exists(root / (".extract-" + id2))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(root / (".extract-" + id1)));
    EXPECT_FALSE(fs::exists(root / (".extract-" + id2)));
    EXPECT_EQ(read_file(root / ".extract-not-a-tool-id" / "kept.txt"), "kept");
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / linked)));
    EXPECT_EQ(read_file(t.dir / "outside" / "kept.txt"), "kept");
    EXPECT_EQ(sm.load_all_tools()->size(), tools_before->size());
    // No folder of its own: nothing to do, no failure.
    workspace::remove_stale_extract_staging(t.dir / "no-such-folder");
}

TEST_F(ArchiveCommands, ExtractRefusesAnUnknownHostBeforeReadingTheArchive) {
    const auto before = tree(t.dir.path());
    auto reply = extract(Bytes{1, 2, 3}, "maya", "Cloned");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Failed to create tool metadata: Invalid software type: maya");
    EXPECT_EQ(tree(t.dir.path()), before);
}

long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

// A memory check, not a timing: the bytes arrive as JSON text from the page
// and must not be blown up into a JSON tree or copied over and over.
TEST_F(ArchiveCommands, FiftyMegabyteArchiveUnpacksInFewTimesItsSize) {
    constexpr std::size_t kFileSize = 10 * 1000 * 1000;
    fs::path big = t.dir / "big";
    std::mt19937_64 random(7);
    for (int f = 0; f < 5; ++f) {
        std::string content(kFileSize, '\0');
        for (std::size_t i = 0; i + 8 <= content.size(); i += 8) {
            std::uint64_t v = random();
            std::memcpy(content.data() + i, &v, 8);
        }
        write_file(big / ("part" + std::to_string(f) + ".bin"), content);
    }
    std::string text;
    std::size_t archive_size = 0;
    {
        auto archive = tool_archive::pack_folder(big);
        ASSERT_TRUE(archive.ok()) << archive.error();
        archive_size = archive->size();
        ASSERT_GT(archive_size, 50u * 1000 * 1000);
        text = R"({"softwareType":"revit","toolName":"Big","zipData":)" + *corvanta::reply_bytes(*archive) + "}";
    }
    fs::remove_all(big);

    // Start the peak afresh, so that only the command's own use counts.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    const long baseline = status_kib("VmRSS");
    auto args = corvanta::Args::parse("extract_tool_zip", text);
    ASSERT_TRUE(args.ok()) << args.error();
    std::optional<Reply> reply;
    corvanta::Call call{"extract_tool_zip", std::move(*args), "main", [&](Reply r) { reply.emplace(std::move(r)); }};
    ASSERT_TRUE(d.dispatch(*t.app, std::move(call)));
    for (int i = 0; i < 6000 && !reply; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok()) << reply->error();
    const long peak = status_kib("VmHWM");
    ASSERT_GT(baseline, 0);
    EXPECT_LT(static_cast<double>(peak - baseline) * 1024, 6.0 * archive_size)
        << "peak " << peak << " kB over a baseline of " << baseline << " kB";
    EXPECT_EQ(tree(tool_dir("revit", answered_id(*reply))).size(), 6u);  // five parts + metadata.json
}

}  // namespace

namespace {

// The bytes in an unnamed file, as the bridge leaves a large body.
corvanta::files::FileBytes bytes_in_file(const Bytes& data) {
    auto file = corvanta::files::unnamed_temp_file(fs::temp_directory_path());
    EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error());
    if (!file.ok()) return {};
    EXPECT_EQ(corvanta::files::write_all(file->get(),
                                         std::string_view(reinterpret_cast<const char*>(data.data()), data.size())),
              0);
    return {std::move(*file), data.size()};
}

Bytes file_content(const corvanta::files::FileBytes& file) {
    Bytes out(static_cast<std::size_t>(file.size));
    EXPECT_EQ(corvanta::files::read_at(file.fd.get(), out.data(), out.size(), 0), static_cast<long long>(out.size()));
    return out;
}

}  // namespace

// Packing streams each file through the compressor in pieces; in a file or
// in memory the archive is the same, and a reader sees every byte.
TEST(ZipDirectory, PackedIntoAFileInPiecesAsIntoMemory) {
    TempDir dir;
    fs::path tool = dir / "tool";
    std::mt19937_64 random(3);
    std::string noise(3 * 1000 * 1000 + 17, '\0');  // many read and output pieces
    for (auto& c : noise) c = static_cast<char>(random());
    std::string text;
    while (text.size() < 1500 * 1000) text += "for vertex in mesh.vertices: vertex.co *= 0.5\n";
    write_file(tool / "assets" / "noise.bin", noise);
    write_file(tool / "src" / "ops.py", text);
    write_file(tool / "caf\xc3\xa9.py", "# UTF-8 name\n");
    write_file(tool / "empty.txt", "");
    fs::create_directories(dir / "tmp");

    auto in_memory = tool_archive::pack_folder(tool);
    ASSERT_TRUE(in_memory.ok()) << in_memory.error();
    auto in_file = tool_archive::pack_folder_to_file(tool, dir / "tmp");
    ASSERT_TRUE(in_file.ok()) << in_file.error();
    EXPECT_TRUE(fs::is_empty(dir / "tmp"));  // the file has no name
    const Bytes archive = file_content(*in_file);
    EXPECT_EQ(archive, *in_memory);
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
    EXPECT_EQ(got, (std::map<std::string, std::string>{{"assets/noise.bin", hex_of(noise)},
                                                       {"src/ops.py", hex_of(text)},
                                                       {"caf\xc3\xa9.py", hex_of("# UTF-8 name\n")},
                                                       {"empty.txt", ""}}));

    fs::path out = dir / "out";
    fs::create_directories(out);
    auto status = tool_archive::unpack_archive(*in_file, out, out);
    ASSERT_TRUE(status.ok()) << status.error();
    EXPECT_EQ(tree(out), tree(tool));
}

// The bridge hands a large archive over in a file: the command unpacks it
// read in pieces, with the same safety rules and the same answers as from
// bytes in memory.
TEST_F(ArchiveCommands, ArchiveInAFileUnpacksAsFromMemory) {
    auto extract_file = [&](const Bytes& archive) {
        auto args = corvanta::Args::parse("extract_tool_zip", R"({"softwareType":"blender","toolName":"Cloned"})");
        EXPECT_TRUE(args.ok());
        EXPECT_TRUE(args->add_file("zipData", bytes_in_file(archive)).ok());
        std::optional<Reply> reply;
        corvanta::Call call{"extract_tool_zip", std::move(*args), "main",
                            [&](Reply r) { reply.emplace(std::move(r)); }};
        EXPECT_TRUE(d.dispatch(*t.app, std::move(call)));
        for (int i = 0; i < 6000 && !reply; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return reply.value_or(corvanta::err("no answer"));
    };
    // The outcome with the new tool's id taken out: its files, or the error.
    auto outcome = [&](const Reply& reply) {
        if (!reply.ok()) {
            std::string text = reply.error();
            static const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
            return std::map<std::string, std::string>{{"error", std::regex_replace(text, id, "<id>")}};
        }
        const std::string new_id = answered_id(reply);
        auto files = tree(tool_dir("blender", new_id));
        EXPECT_TRUE(sm.delete_tool("blender", new_id).ok());
        // The record made for the clone holds the time it was made.
        if (auto m = files.find("metadata.json"); m != files.end() && m->second.find("\"Cloned\"") != std::string::npos)
            m->second = "<made for the clone>";
        return files;
    };

    auto packed = sm.create_tool_workspace("Packed", "blender", std::nullopt);
    ASSERT_TRUE(packed.ok());
    std::string noise(300 * 1000, '\0');
    std::mt19937_64 random(5);
    for (auto& c : noise) c = static_cast<char>(random());
    write_file(tool_dir("blender", packed->id) / "assets" / "a.bin", noise);
    auto zipped = call("zip_tool_files", {{"toolId", packed->id}});
    ASSERT_TRUE(zipped.ok()) << zipped.error();
    auto answer = corvanta::take_reply_file(*zipped);
    ASSERT_TRUE(answer.has_value());  // the answer waits in a file, taken once
    EXPECT_FALSE(corvanta::take_reply_file(*zipped).has_value());
    const Bytes own = file_content(*answer);

    std::vector<std::pair<std::string, Bytes>> archives = {{"packed tool", own}};
    for (const std::vector<std::string>& c : std::vector<std::vector<std::string>>{{"name", "../evil.py"},
                                                                                   {"name", "a/../b.py"},
                                                                                   {"name", ".git/config"},
                                                                                   {"name", ".claude/x.json"},
                                                                                   {"name", ".mcp.json"},
                                                                                   {"nul"},
                                                                                   {"nul-unicode-path"},
                                                                                   {"link"},
                                                                                   {"exec"},
                                                                                   {"cp437"},
                                                                                   {"encrypted"},
                                                                                   {"crc"},
                                                                                   {"not-a-zip"},
                                                                                   {"bomb"}}) {
        archives.emplace_back(c.back(), craft(c));
    }
    archives.emplace_back("empty archive", Bytes{'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    archives.emplace_back("no bytes", Bytes{});
    for (const auto& [label, archive] : archives) {
        SCOPED_TRACE(label);
        const auto from_file = outcome(extract_file(archive));
        const auto from_memory = outcome(extract(archive, "blender", "Cloned"));
        EXPECT_EQ(from_file, from_memory);
        if (label == "packed tool") {
            ASSERT_EQ(from_file.count("assets/a.bin"), 1u) << from_file.begin()->second;
            EXPECT_EQ(from_file.at("assets/a.bin"), noise);
        }
    }
}
