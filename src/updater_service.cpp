/*
 * Finds, downloads, verifies and installs updates by putting a new folder in the place of the
 * installed one. The packaged settings are stored at start and copied for each updater, and
 * create_updater refuses incomplete ones before an HttpUpdater exists. check() reads the manifest
 * and yields an Offer; download_and_install() fetches the package into a staging folder, verifies
 * its signature and signed version, and only then unpacks, inspects and swaps it in. One mutex
 * guards the stored settings, and another keeps installs and the removal of old staging folders
 * apart.
 */
#include "updater_service.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "logger.h"
#include "util/crypto.h"
#include "util/files.h"
#include "util/http.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"

namespace corvanta::updates {

namespace fs = std::filesystem;

// ---- semantic versions ----

namespace {

bool is_ident_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

// "0" is a number but "01" is not. A value beyond 64 bits, such as 18446744073709551616, makes
// from_chars report an error and is refused instead of wrapping.
std::optional<std::uint64_t> parse_number(std::string_view s) {
    if (!all_digits(s) || (s.size() > 1 && s[0] == '0')) return std::nullopt;
    std::uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}

// The flag is set for pre-release identifiers, where "01" is refused, and clear for build
// metadata, where it is allowed. Identifiers with a letter or hyphen, such as "01a", pass either
// way.
bool valid_identifiers(std::string_view s, bool numeric_without_leading_zero) {
    for (auto id : text::split(s, '.')) {
        if (id.empty()) return false;
        for (char c : id)
            if (!is_ident_char(c)) return false;
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0') return false;
    }
    return true;
}

}  // namespace

// The build part is cut off before the pre-release is looked for, because it may itself contain
// hyphens. "1.4.0-rc.2+b-7" first loses "b-7", then yields the pre-release "rc", "2" and the core
// "1.4.0"; searching for the hyphen first would misread "1.4.0+b-7". Build metadata is checked but
// kept only in text, so compare() ignores it.
std::optional<SemVer> SemVer::parse(std::string_view text) {
    SemVer v;
    v.text = std::string(text);
    std::string_view core = text;
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        if (!valid_identifiers(core.substr(plus + 1), false)) return std::nullopt;
        core = core.substr(0, plus);
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        std::string_view pre = core.substr(dash + 1);
        if (!valid_identifiers(pre, true)) return std::nullopt;
        for (auto id : text::split(pre, '.')) v.pre_release.emplace_back(id);
        core = core.substr(0, dash);
    }
    auto parts = text::split(core, '.');
    if (parts.size() != 3) return std::nullopt;
    auto major = parse_number(parts[0]), minor = parse_number(parts[1]), patch = parse_number(parts[2]);
    if (!major || !minor || !patch) return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

// Returns -1, 0 or 1. The parts are compared in order of weight, and a later one counts only when
// those before it are equal.
int compare(const SemVer& a, const SemVer& b) {
    auto cmp = [](auto x, auto y) { return x < y ? -1 : (x > y ? 1 : 0); };
    if (int c = cmp(a.major, b.major)) return c;
    if (int c = cmp(a.minor, b.minor)) return c;
    if (int c = cmp(a.patch, b.patch)) return c;
    // A pre-release ranks below its release.
    if (a.pre_release.empty() || b.pre_release.empty())
        return cmp(a.pre_release.empty() ? 1 : 0, b.pre_release.empty() ? 1 : 0);
    for (std::size_t i = 0; i < a.pre_release.size() && i < b.pre_release.size(); ++i) {
        const auto &x = a.pre_release[i], &y = b.pre_release[i];
        bool xn = all_digits(x), yn = all_digits(y);
        if (xn && yn) {
            // Equal-length digit strings compare as numbers; no leading zeros.
            if (int c = cmp(x.size(), y.size())) return c;
            // Length decides first, so "rc.2" ranks below "rc.10": one digit against two. A plain
            // string comparison would put "10" before "2".
            if (int c = cmp(x, y)) return c;
        } else if (xn != yn) {
            // A numeric identifier ranks below one with letters: 1.0.0-1 comes before 1.0.0-alpha.
            return xn ? -1 : 1;
        } else if (int c = cmp(x, y)) {
            return c;
        }
    }
    // When the shared identifiers are equal, the longer list ranks higher: 1.0.0-alpha comes
    // before 1.0.0-alpha.1.
    return cmp(a.pre_release.size(), b.pre_release.size());
}

// ---- settings ----

std::string current_target() {
#if defined(__x86_64__)
    return "linux-x86_64";
#elif defined(__aarch64__)
    return "linux-aarch64";
#else
    // Not empty, so create_updater accepts it; check() then finds no update unless the manifest
    // has an entry of this name.
    return "linux-unknown";
#endif
}

// Takes the first blank-separated word that has text after "version:". From "file:app
// version:1.4.0" it returns "1.4.0"; a bare "version:" is passed over. The text is returned
// unparsed, and the caller compares it with the offer.
std::optional<std::string> signed_version(std::string_view comment) {
    constexpr std::string_view kKey = "version:";
    std::size_t pos = 0;
    while (pos < comment.size()) {
        auto start = comment.find_first_not_of(" \t", pos);
        if (start == std::string_view::npos) break;
        auto end = comment.find_first_of(" \t", start);
        std::string_view word =
            comment.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (word.size() > kKey.size() && word.substr(0, kKey.size()) == kKey)
            return std::string(word.substr(kKey.size()));
        if (end == std::string_view::npos) break;
        pos = end;
    }
    return std::nullopt;
}

namespace {

std::mutex& packaged_mutex() {
    static std::mutex m;
    return m;
}

// The mutex is not taken here; callers must hold packaged_mutex() while they use the reference.
Settings& packaged_store() {
    static Settings s;
    return s;
}

// Installs replace one folder; two at once would race on it.
std::mutex& install_mutex() {
    static std::mutex m;
    return m;
}

// The packaged key is the base64 of the whole key file; the key file text or
// its bare key line are taken as they are.
std::string key_text_of(const std::string& pubkey) {
    std::string trimmed = text::trimmed(pubkey, " \t\r\n");
    // A bare key line is base64 as well, so a successful decode alone does not tell the forms
    // apart; the "untrusted comment:" prefix does.
    auto decoded = crypto::base64_decode(trimmed);
    if (decoded.ok()) {
        std::string text(decoded->begin(), decoded->end());
        if (text.rfind("untrusted comment:", 0) == 0) return text;
    }
    return trimmed;
}

// Trimmed before the cut, so that leading line breaks do not give an empty message.
std::string first_line(std::string text) {
    text = text::trimmed(text, " \t\r\n");
    auto nl = text.find('\n');
    return nl == std::string::npos ? text : text.substr(0, nl);
}

// Staging folders sit beside the installed folder (the final rename stays on
// one file system): this prefix and mkdtemp's six characters.
std::string staging_prefix(const fs::path& install_dir) { return "." + install_dir.filename().string() + ".update-"; }

// The caller must hold install_mutex, or the staging folder of a running install could be deleted.
// Nothing is removed unless the installed folder carries the marker as a regular file; a symbolic
// link does not count.
void remove_stale_staging_locked(const fs::path& install_dir) {
    if (install_dir.empty()) return;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(install_dir / kInstallMarker, ec))) return;
    const std::string prefix = staging_prefix(install_dir);
    constexpr std::size_t kRandom = 6;  // mkdtemp's XXXXXX
    files::remove_leftovers(
        files::leftovers(install_dir.parent_path(), files::LeftoverKind::Folder,
                         [&](const std::string& name) {
                             // The exact length keeps other folders with the same beginning: for
                             // an installed folder "app", ".app.update-a1B2c3" matches and
                             // ".app.update-old" does not.
                             return name.size() == prefix.size() + kRandom &&
                                    name.compare(0, prefix.size(), prefix) == 0;
                         }),
        [](const fs::path& folder) {
            logger::info(kLogTarget, "Removed an unfinished update's folder: " + folder.string());
        },
        [](const fs::path& folder, const std::string& why) {
            logger::warn(kLogTarget, "Failed to remove an unfinished update's folder " + folder.string() + ": " + why);
        });
}

// An install's staging folder goes when the install ends, however it ends
// (others, left by a kill, went before it was made).
class RemoveStagingOnExit {
public:
    explicit RemoveStagingOnExit(fs::path staging) : staging_(std::move(staging)) {}
    // After a swap the staging folder holds the previous installation, so this is also what
    // deletes the old version. The error_code form keeps a failed deletion from throwing out of
    // the destructor.
    ~RemoveStagingOnExit() {
        std::error_code ec;
        fs::remove_all(staging_, ec);
    }

private:
    fs::path staging_;
};

// The running executable at the first call (pinned at start).
const fs::path& start_executable() {
    // Read once and kept, because the kernel's link follows the running file when it is moved:
    // after a swap it would name a path inside the staging folder and no longer the installation.
    static const fs::path exe = [] {
        std::error_code ec;
        fs::path p = fs::read_symlink("/proc/self/exe", ec);
        return ec ? fs::path() : p;
    }();
    return exe;
}

// Only plain files and folders; the executable must be there.
Status check_unpacked(const fs::path& root, const std::string& executable_name) {
    // symlink_status does not follow links, so a symbolic link in the package is refused even when
    // it points to a plain file, as are devices and pipes.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        auto st = it->symlink_status(ec);
        if (ec) break;
        if (!fs::is_regular_file(st) && !fs::is_directory(st))
            return err("the update package contains an entry that is not a file or folder: " +
                       it->path().lexically_relative(root).string());
    }
    // An error also ends the loop, so without this test a walk cut short would pass as complete,
    // with entries never looked at.
    if (ec) return err("cannot read the unpacked update: " + ec.message());
    auto exe = fs::symlink_status(root / executable_name, ec);
    if (ec || !fs::is_regular_file(exe)) return err("the update package does not contain " + executable_name);
    return {};
}

// Puts `fresh` where `installed` is in one step; `fresh` then holds the old
// folder. Where the file system cannot exchange, the old folder is moved aside
// first and put back if the new one cannot be moved in.
Status swap_folders(const fs::path& fresh, const fs::path& installed, const fs::path& aside) {
    // The exchange leaves no moment at which the installed path is missing. It needs both folders
    // to exist on the same file system, which is why staging sits beside the installation.
    if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, installed.c_str(), RENAME_EXCHANGE) == 0) return {};
    int e = errno;
    // Only errors that can mean the exchange is not supported lead to the two renames below;
    // others, such as a missing permission, are final.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP)
        return err("cannot replace the installed application: " + text::errno_text(e));
    if (::rename(installed.c_str(), aside.c_str()) != 0)
        return err("cannot replace the installed application: " + text::errno_text(errno));
    if (::rename(fresh.c_str(), installed.c_str()) != 0) {
        // Saved before the next rename, which may overwrite errno and hide why the new folder
        // could not be moved in.
        int e2 = errno;
        ::rename(aside.c_str(), installed.c_str());
        return err("cannot replace the installed application: " + text::errno_text(e2));
    }
    return {};
}

// Relies on create_updater having checked the settings: check() uses the first endpoint without
// testing that there is one. The two operations share no result, so download_and_install()
// examines the Offer it is given afresh.
class HttpUpdater : public Updater {
public:
    HttpUpdater(Settings settings, std::string key_text, SemVer current)
        : settings_(std::move(settings)), key_text_(std::move(key_text)), current_(std::move(current)) {}

    const std::string& current_version() const override { return settings_.current_version; }

    // An empty optional means that there is nothing to install: either no entry for this platform
    // or no newer version. The entry is examined before the versions are compared, so a malformed
    // one is an error even when the offered version is not newer.
    Result<std::optional<Offer>> check() override {
        http::Request req;
        req.url = settings_.endpoints.front();
        req.headers = {{"Accept", "application/json"}};
        req.follow_redirects = true;  // carries no credentials; every hop is checked
        req.connect_timeout_ms = settings_.connect_timeout_ms;
        req.timeout_ms = settings_.manifest_timeout_ms;
        req.max_body_bytes = settings_.max_manifest_bytes;
        auto res = http::send(req);
        if (!res.ok()) return res.take_error();
        if (res->status < 200 || res->status > 299)
            return err("the update server answered " + http::status_text(res->status));
        CV_LET_CTX(doc, json::parse_strict(res->body), "the update manifest cannot be read: ");
        const auto& m = doc;
        if (!m.is_object()) return err("the update manifest cannot be read: not a JSON object");
        auto version = json::string_member(m, "version");
        if (!version) return err("the update manifest cannot be read: no version");
        auto offered = SemVer::parse(*version);
        if (!offered) return err("the update manifest's version is not a semantic version: " + *version);
        auto platforms = m.find("platforms");
        if (platforms == m.end() || !platforms->is_object())
            return err("the update manifest cannot be read: no platforms");
        auto entry = platforms->find(settings_.target);
        // A release may not (yet) carry a package for this platform.
        if (entry == platforms->end()) return std::optional<Offer>();
        if (!entry->is_object()) return err("the update manifest cannot be read: bad entry for " + settings_.target);
        auto url = json::string_member(*entry, "url");
        auto signature = json::string_member(*entry, "signature");
        if (!url || !signature)
            return err("the update manifest cannot be read: the entry for " + settings_.target +
                       " needs url and signature");
        // Equal and older versions give no offer. With 1.4.0 running, 1.4.0-rc.1 ranks below it
        // and 1.4.0+7 compares equal, so neither is offered.
        if (compare(*offered, current_) <= 0) return std::optional<Offer>();
        Offer offer;
        offer.version = *version;
        offer.notes = json::string_member(m, "notes").value_or("");
        offer.date = json::string_member(m, "date").value_or("");
        offer.url = *url;
        offer.signature = *signature;
        return std::optional<Offer>(std::move(offer));
    }

    Status download_and_install(const Offer& offer, const DownloadEvents& events) override {
        // Held until the method returns, through download and swap. A second install waits here,
        // as does remove_stale_staging, which would otherwise take this install's folder for a
        // leftover.
        std::lock_guard lock(install_mutex());
        auto offered = SemVer::parse(offer.version);
        if (!offered) return err("the offered version is not a semantic version: " + offer.version);
        if (compare(*offered, current_) <= 0)
            return err("the offered version " + offer.version + " is not newer than " + settings_.current_version);
        if (!http::is_allowed_url(offer.url))
            return err("the update package address must be an https:// address: " + offer.url);

        std::error_code ec;
        const fs::path installed = settings_.install_dir;
        if (!fs::is_directory(installed, ec))
            return err("the installed application folder is missing: " + installed.string());
        // Replacing a folder that no installation made would delete whatever
        // else lives there (a build tree, the user's own files next to a copied
        // program).
        const fs::path marker = installed / kInstallMarker;
        if (!fs::is_regular_file(fs::symlink_status(marker, ec)))
            return err("this copy of Corvanta was not installed by the Corvanta installer (" + installed.string() +
                       " has no " + kInstallMarker +
                       "), so it cannot update itself; install it with scripts/install.sh to receive updates");
        std::string pattern = (installed.parent_path() / (staging_prefix(installed) + "XXXXXX")).string();
        // Only this process stages updates here, one at a time: what another
        // left is from a kill.
        remove_stale_staging_locked(installed);
        // mkdtemp writes the chosen characters into pattern itself, so pattern names the folder
        // only after this call.
        if (!::mkdtemp(pattern.data())) return err("cannot prepare the update: " + text::errno_text(errno));
        const fs::path staging = pattern;
        // Created as soon as the folder exists, so each later return removes it. It is declared
        // after the lock and therefore destroyed before it, which keeps the removal under the
        // mutex.
        RemoveStagingOnExit cleanup(staging);
        const fs::path package = staging / "package.tar.gz";

        std::uint64_t reported = 0, announced = 0;
        http::Request req;
        req.url = offer.url;
        req.follow_redirects = true;
        req.connect_timeout_ms = settings_.connect_timeout_ms;
        req.timeout_ms = settings_.package_timeout_ms;
        req.max_body_bytes = settings_.max_package_bytes;
        req.download_to = package;
        req.on_progress = [&](std::uint64_t received, std::uint64_t total) {
            // Only the final answer's body is reported (not a redirect's);
            // its announcement (none for a chunked answer) describes the package.
            announced = total;
            // The transfer reports running totals while on_piece expects increments: totals of 100
            // and then 250 become pieces of 100 and 150. A repeated total is not passed on.
            if (received > reported) {
                std::uint64_t piece = received - reported;
                reported = received;
                if (events.on_piece)
                    events.on_piece(piece, total > 0 ? std::optional<std::uint64_t>(total) : std::nullopt);
            }
            return true;
        };
        CV_LET(res, http::send(req));
        if (res.status < 200 || res.status > 299)
            return err("the update server answered " + http::status_text(res.status));
        std::uint64_t size = fs::file_size(package, ec);
        if (ec) return err("cannot read the downloaded update: " + ec.message());
        // Makes up for bytes the progress callback did not report, so that the pieces add up to
        // the file size: with 900 reported and 1000 on disk, a last piece of 100 follows.
        if (size > reported && events.on_piece) {
            events.on_piece(size - reported, announced > 0 ? std::optional<std::uint64_t>(announced) : std::nullopt);
            reported = size;
        }
        // An announced length of 0 stands for an unknown one, so there is nothing to compare with.
        if (announced > 0 && size != announced)
            return err("the update package is incomplete: received " + std::to_string(size) + " of " +
                       std::to_string(announced) + " bytes");
        // Signals the end of the download only; the signature is still to be verified and the
        // install can still fail.
        if (events.on_finished) events.on_finished();

        auto package_bytes = files::read_file(package);
        if (!package_bytes.ok()) return err("cannot read " + package.string());
        std::string data = std::move(*package_bytes);
        CV_LET_CTX(verified, crypto::minisign_verify(key_text_, offer.signature, data),
                   "the update package's signature does not verify: ");
        // The whole package was held in memory for the verification. clear() alone keeps the
        // capacity, so shrink_to_fit() asks for it to be released before unpacking.
        data.clear();
        data.shrink_to_fit();
        // The manifest is unsigned: the version counts only as the signature
        // names it. The offered version was found newer above.
        auto version = signed_version(verified);
        if (!version) return err("the update package's signature names no version");
        // Compared as text and not by rank: "1.4.0+1" and "1.4.0" are equal for compare() but
        // differ here.
        if (*version != offer.version)
            return err("the update package is signed as version " + *version + ", not as the offered " + offer.version);

        // A subfolder of its own keeps the package file out of the folder that will become the
        // installation.
        const fs::path fresh = staging / "app";
        fs::create_directory(fresh, ec);
        if (ec) return err("cannot prepare the update: " + ec.message());
        process::Spec tar;
        tar.program = "tar";
        // --no-same-owner gives the files to the user running the update, even when that is root,
        // instead of to the owners recorded in the archive.
        tar.args = {"--extract", "--gzip", "--no-same-owner", "--file=" + package.string(),
                    "--directory=" + fresh.string()};
        // Keeps tar's messages untranslated, since their first line becomes part of the error
        // text.
        tar.env_set = {{"LC_ALL", "C"}};
        auto unpacked = process::run(tar, std::chrono::minutes(10));
        if (!unpacked.ok()) return err("the update package cannot be unpacked: " + unpacked.error());
        if (!unpacked->success())
            return err("the update package cannot be unpacked: " +
                       first_line(unpacked->timed_out ? "timed out" : unpacked->err));
        fs::remove(package, ec);
        CV_TRY(check_unpacked(fresh, settings_.executable_name));
        // The new folder is this installation's folder too.
        fs::copy_file(marker, fresh / kInstallMarker, fs::copy_options::overwrite_existing, ec);
        if (ec) return err("cannot prepare the update: " + ec.message());

        // The new folder takes the old one's permissions (mkdtemp made it 0700).
        auto perms = fs::status(installed, ec).permissions();
        // Permissions that cannot be read or set do not stop the install; the new folder then
        // keeps those it was created with.
        if (!ec) fs::permissions(fresh, perms, ec);
        // Comes last because the steps before it change nothing in the installed folder, so a
        // failure up to here leaves the running version in place.
        CV_TRY(swap_folders(fresh, installed, staging / "old"));
        return {};  // cleanup removes the old folder, now inside staging
    }

private:
    Settings settings_;
    std::string key_text_;
    SemVer current_;
};

}  // namespace

// Call it at start, before an install can move the program: it also pins the executable's path,
// from which packaged_settings derives the install folder.
void set_packaged_settings(std::vector<std::string> endpoints, std::string pubkey, std::string version) {
    std::lock_guard lock(packaged_mutex());
    auto& s = packaged_store();
    s.endpoints = std::move(endpoints);
    s.pubkey = std::move(pubkey);
    s.current_version = std::move(version);
    (void)start_executable();
}

// Waits for a running install to end. download_and_install calls the _locked form instead, because
// it already holds this mutex, which is not recursive.
void remove_stale_staging(const fs::path& install_dir) {
    std::lock_guard lock(install_mutex());
    remove_stale_staging_locked(install_dir);
}

Settings packaged_settings() {
    Settings s;
    {
        std::lock_guard lock(packaged_mutex());
        s = packaged_store();
    }
    // An unreadable executable path gives an empty one, and the folder and name are then not
    // filled in here.
    const fs::path& exe = start_executable();
    if (!exe.empty()) {
        s.install_dir = exe.parent_path();
        s.executable_name = exe.filename().string();
    }
    s.target = current_target();
    return s;
}

// Problems in the settings, a malformed key included, are reported here before any request is
// sent. Only the first endpoint is examined, as it is the one check() uses.
Result<std::unique_ptr<Updater>> create_updater(const Settings& settings) {
    if (settings.endpoints.empty() || settings.endpoints.front().empty())
        return err("no update endpoint is configured");
    if (!http::is_allowed_url(settings.endpoints.front()))
        return err("the update endpoint must be an https:// address: " + settings.endpoints.front());
    if (text::trimmed(settings.pubkey, " \t\r\n").empty()) return err("no update public key is configured");
    std::string key_text = key_text_of(settings.pubkey);
    CV_TRY_CTX(crypto::minisign_check_public_key(key_text), "the update public key cannot be read: ");
    auto current = SemVer::parse(settings.current_version);
    if (!current) return err("the running version is not a semantic version: " + settings.current_version);
    if (settings.install_dir.empty()) return err("the installed application folder is unknown");
    if (settings.executable_name.empty()) return err("the application executable is unknown");
    if (settings.target.empty()) return err("the platform is unknown");
    return std::unique_ptr<Updater>(new HttpUpdater(settings, std::move(key_text), std::move(*current)));
}

// The settings are read each time the factory is called, not when it is made, so commands may be
// registered before set_packaged_settings has run.
UpdaterFactory packaged_factory() {
    return [] { return create_updater(packaged_settings()); };
}

}  // namespace corvanta::updates
