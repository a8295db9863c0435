/*
 * Runs the updater against a loopback HTTP server and real folders, then checks the returned text,
 * the log lines and the folder contents. The UpdaterTest fixture builds an installed folder, a
 * signed release and a manifest; a test changes one of these or the settings, calls the updater
 * through factory() and compares snapshots. The server's threads read the manifest and the served
 * package, so both are swapped under the fixture's mutex. Child processes running this same
 * program cover repeated and killed updates. Progress and relaunch are tested with fakes that need
 * no server.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <thread>

#include "dispatcher.h"
#include "logger.h"
#include "support/loopback_server.h"
#include "support/minisign.h"
#include "support/support.h"
#include "updater.h"
#include "updater_service.h"
#include "util/crypto.h"
#include "util/process.h"

using namespace corvanta;
namespace ct = corvanta::testing;
namespace updates = corvanta::updates;
using namespace std::chrono_literals;

namespace {

// The level is kept next to the text so that a test can tell an error line from an ordinary one.
struct LogLine {
    logger::Level level;
    std::string message;
};

// Records the updater's log lines for the life of the object.
class RecordingLog {
public:
    // The forwarder holds this object's address, so the object has to stay in place until its
    // destructor runs.
    RecordingLog() {
        logger::set_forwarder([this](logger::Level level, std::string_view target, std::string_view message) {
            // Lines of other targets are dropped, which lets the tests compare the whole list of
            // messages exactly.
            if (target != updater::kLogTarget) return;
            // A command may log from a thread other than the test's, so adding and reading lines
            // both take the lock.
            std::lock_guard lock(mutex_);
            lines_.push_back({level, std::string(message)});
        });
    }
    // This sets no forwarder at all and does not put an earlier one back, so two recordings must
    // not overlap. The tests that record in a loop create the object inside the loop body for that
    // reason.
    ~RecordingLog() { logger::set_forwarder(nullptr); }
    // Returns a copy made under the lock, so that callers can walk the lines while new ones
    // arrive.
    std::vector<LogLine> lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const auto& l : lines()) out.push_back(l.message);
        return out;
    }
    // The search is tied to position 0, so a line that holds the prefix further on does not count.
    std::vector<std::string> starting(const std::string& prefix) const {
        std::vector<std::string> out;
        for (const auto& m : messages())
            if (m.rfind(prefix, 0) == 0) out.push_back(m);
        return out;
    }
    // Lets one recording cover two steps: the lines of a check are dropped before the install that
    // follows is judged.
    void clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<LogLine> lines_;
};

// Every entry of a folder: "d" for folders, mode and content for files,
// the target for links.
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        // The status of the entry itself is taken, not that of a link's target; otherwise a link
        // to a file would look like a file and the comparison would miss the difference.
        auto st = it->symlink_status();
        // A file becomes "f:", then 1 or 0 for the owner's execute bit, then ":" and the content,
        // so an executable holding "x" is "f:1:x". Tests rely on this layout: what[2] is the
        // execute flag and what.substr(4) is the content. Other permission bits are not recorded,
        // so a change in them goes unnoticed by a comparison.
        if (fs::is_symlink(st))
            out[rel] = "l:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            out[rel] = "d";
        else
            out[rel] = "f:" + std::to_string(static_cast<int>(st.permissions() & fs::perms::owner_exec) != 0) + ":" +
                       ct::read_file(it->path());
    }
    return out;
}

// ASSERT macros need a function that returns void, which is why the output is not returned here. A
// failed assertion marks the test as failed and leaves this helper, while the caller carries on.
void run_tool(const std::string& program, std::vector<std::string> args) {
    process::Spec spec;
    spec.program = program;
    spec.args = std::move(args);
    auto r = process::run(spec, 30s);
    ASSERT_TRUE(r.ok()) << r.error();
    ASSERT_TRUE(r->success()) << r->err;
}

// The mode is 0755: everything for the owner, read and execute for the others.
void make_executable(const fs::path& p) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                           fs::perms::others_exec);
}

// A gzip'd tar of a folder's contents.
std::string pack(const fs::path& folder, const fs::path& archive) {
    // Packing "." from inside the folder puts the files at the top of the archive with no
    // enclosing folder, so the release's corvanta sits directly at the root.
    run_tool("tar", {"--create", "--gzip", "--file=" + archive.string(), "--directory=" + folder.string(), "."});
    return ct::read_file(archive);
}

// Each test gets its own temporary folder, keys and server, so changes to the manifest, the
// settings or the installed folder do not reach the next test.
class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        apps = dir / "apps";
        installed = apps / "corvanta-app";
        ct::write_file(installed / "corvanta", "#!/bin/sh\necho old\n");
        make_executable(installed / "corvanta");
        ct::write_file(installed / "prompts/system.md", "old prompt\n");
        ct::write_file(installed / "loaders/blender/loader.py", "old loader\n");
        // The release has no such file. An installed folder that equals the release afterwards
        // therefore shows that the old files were removed and not just overwritten.
        ct::write_file(installed / "only-in-old.txt", "old\n");
        ct::write_file(installed / updates::kInstallMarker, "installed by the test\n");
        // Taken after the marker is written, so the marker belongs to the expected old state, and
        // updated() can look it up here.
        before = snapshot(installed);

        key = ct::make_minisign_key(dir.path(), "release");
        // A second, unrelated key pair. It signs a package properly but does not match the
        // configured public key.
        other_key = ct::make_minisign_key(dir.path(), "other");

        // The new release: different files, one incompressible so the download
        // comes in several pieces.
        release = dir / "release";
        ct::write_file(release / "corvanta", "#!/bin/sh\necho new\n");
        make_executable(release / "corvanta");
        ct::write_file(release / "prompts/system.md", "new prompt\n");
        ct::write_file(release / "prompts/plan.md", "plan prompt\n");
        // 409,600 random bytes hardly shrink under gzip, so the package stays larger than that.
        auto noise = crypto::random_bytes(400 * 1024);
        ct::write_file(release / "loaders/blender/loader.py", std::string(noise.begin(), noise.end()));
        package = pack(release, dir / "release.tar.gz");
        // The third argument picks the signature form, false for pre-hashed and true for legacy.
        // The last one is the trusted comment, whose version has to equal the offered one for an
        // install to go through.
        prehashed_sig = ct::minisign_sign(key, dir / "release.tar.gz", false, "version:1.3.0 file:release.tar.gz");
        legacy_sig = ct::minisign_sign(key, dir / "release.tar.gz", true, "version:1.3.0");

        server.server.Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
            std::lock_guard lock(mutex);
            // Any status other than 200 is answered without a body, so the updater has just the
            // status to report.
            if (manifest_status != 200) {
                res.status = manifest_status;
                return;
            }
            res.set_content(manifest, "application/json");
        });
        server.server.Get("/pkg.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            // Counted on arrival, before the wait, so a test can tell that no download was even
            // attempted.
            ++package_requests;
            int now = ++in_flight;
            int seen = max_in_flight.load();
            // Raises the maximum to this request's count without losing another thread's update. A
            // failed exchange loads the current maximum into seen, so the loop goes on only while
            // this count is still larger. With a stored 1 and a count of 2 it writes 2; if another
            // thread wrote 3 first, it stops.
            while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
            }
            // Holds the request open so that overlapping downloads show up in max_in_flight and a
            // kill can land in the middle of one. The mutex is not held during the wait, so the
            // manifest can still be served or replaced.
            std::this_thread::sleep_for(std::chrono::milliseconds(package_delay_ms));
            std::string body;
            {
                std::lock_guard lock(mutex);
                body = served_package;
            }
            // The count drops before the body is sent, so in_flight covers the wait and the copy
            // but not the transfer itself.
            --in_flight;
            res.set_content(body, "application/gzip");
        });
        server.server.Get("/truncated.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(package.size(), "application/gzip",
                                     [this](size_t offset, size_t, httplib::DataSink& sink) {
                                         // The full length is announced, but the second call gives
                                         // up after half of the bytes, so the connection ends
                                         // short of the promised size. The first call arrives with
                                         // offset 0 and sends that half.
                                         if (offset > 0) return false;
                                         sink.write(package.data(), package.size() / 2);
                                         return true;
                                     });
        });
        server.server.Get("/chunked.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            res.set_chunked_content_provider("application/gzip", [this](size_t offset, httplib::DataSink& sink) {
                if (offset < package.size()) {
                    // Sends at most 65,536 bytes a call and continues from the offset already
                    // sent. A package of more than 409,600 bytes needs at least seven calls; the
                    // call after the last piece finds the offset at the end and closes the stream
                    // with done().
                    sink.write(package.data() + offset, std::min<size_t>(65536, package.size() - offset));
                } else {
                    sink.done();
                }
                return true;
            });
        });
        // A mirror's answer: a short page that announces its own length, then
        // the package without an announced length.
        server.server.Get("/moved.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            res.status = 302;
            res.set_header("Location", server.url("/chunked.tar.gz"));
            res.set_content("moved", "text/plain");
        });
        server.start();
        served_package = package;
        // The default manifest offers 1.3.0 against a running 1.2.0, so a test that changes
        // nothing gets a successful update.
        set_manifest("1.3.0", server.url("/pkg.tar.gz"), prehashed_sig);

        settings.endpoints = {server.url("/latest.json")};
        settings.pubkey = packaged_pubkey(key);
        settings.current_version = "1.2.0";
        settings.install_dir = installed;
        settings.executable_name = "corvanta";
        settings.target = updates::current_target();
    }

    // The packaged form: the base64 of the whole key file.
    static std::string packaged_pubkey(const ct::MinisignKey& k) {
        return crypto::base64_encode(crypto::Bytes(k.public_text.begin(), k.public_text.end()));
    }

    void set_manifest(const std::string& version, const std::string& url, const std::string& signature) {
        // The entries for other platforms carry a signature that could not verify, so an install
        // succeeds only if the entry for the current target was picked.
        json::Json m = {{"version", version},
                        {"notes", "Fixes"},
                        {"date", "2026-12-01T00:00:00Z"},
                        {"platforms",
                         {{updates::current_target(), {{"url", url}, {"signature", signature}}},
                          {"darwin-aarch64", {{"url", "https://example.com/mac.tar.gz"}, {"signature", "x"}}},
                          {"windows-x86_64", {{"url", "https://example.com/win.zip"}, {"signature", "x"}}}}}};
        // The text is built before the lock is taken and only swapped in under it, so a server
        // thread sees either the old manifest or the new one, whole.
        std::lock_guard lock(mutex);
        manifest = m.dump();
    }

    // The lambda refers to the fixture's settings and builds a new updater on each call, so a
    // later change to settings takes effect even through a factory made earlier.
    updates::UpdaterFactory factory() {
        return [this] { return updates::create_updater(settings); };
    }

    // The installed folder after an update: the release, still marked as installed.
    std::map<std::string, std::string> updated() {
        // The release package contains no marker. It is added from the old state because an update
        // has to carry it over; without it the next update would be refused.
        auto expected = snapshot(release);
        expected[updates::kInstallMarker] = before.at(updates::kInstallMarker);
        return expected;
    }

    // The apps folder holds the installed folder and nothing else (no staging left).
    void expect_no_leftovers() {
        // The listing includes names that begin with a dot, so a staging folder such as
        // .corvanta-app.update-Ab12Cd would fail the comparison.
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(apps)) names.push_back(e.path().filename().string());
        EXPECT_EQ(names, std::vector<std::string>{"corvanta-app"});
    }

    ct::TempDir dir;
    fs::path apps, installed, release;
    std::map<std::string, std::string> before;
    ct::MinisignKey key, other_key;
    std::string package, prehashed_sig, legacy_sig;
    // Guards manifest and served_package, which the tests replace while server threads may be
    // reading them. The package itself is not changed after SetUp, so the handlers that send it
    // directly take no lock.
    std::mutex mutex;
    std::string manifest, served_package;
    int manifest_status = 200;
    std::atomic<int> in_flight{0}, max_in_flight{0}, package_requests{0};
    int package_delay_ms = 0;
    // Declared after the data its handlers use. Members are destroyed in reverse order, so the
    // server goes before the strings, counters and mutex that its handlers reach through this.
    ct::LoopbackServer server;
    updates::Settings settings;
};

}  // namespace

TEST_F(UpdaterTest, PackagedKeyIsTheBase64OfTheKeyFile) {
    // The key id in the file's comment is written without leading zeros, so
    // the text's length varies from key to key: check what it decodes to.
    auto decoded = crypto::base64_decode(packaged_pubkey(key));
    ASSERT_TRUE(decoded.ok());
    EXPECT_EQ(std::string(decoded->begin(), decoded->end()), key.public_text);
    // The key file text and its bare line are accepted too.
    for (const auto& form : {packaged_pubkey(key), key.public_text, key.public_line}) {
        settings.pubkey = form;
        EXPECT_TRUE(updates::create_updater(settings).ok()) << form;
    }
}

TEST_F(UpdaterTest, NewerVersionInstallsWithEitherSignatureForm) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "pre-hashed");
        // Start each round from the old folder.
        fs::remove_all(installed);
        // Folders are restored first and files in a second pass, both from the recorded snapshot.
        // This also brings back a folder that holds no files.
        for (const auto& [rel, what] : before) {
            if (what == "d") fs::create_directories(installed / rel);
        }
        for (const auto& [rel, what] : before) {
            if (what == "d") continue;
            // The content begins after the four characters of prefix: "f:1:" for the executable
            // and "f:0:" for the other files.
            ct::write_file(installed / rel, what.substr(4));
            if (what[2] == '1') make_executable(installed / rel);
        }
        // Proves that the rebuilt folder really is the old one. Otherwise the second round could
        // pass on what the first one installed.
        ASSERT_EQ(snapshot(installed), before);
        set_manifest("1.3.0", server.url("/pkg.tar.gz"), legacy ? legacy_sig : prehashed_sig);

        RecordingLog log;
        auto offered = updater::check_for_updates(factory());
        ASSERT_TRUE(offered.ok()) << offered.error();
        EXPECT_EQ(*offered, std::optional<std::string>("1.3.0"));
        EXPECT_EQ(log.messages(), std::vector<std::string>{"Update available: 1.2.0 -> 1.3.0"});

        log.clear();
        auto s = updater::download_and_install_update(factory());
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(snapshot(installed), updated());
        expect_no_leftovers();

        auto messages = log.messages();
        // At least four lines: the start, one or more progress lines, the completed download and
        // the finished install.
        ASSERT_GE(messages.size(), 4u);
        EXPECT_EQ(messages.front(), "Downloading update version: 1.3.0");
        EXPECT_EQ(messages[messages.size() - 2], "Download completed");
        EXPECT_EQ(messages.back(), "Update installed successfully");
        auto progress = log.starting("Download progress: ");
        // With the three fixed lines taken away, every remaining line must be a progress line, so
        // any other text logged in between fails here.
        EXPECT_EQ(progress.size(), messages.size() - 3);
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), "Download progress: 100.0%");
        double last = 0;
        for (const auto& line : progress) {
            ASSERT_EQ(line.back(), '%');
            // The prefix is 19 characters long and the percent sign is one more, hence the 20.
            // "Download progress: 100.0%" has 25 characters, so five are taken from position 19,
            // giving "100.0".
            std::string number = line.substr(19, line.size() - 20);
            ASSERT_EQ(number.find('.'), number.size() - 2) << line;  // one digit after the point
            double value = std::stod(number);
            // Strictly greater, so a repeated figure fails as well as a falling one. Starting from
            // 0, a first line of 0.0% would fail too.
            EXPECT_GT(value, last) << line;
            last = value;
        }
    }
}

TEST_F(UpdaterTest, FailuresLeaveTheInstalledFolderUnchanged) {
    // Packs and correctly signs a folder filled by the callback, and returns the bytes with their
    // signature. Since the signature and its version are good, a refusal of such a package comes
    // from its contents.
    auto signed_package = [&](const std::string& name, const std::function<void(const fs::path&)>& build) {
        fs::path folder = dir / name;
        fs::create_directories(folder);
        build(folder);
        std::string bytes = pack(folder, dir / (name + ".tar.gz"));
        return std::make_pair(bytes, ct::minisign_sign(key, dir / (name + ".tar.gz"), false, "version:1.3.0"));
    };
    std::string flipped = package;
    // One changed bit is enough to break the signature, while the length stays as it was.
    flipped[flipped.size() / 2] ^= 0x01;
    std::string edited_comment = prehashed_sig;
    // Changes one character of the trusted comment and leaves the signature over the package
    // intact. The refusal therefore has to come from the separate signature that covers the
    // comment.
    edited_comment.replace(edited_comment.find("file:release"), 12, "file:relea5e");
    ct::write_file(dir / "copy.tar.gz", package);
    // Signing works from a file, so the release is copied under another name. The later signatures
    // of the same bytes use this copy too.
    std::string other_sig = ct::minisign_sign(other_key, dir / "copy.tar.gz");

    auto no_exe = signed_package("noexe", [](const fs::path& f) { ct::write_file(f / "prompts/a.md", "a"); });
    auto with_link = signed_package("link", [](const fs::path& f) {
        ct::write_file(f / "corvanta", "#!/bin/sh\n");
        fs::create_symlink("/etc/passwd", f / "passwd");
    });
    std::string not_tar = "this is not an archive";
    ct::write_file(dir / "nottar", not_tar);
    // The text is signed as 1.3.0, so it gets past the signature and version checks and fails at
    // unpacking.
    std::string not_tar_sig = ct::minisign_sign(key, dir / "nottar", false, "version:1.3.0");
    // Correctly signed packages whose signature does not name the offered version.
    std::string unversioned_sig = ct::minisign_sign(key, dir / "copy.tar.gz");
    std::string other_version_sig = ct::minisign_sign(key, dir / "copy.tar.gz", false, "version:1.3.1");

    // The body is what /pkg.tar.gz serves; the other paths ignore it. The cause need only occur
    // somewhere in the error, because some messages continue with text from a library or tool.
    struct Case {
        std::string name, body, url, signature, cause;
    } cases[] = {
        {"flipped byte", flipped, "/pkg.tar.gz", prehashed_sig,
         "signature does not verify: signature verification failed"},
        {"flipped byte, legacy", flipped, "/pkg.tar.gz", legacy_sig, "signature verification failed"},
        {"another key", package, "/pkg.tar.gz", other_sig, "signature key id does not match the public key"},
        {"edited trusted comment", package, "/pkg.tar.gz", edited_comment, "trusted comment verification failed"},
        {"garbage signature", package, "/pkg.tar.gz", "garbage", "invalid signature"},
        {"truncated download", package, "/truncated.tar.gz", prehashed_sig, "bytes remaining to read"},
        {"missing package", package, "/nothing.tar.gz", prehashed_sig, "the update server answered 404 Not Found"},
        {"package without the executable", no_exe.first, "/pkg.tar.gz", no_exe.second,
         "the update package does not contain corvanta"},
        {"package with a link", with_link.first, "/pkg.tar.gz", with_link.second,
         "contains an entry that is not a file or folder: passwd"},
        {"signed but not an archive", not_tar, "/pkg.tar.gz", not_tar_sig, "the update package cannot be unpacked: "},
        {"signature names no version", package, "/pkg.tar.gz", unversioned_sig, "signature names no version"},
        {"signed as another version", package, "/pkg.tar.gz", other_version_sig,
         "signed as version 1.3.1, not as the offered 1.3.0"},
        {"plain http elsewhere", package, "http://example.com/pkg.tar.gz", prehashed_sig,
         "must be an https:// address"},
    };
    // One installed folder serves all the cases without being reset, as each case has to leave it
    // exactly as it found it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard lock(mutex);
            served_package = c.body;
        }
        // An address that begins with "http" is put in the manifest as it stands; a bare path is
        // joined to the loopback server's address.
        set_manifest("1.3.0", c.url.rfind("http", 0) == 0 ? c.url : server.url(c.url), c.signature);
        RecordingLog log;
        auto s = updater::download_and_install_update(factory());
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error().rfind("Failed to download and install update: ", 0), 0u) << s.error();
        EXPECT_NE(s.error().find(c.cause), std::string::npos) << s.error();
        // Checked after every case, so a package that fails late, for instance after unpacking,
        // may not have touched the installed folder either.
        EXPECT_EQ(snapshot(installed), before);
        expect_no_leftovers();
        EXPECT_TRUE(log.starting("Update installed").empty());
        EXPECT_TRUE(log.starting("Failed").empty());  // not logged by the command
    }
}

TEST_F(UpdaterTest, OlderSignedPackageAnnouncedAsNewerIsRefused) {
    // A genuine older release, correctly signed for what it is.
    fs::path old_release = dir / "old-release";
    ct::write_file(old_release / "corvanta", "#!/bin/sh\necho 1.1.0\n");
    make_executable(old_release / "corvanta");
    std::string old_package = pack(old_release, dir / "old.tar.gz");
    std::string old_sig = ct::minisign_sign(key, dir / "old.tar.gz", false, "version:1.1.0 file:old.tar.gz");
    {
        std::lock_guard lock(mutex);
        served_package = old_package;
    }
    set_manifest("1.3.0", server.url("/pkg.tar.gz"), old_sig);
    // A check reads only the manifest and so repeats its claim. The version inside the signature
    // comes into play at the install, once the package is there.
    EXPECT_EQ(*updater::check_for_updates(factory()), std::optional<std::string>("1.3.0")) << "the manifest claims it";
    auto s = updater::download_and_install_update(factory());
    ASSERT_FALSE(s.ok());
    // The signature itself is valid for these bytes. The signed version is what stops a manifest
    // from passing an old release off as a new one.
    EXPECT_EQ(s.error(),
              "Failed to download and install update: the update package is signed as version 1.1.0, not as the "
              "offered 1.3.0");
    EXPECT_EQ(snapshot(installed), before);
    expect_no_leftovers();
}

TEST_F(UpdaterTest, OnlyAMarkedInstallationIsReplaced) {
    // A program started from elsewhere (a build tree, a copied binary): the
    // folder holds the user's own files and no installation marker.
    fs::remove(installed / updates::kInstallMarker);
    ct::write_file(installed / "my-notes.txt", "mine\n");
    auto foreign = snapshot(installed);
    auto s = updater::download_and_install_update(factory());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(),
              "Failed to download and install update: this copy of Corvanta was not installed by the "
              "Corvanta installer (" +
                  installed.string() +
                  " has no .corvanta-install), so it cannot "
                  "update itself; install it with scripts/install.sh to receive updates");
    EXPECT_EQ(snapshot(installed), foreign);
    expect_no_leftovers();
    EXPECT_EQ(package_requests.load(), 0) << "nothing is downloaded either";
    // A link named like the marker does not count.
    fs::create_symlink(dir / "elsewhere", installed / updates::kInstallMarker);
    ct::write_file(dir / "elsewhere", "x");
    EXPECT_FALSE(updater::download_and_install_update(factory()).ok());
    // Removes the link and not the file it points to, which lies outside the installed folder.
    fs::remove(installed / updates::kInstallMarker);
    EXPECT_EQ(snapshot(installed), foreign);

    // A marked installation is replaced whole; its neighbours stay as they were.
    fs::remove(installed / "my-notes.txt");
    // The recorded marker begins with "f:0:", so the content is taken from the fifth character on.
    ct::write_file(installed / updates::kInstallMarker, before.at(updates::kInstallMarker).substr(4));
    ct::write_file(apps / "neighbour.txt", "not ours\n");
    fs::create_directories(apps / "other-app");
    ct::write_file(apps / "other-app/data", "theirs\n");
    auto parent_before = snapshot(apps);
    auto s2 = updater::download_and_install_update(factory());
    ASSERT_TRUE(s2.ok()) << s2.error();
    EXPECT_EQ(snapshot(installed), updated());
    auto parent_after = snapshot(apps);
    // The installed folder is meant to differ, so its entries are taken out of both snapshots.
    // What remains is neighbour.txt and other-app, which have to be identical.
    for (auto* m : {&parent_before, &parent_after})
        std::erase_if(*m, [](const auto& e) { return e.first.rfind("corvanta-app", 0) == 0; });
    EXPECT_EQ(parent_after, parent_before);
}

TEST(UpdaterSignedVersion, ReadFromTheTrustedComment) {
    // The version is a word of its own that begins with "version:", and both tabs and spaces
    // separate words. In the second text below it stands between a tab and a space.
    EXPECT_EQ(updates::signed_version("version:1.3.0"), "1.3.0");
    EXPECT_EQ(updates::signed_version("timestamp:1\tfile:a.tar.gz\tversion:2.0.0-rc.1 target:linux-x86_64"),
              "2.0.0-rc.1");
    // Here "version:" stands inside the file's word and does not count, so a file name cannot
    // supply a version. In the next text nothing follows the colon before the space, which gives
    // no version rather than an empty one.
    EXPECT_EQ(updates::signed_version("timestamp:1\tfile:version:9.9.9.tar.gz"), std::nullopt);
    EXPECT_EQ(updates::signed_version("the version: 1.3.0"), std::nullopt);
    EXPECT_EQ(updates::signed_version(""), std::nullopt);
}

TEST_F(UpdaterTest, NotNewerIsNothingOffered) {
    // 1.2.0-rc.1 ranks below 1.2.0, and 1.2.0+build.5 ranks equal to it because build metadata is
    // ignored. Neither counts as newer than the running 1.2.0.
    for (std::string version : {"1.2.0", "1.1.9", "1.2.0-rc.1", "1.2.0+build.5", "0.9.0"}) {
        SCOPED_TRACE(version);
        set_manifest(version, server.url("/pkg.tar.gz"), prehashed_sig);
        RecordingLog log;
        auto offered = updater::check_for_updates(factory());
        ASSERT_TRUE(offered.ok()) << offered.error();
        EXPECT_EQ(*offered, std::nullopt);
        EXPECT_EQ(log.messages(), std::vector<std::string>{"No updates available, running latest version: 1.2.0"});
        log.clear();
        auto s = updater::download_and_install_update(factory());
        // The two commands treat this case differently: a check succeeds with no value and logs a
        // line, while an install is an error and logs nothing.
        ASSERT_FALSE(s.ok());
        EXPECT_EQ(s.error(), "No update available");
        EXPECT_TRUE(log.messages().empty());
        EXPECT_EQ(snapshot(installed), before);
    }
    // Pre-releases of a newer version are newer.
    set_manifest("1.3.0-beta.2", server.url("/pkg.tar.gz"), prehashed_sig);
    EXPECT_EQ(*updater::check_for_updates(factory()), std::optional<std::string>("1.3.0-beta.2"));
}

TEST_F(UpdaterTest, OfferedOlderVersionIsRefusedByTheServiceToo) {
    auto u = updates::create_updater(settings);
    ASSERT_TRUE(u.ok());
    // The offer is made by hand to skip the check, which would not have offered this version. The
    // service compares the versions again itself.
    updates::Offer offer{"1.1.0", "", "", server.url("/pkg.tar.gz"), prehashed_sig};
    auto s = (*u)->download_and_install(offer, {});
    ASSERT_FALSE(s.ok());
    // The service's own text stands alone here; the "Failed to download and install update: "
    // prefix is added by the command above it.
    EXPECT_EQ(s.error(), "the offered version 1.1.0 is not newer than 1.2.0");
    EXPECT_EQ(snapshot(installed), before);
}

TEST_F(UpdaterTest, ManifestFailures) {
    manifest_status = 404;
    RecordingLog log;
    auto offered = updater::check_for_updates(factory());
    ASSERT_FALSE(offered.ok());
    EXPECT_EQ(offered.error(), "Failed to check for updates: the update server answered 404 Not Found");
    // A failed check logs its error once, at error level and with the same text it returns.
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].level, logger::Level::Error);
    EXPECT_EQ(log.lines()[0].message, offered.error());
    log.clear();
    auto s = updater::download_and_install_update(factory());
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to check for updates: the update server answered 404 Not Found");
    // The install command returns the same text but leaves the log empty.
    EXPECT_TRUE(log.lines().empty());

    manifest_status = 200;
    // The cause is a part of the message, as the wording after "cannot be read: " may come from
    // the parser. A repeated version key is refused although both values are valid, so there is no
    // question of which one counts. An entry for this platform without a signature is an error and
    // not just a missing offer.
    struct Case {
        std::string body, cause;
    } cases[] = {
        {"not json", "the update manifest cannot be read: "},
        {"[1]", "the update manifest cannot be read: not a JSON object"},
        {R"({"platforms":{}})", "the update manifest cannot be read: no version"},
        {R"({"version":"1.3","platforms":{}})", "the update manifest's version is not a semantic version: 1.3"},
        {R"({"version":"1.3.0"})", "the update manifest cannot be read: no platforms"},
        {R"({"version":"1.3.0","version":"1.4.0","platforms":{}})", "the update manifest cannot be read: "},
        {R"({"version":"1.3.0","platforms":{")" + updates::current_target() + R"(":{"url":"x"}}})",
         "needs url and signature"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard lock(mutex);
            manifest = c.body;
        }
        auto r = updater::check_for_updates(factory());
        ASSERT_FALSE(r.ok()) << c.body;
        EXPECT_EQ(r.error().rfind("Failed to check for updates: ", 0), 0u) << r.error();
        EXPECT_NE(r.error().find(c.cause), std::string::npos) << c.body << " -> " << r.error();
    }

    // A release without a package for this platform offers nothing here.
    {
        std::lock_guard lock(mutex);
        manifest = R"({"version":"9.0.0","platforms":{"darwin-aarch64":{"url":"https://x/y","signature":"s"}}})";
    }
    // 9.0.0 is newer, but there is nothing to install on this platform. That counts as no update
    // and not as a failure, so the user sees no error.
    auto none = updater::check_for_updates(factory());
    ASSERT_TRUE(none.ok()) << none.error();
    EXPECT_EQ(*none, std::nullopt);

    // Nothing listening.
    server.stop();
    auto down = updater::check_for_updates(factory());
    ASSERT_FALSE(down.ok());
    // The rest of the message comes from the failed connection, so only the prefix is compared.
    EXPECT_EQ(down.error().rfind("Failed to check for updates: ", 0), 0u);
}

TEST_F(UpdaterTest, SetUpFailsClosed) {
    // Each change breaks one setting and leaves the others good, so the expected error can be
    // compared in full.
    struct Case {
        std::string name;
        std::function<void(updates::Settings&)> change;
        std::string error;
    } cases[] = {
        {"no key", [](auto& s) { s.pubkey = ""; }, "Updater error: no update public key is configured"},
        {"unreadable key", [](auto& s) { s.pubkey = "!!not base64!!"; },
         "Updater error: the update public key cannot be read: invalid public key: not base64"},
        {"base64 of something else", [](auto& s) { s.pubkey = "bm90IGEga2V5"; },
         "Updater error: the update public key cannot be read: invalid public key: wrong length"},
        {"no endpoint", [](auto& s) { s.endpoints.clear(); }, "Updater error: no update endpoint is configured"},
        {"plain http endpoint", [](auto& s) { s.endpoints = {"http://updates.example.com/latest.json"}; },
         "Updater error: the update endpoint must be an https:// address: http://updates.example.com/latest.json"},
        {"bad running version", [](auto& s) { s.current_version = "dev"; },
         "Updater error: the running version is not a semantic version: dev"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Works on a copy, so that one case's broken setting does not carry over into the next.
        auto s = settings;
        c.change(s);
        auto f = [s] { return updates::create_updater(s); };
        RecordingLog log;
        auto r = updater::check_for_updates(f);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
        ASSERT_EQ(log.lines().size(), 1u);
        // "Updater error: " is 15 characters long. The log line keeps the text after it under a
        // different beginning, for example "Updater plugin error: no update endpoint is
        // configured".
        EXPECT_EQ(log.lines()[0].message, "Updater plugin error: " + c.error.substr(15));
        // Runs after the log was examined, because the line count above belongs to the check
        // alone.
        auto d = updater::download_and_install_update(f);
        ASSERT_FALSE(d.ok());
        EXPECT_EQ(d.error(), c.error);
        EXPECT_EQ(snapshot(installed), before);
    }
}

TEST_F(UpdaterTest, DownloadWithoutAnnouncedLength) {
    set_manifest("1.3.0", server.url("/chunked.tar.gz"), prehashed_sig);
    RecordingLog log;
    auto s = updater::download_and_install_update(factory());
    ASSERT_TRUE(s.ok()) << s.error();
    // Without a total there is no percentage to work out, so the progress lines are left out
    // altogether while the other three still appear.
    EXPECT_TRUE(log.starting("Download progress").empty());
    EXPECT_EQ(log.messages(), (std::vector<std::string>{"Downloading update version: 1.3.0", "Download completed",
                                                        "Update installed successfully"}));
    EXPECT_EQ(snapshot(installed), updated());
}

TEST_F(UpdaterTest, RedirectedDownloadIsJudgedByTheFinalAnswer) {
    // The redirect's body "moved" announces a length of 5. If that were taken as the total, the
    // first piece of 65,536 bytes would already be far beyond 100%, so the length has to come from
    // the answer that delivers the package.
    set_manifest("1.3.0", server.url("/moved.tar.gz"), prehashed_sig);
    RecordingLog log;
    auto s = updater::download_and_install_update(factory());
    ASSERT_TRUE(s.ok()) << s.error();
    // The redirect's own short body announced its length; the package did not.
    EXPECT_EQ(log.starting("Download progress"), std::vector<std::string>{});
    EXPECT_EQ(snapshot(installed), updated());
    expect_no_leftovers();
}

TEST_F(UpdaterTest, TwoInstallsAtOnceAreSerialised) {
    // Each download stays open for 150 ms, long enough for a second one to overlap if nothing held
    // it back.
    package_delay_ms = 150;
    auto a = std::async(std::launch::async, [&] { return updater::download_and_install_update(factory()); });
    auto b = std::async(std::launch::async, [&] { return updater::download_and_install_update(factory()); });
    auto ra = a.get(), rb = b.get();
    EXPECT_TRUE(ra.ok()) << ra.error();
    // The second install succeeds too. The settings still say 1.2.0 is running, so 1.3.0 is newer
    // for both and the release is simply installed over itself.
    EXPECT_TRUE(rb.ok()) << rb.error();
    // Two downloads at once would have raised this to 2.
    EXPECT_EQ(max_in_flight.load(), 1);
    EXPECT_EQ(snapshot(installed), updated());
    expect_no_leftovers();
}

// The body of the child processes below: this suite's program, copied into
// the installed folder as its executable, installs from the packaged
// settings (endpoint and key from the environment) as often as it is told.
TEST(UpdaterChild, DISABLED_InstallsFromThePackagedSettings) {
    const char* endpoint = std::getenv("CORVANTA_TEST_UPDATE_ENDPOINT");
    const char* pubkey = std::getenv("CORVANTA_TEST_UPDATE_KEY");
    const char* count = std::getenv("CORVANTA_TEST_UPDATE_COUNT");
    ASSERT_TRUE(endpoint && pubkey && count);
    // The running version stays at 1.2.0 for the life of the process, so every round finds 1.3.0
    // newer and really installs.
    updates::set_packaged_settings({endpoint}, pubkey, "1.2.0");
    for (int i = 1; i <= std::atoi(count); ++i) {
        auto s = updater::download_and_install_update(updates::packaged_factory());
        // The parent test looks for these exact lines in the output. A failed install is printed
        // with its cause instead of stopping the loop.
        std::printf("install %d: %s\n", i, s.ok() ? "ok" : s.error().c_str());
        std::fflush(stdout);
    }
}

namespace {

// Copies this suite's program into the installed folder as its executable
// and readies a run of the child body against the fixture's server.
process::Spec update_child(const fs::path& installed, const std::string& endpoint, const std::string& pubkey,
                           int count) {
    const fs::path exe = installed / "corvanta";
    // The link /proc/self/exe leads to the running test program, and the copy replaces the shell
    // script that SetUp put there. This changes the installed folder, so a snapshot meant to
    // describe it has to be taken after this call.
    fs::copy_file("/proc/self/exe", exe, fs::copy_options::overwrite_existing);
    process::Spec spec;
    spec.program = exe.string();
    // Both arguments are needed: the filter narrows the run to the child body, and the first one
    // lets a test whose name begins with DISABLED_ run at all. In a normal run of the suite that
    // body is skipped.
    spec.args = {"--gtest_also_run_disabled_tests",
                 "--gtest_filter=UpdaterChild.DISABLED_InstallsFromThePackagedSettings"};
    // The child shares no memory with the fixture, so the server's address, the key and the number
    // of rounds travel through its environment.
    spec.env_set = {{"CORVANTA_TEST_UPDATE_ENDPOINT", endpoint},
                    {"CORVANTA_TEST_UPDATE_KEY", pubkey},
                    {"CORVANTA_TEST_UPDATE_COUNT", std::to_string(count)}};
    return spec;
}

}  // namespace

// After a swap the running program's own path names the removed old folder;
// the installed folder is the one found at start, so a second update works.
TEST_F(UpdaterTest, SecondUpdateInOneProcessFindsTheInstalledFolder) {
    auto out =
        process::run(update_child(installed, settings.endpoints.front(), settings.pubkey, 2), std::chrono::minutes(2));
    ASSERT_TRUE(out.ok()) << out.error();
    EXPECT_NE(out->out.find("install 1: ok\n"), std::string::npos) << out->out;
    EXPECT_NE(out->out.find("install 2: ok\n"), std::string::npos) << out->out;
    // Shows that the second round fetched the package again and did not report success without
    // doing the work.
    EXPECT_EQ(package_requests.load(), 2);
    // The copied test program is gone as well, replaced by the release's corvanta while it was
    // still running.
    EXPECT_EQ(snapshot(installed), updated());
    expect_no_leftovers();
}

// A kill during an update leaves its staging folder; the next start (and the
// next install) removes it, and says so.
TEST_F(UpdaterTest, KilledUpdateLeavesNoStagingFolderAfterARestart) {
    package_delay_ms = 5000;  // the download waits long enough for the kill
    auto spec = update_child(installed, settings.endpoints.front(), settings.pubkey, 1);
    // Taken after the child's program was copied in. The folder recorded in before holds the old
    // script and would not match.
    const auto with_child = snapshot(installed);
    spec.new_process_group = true;
    auto child = process::Child::spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error();
    auto staging_present = [&] {
        // With an error code the listing does not throw when the folder cannot be opened; it is
        // then empty and the answer is false.
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(apps, ec))
            if (const auto name = e.path().filename().string();
                name.rfind(".corvanta-app.update-", 0) == 0 &&
                name.size() == std::string(".corvanta-app.update-").size() + 6)
                return true;
        return false;
    };
    // Looks every 10 ms for up to 30 seconds. Both conditions matter: the staging folder must
    // exist and the request must be waiting at the server, so the kill lands during the download
    // and not before or after it.
    for (int i = 0; i < 3000 && !(staging_present() && in_flight.load() > 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(staging_present());
    ASSERT_TRUE((*child)->kill(SIGKILL).ok());
    // Waits for the child to be gone before its leftovers are judged, as nothing may still be
    // working in the folder.
    ASSERT_TRUE((*child)->wait().ok());
    ASSERT_TRUE(staging_present());  // what the kill leaves

    // Folders of other names stay.
    fs::create_directories(apps / ".corvanta-app.update-toolong1");
    fs::create_directories(apps / ".other.update-abc123");
    RecordingLog log;
    updates::remove_stale_staging(installed);  // as the start does
    EXPECT_FALSE(staging_present());
    // The six final characters differ from run to run, so the line is matched up to that point and
    // has to occur exactly once.
    EXPECT_EQ(
        log.starting("Removed an unfinished update's folder: " + (apps / ".corvanta-app.update-").string()).size(), 1u);
    EXPECT_TRUE(fs::exists(apps / ".corvanta-app.update-toolong1"));
    // The test clears away what was rightly kept, because expect_no_leftovers accepts no name but
    // the installed folder's.
    fs::remove_all(apps / ".corvanta-app.update-toolong1");
    EXPECT_TRUE(fs::exists(apps / ".other.update-abc123"));
    fs::remove_all(apps / ".other.update-abc123");
    expect_no_leftovers();
    // The killed update never reached the swap, so the installed folder still holds the child's
    // program and the old files.
    EXPECT_EQ(snapshot(installed), with_child);

    // One left by a kill before an install is gone after it too.
    fs::create_directories(apps / ".corvanta-app.update-Ab12Cd" / "app");
    package_delay_ms = 0;
    auto s = updater::download_and_install_update(factory());
    ASSERT_TRUE(s.ok()) << s.error();
    expect_no_leftovers();
}

TEST_F(UpdaterTest, RegisteredCommands) {
    Dispatcher d;
    updater::register_commands(d, factory());
    ct::TestApp t;
    auto call = [&](const std::string& cmd) {
        // The reply may come from another thread after dispatch has returned. The callback shares
        // ownership of the promise, and f.get() waits until it has been filled.
        auto p = std::make_shared<std::promise<Reply>>();
        auto f = p->get_future();
        EXPECT_TRUE(d.dispatch(*t.app, Call{cmd, Args(cmd, json::Json::object()), "settings",
                                            [p](Reply r) { p->set_value(std::move(r)); }}));
        return f.get();
    };
    auto r = call("check_for_updates");
    ASSERT_TRUE(r.ok()) << r.error();
    // Replies are JSON text, so a version arrives in quotes and an absent one as null.
    EXPECT_EQ(*r, "\"1.3.0\"");
    set_manifest("1.0.0", server.url("/pkg.tar.gz"), prehashed_sig);
    r = call("check_for_updates");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "null");
    r = call("download_and_install_update");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No update available");
    // The check waits for the network, so it must not be registered as a command that runs
    // synchronously.
    EXPECT_FALSE(d.is_sync("check_for_updates"));
    EXPECT_TRUE(d.has("restart_app"));
}

namespace {

// Replays fixed pieces instead of downloading.
class FakeUpdater : public updates::Updater {
public:
    // Each pair is the length of one piece and the total announced with it, if there was one. The
    // length counts that piece alone, not the sum so far.
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
    std::string version = "1.2.0";
    const std::string& current_version() const override { return version; }
    Result<std::optional<updates::Offer>> check() override {
        // Offers a fixed version with no address or signature. That is enough here, because
        // download_and_install ignores the offer.
        return std::optional<updates::Offer>(updates::Offer{"1.3.0", "", "", "", ""});
    }
    // Reports the pieces in order and then the end, on the caller's thread, so the lines and
    // events depend only on the numbers given.
    Status download_and_install(const updates::Offer&, const updates::DownloadEvents& events) override {
        for (auto [len, total] : pieces) events.on_piece(len, total);
        events.on_finished();
        return {};
    }
};

std::vector<std::string> progress_for(std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces) {
    RecordingLog log;
    auto f = [pieces]() -> Result<std::unique_ptr<updates::Updater>> {
        // Builds a new fake from the lambda's own copy of the pieces on each call, since an
        // updater is handed over to the caller.
        auto u = std::make_unique<FakeUpdater>();
        u->pieces = pieces;
        return std::unique_ptr<updates::Updater>(std::move(u));
    };
    EXPECT_TRUE(updater::download_and_install_update(f).ok());
    auto messages = log.messages();
    EXPECT_EQ(messages.front(), "Downloading update version: 1.3.0");
    EXPECT_EQ(messages[messages.size() - 2], "Download completed");
    return log.starting("Download progress: ");
}

}  // namespace

TEST(UpdaterProgress, Lines) {
    // The lengths are added up before the percentage is formed: 250, 500, 750 and 1000 of 1000.
    EXPECT_EQ(progress_for({{250, 1000}, {250, 1000}, {250, 1000}, {250, 1000}}),
              (std::vector<std::string>{"Download progress: 25.0%", "Download progress: 50.0%",
                                        "Download progress: 75.0%", "Download progress: 100.0%"}));
    EXPECT_EQ(progress_for({{1000, 1000}}), std::vector<std::string>{"Download progress: 100.0%"});
    // Figures are rounded to one decimal and not cut off: two thirds is 66.67 and shows as 66.7.
    EXPECT_EQ(progress_for({{1, 3}, {1, 3}, {1, 3}}),
              (std::vector<std::string>{"Download progress: 33.3%", "Download progress: 66.7%",
                                        "Download progress: 100.0%"}));
    EXPECT_TRUE(progress_for({{500, std::nullopt}, {500, std::nullopt}}).empty());
    // A total of 0 counts as unknown.
    EXPECT_TRUE(progress_for({{500, 0}}).empty());
    // Each call counts from zero.
    EXPECT_EQ(progress_for({{500, 1000}}), std::vector<std::string>{"Download progress: 50.0%"});
}

// The command tells every window how far the download is, once per whole
// percent, so that a large package does not flood the pages.
TEST(UpdaterProgress, EventsToThePages) {
    struct Case {
        std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> pieces;
        std::vector<double> percents;
    };
    std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> thousand(1000, {1, 1000});
    // The first piece is reported at once, at 0.1%. After that an event is due only when a new
    // whole percent is reached, so a thousand pieces give 101 events.
    std::vector<double> each_percent = {0.1};
    for (int p = 1; p <= 100; ++p) each_percent.push_back(p);
    const std::vector<Case> cases = {
        {{{1, 3}, {1, 3}, {1, 3}}, {33.3, 66.7, 100}},
        {{{250, 1000}, {250, 1000}, {500, 1000}}, {25, 50, 100}},
        {thousand, each_percent},
        {{{500, std::nullopt}, {500, std::nullopt}}, {}},
        // 29.96% shows as 30.0 and 30.01% too: one event, the figures only rising.
        {{{2996, 10000}, {5, 10000}, {2999, 10000}, {4000, 10000}}, {30, 60, 100}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pieces.size());
        Dispatcher d;
        updater::register_commands(d, [pieces = c.pieces]() -> Result<std::unique_ptr<updates::Updater>> {
            auto u = std::make_unique<FakeUpdater>();
            u->pieces = pieces;
            return std::unique_ptr<updates::Updater>(std::move(u));
        });
        ct::TestApp t;
        auto p = std::make_shared<std::promise<Reply>>();
        auto f = p->get_future();
        ASSERT_TRUE(d.dispatch(
            *t.app, Call{"download_and_install_update", Args("download_and_install_update", json::Json::object()),
                         "settings", [p](Reply r) { p->set_value(std::move(r)); }}));
        auto r = f.get();
        ASSERT_TRUE(r.ok()) << r.error();
        std::vector<double> percents;
        for (const auto& e : t.sink->named("updater:download-progress")) {
            EXPECT_EQ(e.label, "") << "to every window";
            // Every event repeats the announced total. When no total is known there are no events,
            // so the fallback of 0 does not come into play in these cases.
            EXPECT_EQ(e.payload.at("total").get<std::uint64_t>(), c.pieces.front().second.value_or(0));
            percents.push_back(e.payload.at("percent").get<double>());
        }
        EXPECT_EQ(percents, c.percents);
    }
}

namespace {

// Counts the requests and answers each with an error, so the test can see both that the frame was
// asked and that its answer comes back.
class FakeShell : public Shell {
public:
    int relaunches = 0;
    Status open_settings_window() override { return {}; }
    Status relaunch() override {
        ++relaunches;
        return err("relaunch failed: test");
    }
};

}  // namespace

TEST(UpdaterRestart, AsksTheFrameToRelaunch) {
    ct::TestApp t;
    // Before a shell is set there is nobody to ask, which has to come back as an error and not as
    // a crash.
    auto no_frame = updater::restart_app(*t.app);
    EXPECT_FALSE(no_frame.ok());
    auto shell = std::make_shared<FakeShell>();
    t.app->set_shell(shell);
    auto r = updater::restart_app(*t.app);
    EXPECT_EQ(shell->relaunches, 1);
    ASSERT_FALSE(r.ok());
    // The shell's error text is passed on unchanged, with no prefix added.
    EXPECT_EQ(r.error(), "relaunch failed: test");
}

TEST(UpdaterSettings, PackagedSettingsPointAtTheRunningExecutable) {
    updates::set_packaged_settings({"https://updates.example.com/latest.json"}, "KEY", "0.3.0");
    auto s = updates::packaged_settings();
    EXPECT_EQ(s.endpoints, std::vector<std::string>{"https://updates.example.com/latest.json"});
    EXPECT_EQ(s.pubkey, "KEY");
    EXPECT_EQ(s.current_version, "0.3.0");
    // The folder is worked out from the running program and is not part of the packaged values.
    // The link is resolved first, so the real location counts.
    EXPECT_EQ(s.install_dir, fs::canonical("/proc/self/exe").parent_path());
    // This is the file name of the test program itself, so the check depends on the program being
    // built under that name.
    EXPECT_EQ(s.executable_name, "updater_test");
    EXPECT_EQ(s.target, updates::current_target());
    // The key "KEY" cannot be read: set-up refuses.
    auto u = updates::packaged_factory()();
    ASSERT_FALSE(u.ok());
    // The factory is called directly here, so the text lacks the "Updater error: " beginning that
    // the commands put before it.
    EXPECT_EQ(u.error().rfind("the update public key cannot be read", 0), 0u) << u.error();
}
