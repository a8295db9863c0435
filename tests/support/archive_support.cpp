/*
 * Carries test data between memory, disk and other programs, so that an archive held as bytes can
 * be read back by an independent reader. inspect() writes its script and the archive into a temp
 * folder, runs python3 through run_program() and parses the JSON printed there; entry_names()
 * picks the names out of that result. Failed expectations mark the test as failed but do not stop
 * these helpers, which go on with an empty or partial value.
 */
#include "support/archive_support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "support/support.h"

namespace corvanta::testing {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

corvanta::process::Output run_program(const std::string& program, std::vector<std::string> args) {
    corvanta::process::Spec spec;
    spec.program = program;
    spec.args = std::move(args);
    auto out = corvanta::process::run(spec, std::chrono::seconds(60));
    EXPECT_TRUE(out.ok()) << program << ": " << (out.ok() ? "" : out.error());
    // EXPECT_TRUE does not leave the function, so a failed start must not be dereferenced here;
    // the caller gets a default Output.
    return out.ok() ? *out : corvanta::process::Output{};
}

void write_bytes(const fs::path& path, const Bytes& bytes) {
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

namespace {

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

}  // namespace

Bytes read_bytes(const fs::path& path) {
    std::string text = read_file(path);
    return Bytes(text.begin(), text.end());
}

nlohmann::json inspect(const TempDir& dir, const Bytes& archive) {
    write_file(dir / "inspect.py", kInspectPy);
    write_bytes(dir / "inspect.zip", archive);
    auto out = run_program("python3", {(dir / "inspect.py").string(), (dir / "inspect.zip").string()});
    EXPECT_TRUE(out.success()) << out.err;
    // The last argument turns exceptions off: text that is not JSON gives a discarded value
    // instead of a throw.
    return nlohmann::json::parse(out.out, nullptr, false);
}

std::vector<std::string> entry_names(const nlohmann::json& listing) {
    std::vector<std::string> names;
    for (const auto& e : listing["entries"]) names.push_back(e["name"]);
    return names;
}

std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    if (!fs::exists(root)) return out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).generic_string();
        // Links are tested first because is_regular_file() follows them, and a link to a file
        // would be listed with its target's content.
        if (it->is_symlink()) {
            out[rel] = "<link>";
        } else if (it->is_regular_file()) {
            out[rel] = read_file(it->path());
        } else if (it->is_directory() && fs::is_empty(it->path())) {
            // A folder with entries gets no key of its own, as their paths already show it:
            // a/b.txt gives "a/b.txt", an empty c gives "c/".
            out[rel + "/"] = "<empty folder>";
        }
    }
    return out;
}

mode_t umask_now() {
    // umask() can only report the mask by replacing it, so the old value is put back at once.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

files::FileBytes bytes_in_file(const Bytes& data) {
    auto file = files::unnamed_temp_file(fs::temp_directory_path());
    EXPECT_TRUE(file.ok()) << (file.ok() ? "" : file.error());
    if (!file.ok()) return {};
    EXPECT_EQ(files::write_all(file->get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size())),
              0);
    // The open file moves to the caller with its length, which file_content() uses as its buffer
    // size.
    return {std::move(*file), data.size()};
}

Bytes file_content(const files::FileBytes& file) {
    Bytes out(static_cast<std::size_t>(file.size));
    EXPECT_EQ(files::read_at(file.fd.get(), out.data(), out.size(), 0), static_cast<long long>(out.size()));
    return out;
}

}  // namespace corvanta::testing
