// The archive commands: a tool packed into an archive for the page, and an
// archive unpacked into a new tool. Hostile archives are crafted with
// python3's zipfile and patched bytes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <regex>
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
using namespace corvanta::testing;
using Bytes = corvanta::zip::Bytes;
namespace tool_archive = corvanta::tool_archive;
namespace workspace = corvanta::workspace;
namespace ct = corvanta::testing;
using corvanta::Reply;
using corvanta::json::Json;
using corvanta::storage::StorageManager;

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

// Gives each test its own app folder with one tool already in it and a dispatcher that knows the
// archive commands. The tests send archives through the commands, then look at the disk and at the
// tool records through a storage manager on the same app, so they see what a later command would
// see.
class ArchiveCommands : public ::testing::Test {
protected:
    void SetUp() override {
        workspace::register_archive_commands(d);
        // A tool already there, so the host folder never ends up empty.
        auto existing = sm.create_tool_workspace("Existing", "blender", std::nullopt);
        ASSERT_TRUE(existing.ok()) << existing.error();
        // Lies beside the workspace, so an entry that climbs out of it and overwrites or removes
        // this file shows up when the whole folder is compared.
        write_file(t.app->paths().data_dir / "sentinel.txt", "outside the workspace");
    }

    Reply call(const std::string& cmd, const Json& args) { return ct::call_command(d, *t.app, cmd, args); }

    // The name is only a fallback: it is used when the archive brings no readable metadata.json.
    Reply extract(const Bytes& archive, const std::string& host = "blender", const std::string& name = "Cloned") {
        return call("extract_tool_zip", {{"zipData", archive}, {"softwareType", host}, {"toolName", name}});
    }

    // The new tool's id from an extract answer.
    static std::string answered_id(const Reply& reply) {
        // The answer is the id as a JSON string. A failed call gives "", so callers check the
        // reply before they use the id.
        return reply.ok() ? nlohmann::json::parse(*reply).get<std::string>() : std::string();
    }

    // Runs the script above and returns the archive's bytes. The first argument is the case; for
    // "name" the second is the entry name to plant.
    Bytes craft(const std::vector<std::string>& args) {
        write_file(t.dir / "craft.py", kCraftPy);
        std::vector<std::string> argv = {(t.dir / "craft.py").string(), args[0], (t.dir / "crafted.zip").string()};
        // The script reads the case, the output path and then the entry name, so what follows the
        // case goes behind the path.
        argv.insert(argv.end(), args.begin() + 1, args.end());
        auto made = run_program("python3", argv);
        // An ASSERT would not compile here, because it returns without a value; a failed script is
        // reported and the test goes on.
        EXPECT_TRUE(made.success()) << made.err;
        return read_bytes(t.dir / "crafted.zip");
    }

    // The result is dereferenced unchecked, so the host and the id must be valid ones.
    fs::path tool_dir(const std::string& host, const std::string& id) { return *sm.get_tool_dir(host, id); }

    // The order matters: sm is built from the app in t, so t has to come first, and it is
    // destroyed last.
    ct::TestApp t;
    corvanta::Dispatcher d;
    StorageManager sm = *StorageManager::create(*t.app);
};

// Reads one size from the kernel's status text of this process, in kB, or -1 if there is no such
// field.
long status_kib(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // For "VmRSS:    5120 kB" the text after the colon is parsed; stol skips the blanks and
        // stops before the unit, giving 5120.
        if (line.starts_with(field + ":")) return std::stol(line.substr(field.size() + 1));
    }
    return -1;
}

TEST_F(ArchiveCommands, ZipToolFilesPacksTheToolAndExtractRoundTripsIt) {
    auto tool = sm.create_tool_workspace("Packed", "blender", std::string("A packed tool"));
    ASSERT_TRUE(tool.ok());
    ASSERT_TRUE(sm.save_tool_code("blender", tool->id, "import bpy\n").ok());
    fs::path folder = tool_dir("blender", tool->id);
    write_file(folder / "assets" / "note.txt", "asset");
    ct::IsolatedGit git(t.app->paths().home);
    // A real repository in the tool's folder, so that there is a .git for the packing to leave
    // out.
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
    // Compared as sets, since the order of the entries in the archive is of no concern. Nothing
    // from .git may be among them.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              (std::set<std::string>{"metadata.json", "tool.py", "assets/note.txt"}));

    // The archive carries the tool's own metadata, so the name passed here must lose against
    // "Packed".
    auto cloned = extract(archive, "blender", "Ignored name");
    ASSERT_TRUE(cloned.ok()) << cloned.error();
    fs::path copy = tool_dir("blender", answered_id(cloned));
    auto expected = tree(folder);
    for (auto it = expected.begin(); it != expected.end();) {
        // erase already returns the next entry, which is why the loop head has no step of its own.
        it = it->first.starts_with(".git/") ? expected.erase(it) : std::next(it);
    }
    // This takes in metadata.json: unpacked for the same host, even the record comes back with the
    // same text.
    EXPECT_EQ(tree(copy), expected);
    // Asked separately, so that an empty .git folder would be noticed as well.
    EXPECT_FALSE(fs::exists(copy / ".git"));
    auto record = sm.load_tool_metadata("blender", answered_id(cloned));
    ASSERT_TRUE(record.ok());
    EXPECT_EQ(record->name, "Packed");
}

// The id is looked up before anything is packed, and both a well-formed unknown id and a malformed
// one fail under the same prefix.
TEST_F(ArchiveCommands, ZipToolFilesErrors) {
    const std::string missing = "1f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
    auto reply = call("zip_tool_files", {{"toolId", missing}});
    ASSERT_FALSE(reply.ok());
    // The command takes no host. For an id that no host has, the text after the prefix is the one
    // that a lookup under rhino gives.
    EXPECT_EQ(reply.error(), "Failed to load tool metadata: " + sm.load_tool_metadata("rhino", missing).error());

    reply = call("zip_tool_files", {{"toolId", "../x"}});
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Failed to load tool metadata: Invalid tool id: ../x");
}

// Each archive has a good tool.py first and the bad entry second. Entries with a forbidden name or
// kind are dropped and the rest is unpacked; damage to the archive itself fails the command, even
// though tool.py may already have been written by then.
TEST_F(ArchiveCommands, CraftedArchivesNeverWriteOutsideTheToolAndFailuresLeaveNoTool) {
    // The check at the end proves something only if the file was not there before.
    ASSERT_FALSE(fs::exists("/etc/x"));
    const std::string ok_tool = "print('ok')\n";
    using Files = std::map<std::string, std::string>;
    // An empty error means that the extract must succeed and leave exactly these files. The tail
    // exists because the path in the checksum error holds a fresh id that can't be known
    // beforehand.
    struct Case {
        std::vector<std::string> craft;
        Files files;                  // the new tool without metadata.json
        std::string error = {};       // set: the extract fails with this text...
        std::string error_tail = {};  // ...followed by anything, then this
    };
    // The names are judged after dots are resolved: "a/../b.py" stays inside and becomes b.py,
    // while "x/../../evil.py" climbs out and is dropped. .git and .claude are caught in other
    // cases of letters too, and .git also below a folder. The bomb is 20,000,000 zero bytes, which
    // deflate to far less than a two-hundredth of that.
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
    // The mode of a newly made file without execute bits: with a umask of 022 it is 0644. run.sh
    // is stored as 0755 and must lose its execute bits.
    const auto no_exec = static_cast<fs::perms>(0666 & ~umask_now());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.craft.back());
        Bytes archive = craft(c.craft);
        fs::remove(t.dir / "crafted.zip");
        // Taken of the whole test folder, not just the workspace, so that a stray file anywhere in
        // it is found.
        const auto before = tree(t.dir.path());
        auto reply = extract(archive, "blender", "Cloned");
        auto after = tree(t.dir.path());

        if (!c.error.empty()) {
            ASSERT_FALSE(reply.ok());
            EXPECT_TRUE(reply.error().starts_with(c.error)) << reply.error();
            // Cases without a tail pass here at once, since every text ends with the empty one.
            EXPECT_TRUE(reply.error().ends_with(c.error_tail)) << reply.error();
            EXPECT_EQ(after, before);  // no tool, no staging folder, nothing else
            continue;
        }
        ASSERT_TRUE(reply.ok()) << reply.error();
        const std::string id = answered_id(reply);
        fs::path folder = tool_dir("blender", id);
        Files files = tree(folder);
        ASSERT_EQ(files.count("metadata.json"), 1u);
        // The crafted archives hold no metadata.json, so the record is made from the name given
        // with the call.
        EXPECT_EQ(sm.load_tool_metadata("blender", id)->name, "Cloned");
        // The record holds an id and times that differ on each run, so it is taken out before the
        // files are compared.
        files.erase("metadata.json");
        EXPECT_EQ(files, c.files);
        for (const auto& [rel, content] : c.files) {
            // symlink_status does not follow a link, so a link in place of a file would be seen as
            // what it is.
            EXPECT_EQ(fs::symlink_status(folder / rel).permissions(), no_exec) << rel;
        }
        // Outside the new tool, nothing changed.
        const std::string prefix = folder.lexically_relative(t.dir.path()).generic_string() + "/";
        // Drops the new tool's own files by their path prefix; what remains has to equal the
        // earlier snapshot exactly.
        for (auto it = after.begin(); it != after.end();) {
            it = it->first.starts_with(prefix) ? after.erase(it) : std::next(it);
        }
        EXPECT_EQ(after, before);
        // Leaves the workspace as it was, so that no case builds on the tool of the one before.
        ASSERT_TRUE(sm.delete_tool("blender", id).ok());
    }
    // Covers the absolute name, whose target lies outside the folder that the snapshots cover.
    EXPECT_FALSE(fs::exists("/etc/x"));
}

// The name, description and creation time come from the archive, but the host is the one named in
// the call. Otherwise a tool shared from sketchup and unpacked under rhino would have a record
// that contradicts its folder.
TEST_F(ArchiveCommands, ArchiveMetadataKeepsItsTextsButNamesTheUnpackingHost) {
    // The metadata is passed as an argument and written as it stands, so a text that is no JSON
    // can be packed too.
    write_file(t.dir / "meta.py", R"PY(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1], "w") as zf:
    zf.writestr("tool.py", b"code")
    zf.writestr("metadata.json", sys.argv[2])
)PY");
    // The expected record after unpacking; an id and an update time are not part of it.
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
        // With unreadable metadata the time is that of the unpacking, which the test can't know.
        if (!c.created_at.empty()) {
            EXPECT_EQ(record->created_at, c.created_at);
        }
        auto listed = sm.load_software_tools("rhino");
        ASSERT_TRUE(listed.ok());
        // The tool must also turn up in the host's list, not only when it is loaded by its id.
        EXPECT_TRUE(std::any_of(listed->begin(), listed->end(), [&](auto& m) { return m.id == id; }));
        // Unreadable metadata costs only the archive's texts; the code still arrives.
        EXPECT_EQ(read_file(tool_dir("rhino", id) / "tool.py"), "code");
    }
}

// What a clone killed while it unpacked leaves beside the tools goes at the
// next start; what only looks like it, and what a link points at, stays.
TEST_F(ArchiveCommands, StagingOfKilledClonesIsSweptAndNothingElse) {
    // The sweep looks at the direct entries of this folder, the same one that holds the host
    // folders.
    const fs::path root = sm.root();
    const std::string id1 = corvanta::uuid::new_v4(), id2 = corvanta::uuid::new_v4();
    // As a kill leaves them: the renamed tool folder, part of the archive in it.
    for (const auto& id : {id1, id2}) {
        write_file(root / (".extract-" + id) / "metadata.json", R"({"name":"Cloned"})");
        write_file(root / (".extract-" + id) / "assets" / "part.bin", std::string(1 << 20, 'p'));
    }
    // Three near misses follow: a folder with the prefix but no tool id, a plain file with a
    // fitting name, and a link with a fitting name. Only a real folder with the prefix and an id
    // may go.
    write_file(root / ".extract-not-a-tool-id" / "kept.txt", "kept");
    write_file(root / (".extract-" + corvanta::uuid::new_v4()), "a file, not a staging folder");
    write_file(t.dir / "outside" / "kept.txt", "kept");
    const std::string linked = ".extract-" + corvanta::uuid::new_v4();
    // If the sweep followed this link, it would empty a folder outside the workspace.
    fs::create_directory_symlink(t.dir / "outside", root / linked);
    const auto tools_before = sm.load_all_tools();
    ASSERT_TRUE(tools_before.ok());

    workspace::remove_stale_extract_staging(root);
    // The removal may run on a background thread, so the test polls for up to 5 seconds (500 times
    // 10 ms) and goes on as soon as both folders are gone.
    for (int i = 0; i < 500 && (fs::exists(root / (".extract-" + id1)) || fs::exists(root / (".extract-" + id2))); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_FALSE(fs::exists(root / (".extract-" + id1)));
    EXPECT_FALSE(fs::exists(root / (".extract-" + id2)));
    EXPECT_EQ(read_file(root / ".extract-not-a-tool-id" / "kept.txt"), "kept");
    // The link itself is examined, not its target, so this fails if the link was removed.
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(root / linked)));
    EXPECT_EQ(read_file(t.dir / "outside" / "kept.txt"), "kept");
    // The host folders lie beside the staging folders, and no tool in them may be lost.
    EXPECT_EQ(sm.load_all_tools()->size(), tools_before->size());
    // No folder of its own: nothing to do, no failure.
    workspace::remove_stale_extract_staging(t.dir / "no-such-folder");
}

// These three bytes are no archive. An error about the host therefore shows that it was checked
// first, and the unchanged folder shows that nothing was created for the call.
TEST_F(ArchiveCommands, ExtractRefusesAnUnknownHostBeforeReadingTheArchive) {
    const auto before = tree(t.dir.path());
    auto reply = extract(Bytes{1, 2, 3}, "maya", "Cloned");
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error(), "Failed to create tool metadata: Invalid software type: maya");
    EXPECT_EQ(tree(t.dir.path()), before);
}

// A memory check, not a timing: the bytes arrive as JSON text from the page
// and must not be blown up into a JSON tree or copied over and over.
TEST_F(ArchiveCommands, FiftyMegabyteArchiveUnpacksInFewTimesItsSize) {
    // Five files of this size make 50 MB. A size divisible by 8 lets the loop below fill them
    // without a tail of zeros.
    constexpr std::size_t kFileSize = 10 * 1000 * 1000;
    fs::path big = t.dir / "big";
    // Random bytes hardly deflate, so the archive stays as large as its content. The fixed seed
    // makes the same files on every run.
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
        // The inner block frees the packed bytes before the measurement starts; only the size and
        // the argument text outlive it.
        auto archive = tool_archive::pack_folder(big);
        ASSERT_TRUE(archive.ok()) << archive.error();
        archive_size = archive->size();
        ASSERT_GT(archive_size, 50u * 1000 * 1000);
        text = R"({"softwareType":"revit","toolName":"Big","zipData":)" + *corvanta::reply_bytes(*archive) + "}";
    }
    fs::remove_all(big);

    // Start the peak afresh, so that only the command's own use counts.
    { std::ofstream("/proc/self/clear_refs") << "5"; }
    // Writing 5 to clear_refs sets the kernel's peak, VmHWM, back to the present resident size.
    // The argument text is already in memory here and so belongs to the baseline, not to the
    // command's use.
    const long baseline = status_kib("VmRSS");
    // Parsing comes after the baseline on purpose, since this is where a JSON tree of the bytes
    // would be built.
    auto args = corvanta::Args::parse("extract_tool_zip", text);
    ASSERT_TRUE(args.ok()) << args.error();
    std::optional<Reply> reply;
    // The arguments are moved in, as a copy would itself add the archive's size to the peak. The
    // reply arrives through the callback, perhaps after dispatch has returned.
    corvanta::Call call{"extract_tool_zip", std::move(*args), "main", [&](Reply r) { reply.emplace(std::move(r)); }};
    ASSERT_TRUE(d.dispatch(*t.app, std::move(call)));
    // Waits for at most 60 seconds; a reply that never comes then fails the next check instead of
    // hanging the test.
    for (int i = 0; i < 6000 && !reply; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(reply.has_value());
    ASSERT_TRUE(reply->ok()) << reply->error();
    // Read before the files are listed below, because reading their 50 MB back would raise the
    // peak.
    const long peak = status_kib("VmHWM");
    // Also rules out -1, the value for a field that was not found.
    ASSERT_GT(baseline, 0);
    // The sizes are in kB and the archive in bytes, hence the factor. For an archive of 50 MB the
    // limit is about 300 MB above the baseline.
    EXPECT_LT(static_cast<double>(peak - baseline) * 1024, 6.0 * archive_size)
        << "peak " << peak << " kB over a baseline of " << baseline << " kB";
    EXPECT_EQ(tree(tool_dir("revit", answered_id(*reply))).size(), 6u);  // five parts + metadata.json
}

// The bridge hands a large archive over in a file: the command unpacks it
// read in pieces, with the same safety rules and the same answers as from
// bytes in memory.
TEST_F(ArchiveCommands, ArchiveInAFileUnpacksAsFromMemory) {
    // Does the same as extract(), but the archive comes as a file attached to the arguments. It is
    // not in the JSON text and has to be added before the arguments are moved into the call.
    auto extract_file = [&](const Bytes& archive) {
        auto args = corvanta::Args::parse("extract_tool_zip", R"({"softwareType":"blender","toolName":"Cloned"})");
        EXPECT_TRUE(args.ok());
        EXPECT_TRUE(args->add_file("zipData", bytes_in_file(archive)).ok());
        std::optional<Reply> reply;
        corvanta::Call call{"extract_tool_zip", std::move(*args), "main",
                            [&](Reply r) { reply.emplace(std::move(r)); }};
        EXPECT_TRUE(d.dispatch(*t.app, std::move(call)));
        for (int i = 0; i < 6000 && !reply; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Without an answer in time the caller gets an error, so the comparison fails with a
        // readable text.
        return reply.value_or(corvanta::err("no answer"));
    };
    // The outcome with the new tool's id taken out: its files, or the error.
    auto outcome = [&](const Reply& reply) {
        if (!reply.ok()) {
            std::string text = reply.error();
            static const std::regex id("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
            // An error becomes a map with the single key "error", so that it compares like a list
            // of files. Each id in its text, as in the path of the checksum error, is replaced by
            // a fixed mark.
            return std::map<std::string, std::string>{{"error", std::regex_replace(text, id, "<id>")}};
        }
        const std::string new_id = answered_id(reply);
        auto files = tree(tool_dir("blender", new_id));
        // Deleted only after its files have been read, so that the next unpacking starts from the
        // same workspace.
        EXPECT_TRUE(sm.delete_tool("blender", new_id).ok());
        // The record made for the clone holds the time it was made.
        if (auto m = files.find("metadata.json"); m != files.end() && m->second.find("\"Cloned\"") != std::string::npos)
            m->second = "<made for the clone>";
        return files;
    };

    auto packed = sm.create_tool_workspace("Packed", "blender", std::nullopt);
    ASSERT_TRUE(packed.ok());
    // 300,000 random bytes hardly shrink in the archive, which keeps it large enough to need
    // reading in more than a few small steps. The seed is fixed here as well.
    std::string noise(300 * 1000, '\0');
    std::mt19937_64 random(5);
    for (auto& c : noise) c = static_cast<char>(random());
    write_file(tool_dir("blender", packed->id) / "assets" / "a.bin", noise);
    auto zipped = call("zip_tool_files", {{"toolId", packed->id}});
    ASSERT_TRUE(zipped.ok()) << zipped.error();
    // Taking the file hands it over to the caller, so a second take of the same reply finds
    // nothing.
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
        // The label is the last argument: the planted name for the "name" cases, the case itself
        // for the others.
        archives.emplace_back(c.back(), craft(c));
    }
    // For an archive without entries and for no bytes at all no result is laid down here; both
    // ways just have to agree on it.
    archives.emplace_back("empty archive", Bytes{'P', 'K', 5, 6, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    archives.emplace_back("no bytes", Bytes{});
    for (const auto& [label, archive] : archives) {
        SCOPED_TRACE(label);
        // The file goes first, and outcome() removes its tool before the memory run begins, so
        // neither run sees the other's tool.
        const auto from_file = outcome(extract_file(archive));
        const auto from_memory = outcome(extract(archive, "blender", "Cloned"));
        EXPECT_EQ(from_file, from_memory);
        // Two equal errors would also count as agreement. For the packed tool the content is
        // therefore checked against the original bytes, to show that it was really unpacked.
        if (label == "packed tool") {
            // If the file is missing, the message shows the first value of the outcome, which is
            // the error text when the unpacking failed.
            ASSERT_EQ(from_file.count("assets/a.bin"), 1u) << from_file.begin()->second;
            EXPECT_EQ(from_file.at("assets/a.bin"), noise);
        }
    }
}

}  // namespace
