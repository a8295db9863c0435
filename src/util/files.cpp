/*
 * Reads, writes, copies and clears files, using POSIX calls where short transfers, interruptions
 * or durability matter and std::filesystem for walking trees. The descriptor helpers report errno
 * values, which the path functions turn into error texts. write_atomic fills a temporary file and
 * renames it into place; is_atomic_temp_name recognises the names it uses, so that leftovers and
 * remove_leftovers can clear those a killed process left. copy_tree resolves the source root once
 * and passes it down the recursion of copy_level, which judges links against it.
 */
#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "util/text.h"

namespace corvanta::files {

namespace fs = std::filesystem;

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        // No progress and no errno: without this exit the loop would never end.
        if (n == 0) return EIO;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

// Answers the bytes read, or the errno negated. Less than size means the file ended: 100 bytes
// asked at offset 950 of a 1000-byte file give 50. The descriptor's own position is not moved.
long long read_at(int fd, void* out, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pread(fd, static_cast<char*>(out) + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -errno;
        if (n == 0) break;
        done += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(done);
}

// Answers 0 or an errno; after a failure the bytes already written stay in the file.
int write_at(int fd, const void* data, std::size_t size, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < size) {
        ssize_t n = ::pwrite(fd, static_cast<const char*>(data) + done, size - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : EIO;
        done += static_cast<std::size_t>(n);
    }
    return 0;
}

Result<std::string> read_file(const fs::path& path, ReadPolicy policy) {
    int flags = O_RDONLY | O_CLOEXEC;
    // O_NOFOLLOW refuses a link as the last path component only; O_NONBLOCK keeps the open from
    // waiting on a FIFO without a writer.
    if (policy == ReadPolicy::NoLinkNoSpecial) flags |= O_NOFOLLOW | O_NONBLOCK;
    Fd fd(::open(path.c_str(), flags));
    if (!fd.valid()) return err(text::errno_text(errno));
    struct stat st {};
    // Asks the open descriptor, not the path, so the type is that of the very file read below.
    if (::fstat(fd.get(), &st) != 0) return err(text::errno_text(errno));
    // A folder opens, and its read below fails with the system's text.
    if (policy == ReadPolicy::NoLinkNoSpecial && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))
        return err("Not a regular file");
    std::string out;
    // The size is only a hint; the loop reads until the end, even if the file grew or reported 0.
    if (S_ISREG(st.st_mode) && st.st_size > 0) out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return err(text::errno_text(errno));
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool path_exists(const fs::path& path) {
    std::error_code ec;
    return fs::exists(path, ec);
}

Fd& Fd::operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor it is meant to keep.
    if (this != &other) {
        close();
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() { close(); }

int Fd::release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

int Fd::close() {
    if (fd_ < 0) return 0;
    int rc = ::close(fd_);
    // Forgotten even when close fails: Linux has freed the number by then, and a second close
    // could hit a file opened since.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
}

Result<Fd> unnamed_temp_file(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return Fd(fd);
    // File systems without unnamed files: a named one, unlinked at once.
    std::string name = (dir / ".corvanta-XXXXXX").string();
    // mkostemp writes the final name over the X's in place, so the unlink below removes the right
    // file.
    fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return err(text::errno_text(errno));
    ::unlink(name.c_str());
    return Fd(fd);
}

namespace {

void fsync_dir(const fs::path& dir) {
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Status copy_level(const fs::path& source, const fs::path& destination, LinkPolicy policy, const fs::path& root) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return err(ec.message());
    fs::directory_iterator it(source, ec);
    if (ec) return err(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return err(ec.message());
        const fs::path from = it->path();
        const fs::path to = destination / from.filename();
        // Links are not followed here, so a link to a folder is not walked and cannot lead the
        // recursion in circles.
        auto st = fs::symlink_status(from, ec);
        if (ec) return err(ec.message());
        if (fs::is_directory(st)) {
            CV_TRY(copy_level(from, to, policy, root));
            continue;
        }
        if (policy == LinkPolicy::RegularFilesInside) {
            if (fs::is_symlink(st)) {
                fs::path target = fs::canonical(from, ec);
                // A dangling link or a loop of links is skipped, not reported.
                if (ec) {
                    ec.clear();
                    continue;
                }
                // Compared by path component: under root /a/b, the target /a/b/c gives "c" and is
                // copied, while /a/bc gives "../bc" and is skipped.
                auto rel = target.lexically_relative(root);
                if (rel.empty() || *rel.begin() == ".." || !fs::is_regular_file(target, ec)) continue;
            } else if (!fs::is_regular_file(st)) {
                continue;  // FIFOs, sockets, devices
            }
        }
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, ec);
        if (ec) return err(ec.message());
    }
    // A failed increment turns the iterator into the end one, so the loop stops and its error
    // surfaces here.
    if (ec) return err(ec.message());
    return {};
}

}  // namespace

// Readers of path see the old content or the new, not a mixture. A given temp_dir must lie on the
// same file system as path, or the rename fails.
Status write_atomic(const fs::path& path, std::string_view bytes, unsigned mode, const fs::path& temp_dir) {
    const fs::path dir = path.parent_path();
    std::string tmpl =
        ((temp_dir.empty() ? dir : temp_dir) / ("." + path.filename().string() + ".tmp-XXXXXX")).string();
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return err(text::errno_text(errno));
    std::string tmp(name.data());
    // The errno comes in by value because close and unlink may overwrite it.
    auto fail = [&](int e) -> Status {
        ::close(fd);
        ::unlink(tmp.c_str());
        return err(text::errno_text(e));
    };
    if (::fchmod(fd, mode) != 0) return fail(errno);
    if (int e = write_all(fd, bytes)) return fail(e);
    // Synced before the rename; otherwise a crash could leave the final name on a file whose
    // content never reached the disk.
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(text::errno_text(e));
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return err(text::errno_text(e));
    }
    fsync_dir(dir);
    return {};
}

bool is_atomic_temp_name(std::string_view file_name, std::string_view target) {
    static constexpr std::string_view kMark = ".tmp-";
    constexpr std::size_t kRandom = 6;  // mkostemp's XXXXXX
    // The shortest accepted length is 1 + 5 + 6 = 12, which also keeps the subtractions below from
    // wrapping. ".a.json.tmp-x1Y2z3" loses its last six characters, then the mark and the first
    // dot, leaving "a.json".
    if (file_name.size() < 1 + kMark.size() + kRandom || file_name[0] != '.') return false;
    const std::string_view head = file_name.substr(0, file_name.size() - kRandom);
    if (!head.ends_with(kMark)) return false;
    const std::string_view name = head.substr(1, head.size() - 1 - kMark.size());
    return target.empty() ? !name.empty() : name == target;
}

// Only collects, so that deleting cannot disturb the walk. An unreadable folder gives an empty
// list, and an error midway keeps what was found so far.
std::vector<fs::path> leftovers(const fs::path& folder, LeftoverKind kind,
                                const std::function<bool(const std::string&)>& name_matches) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!name_matches(it->path().filename().string())) continue;
        std::error_code type_ec;
        const auto status = it->symlink_status(type_ec);
        if (type_ec) continue;
        const bool wanted = kind == LeftoverKind::Folder ? fs::is_directory(status)
                                                         : fs::is_regular_file(status) || fs::is_symlink(status);
        if (wanted) found.push_back(it->path());
    }
    return found;
}

// Entries are independent: a failure is passed to failed and the next one is tried. Either
// callback may be empty. A link is removed itself, not its target.
void remove_leftovers(const std::vector<fs::path>& entries, const std::function<void(const fs::path&)>& removed,
                      const std::function<void(const fs::path&, const std::string& why)>& failed) {
    for (const auto& entry : entries) {
        std::error_code ec;
        fs::remove_all(entry, ec);
        if (ec) {
            if (failed) failed(entry, ec.message());
        } else if (removed) {
            removed(entry);
        }
    }
}

Status copy_tree(const fs::path& source, const fs::path& destination, LinkPolicy policy) {
    fs::path root;
    if (policy == LinkPolicy::RegularFilesInside) {
        std::error_code ec;
        // Link targets are resolved before they are compared, so the root must be too; otherwise a
        // source reached through a link would make its own files look outside.
        root = fs::canonical(source, ec);
        if (ec) return err(ec.message());
    }
    return copy_level(source, destination, policy, root);
}

}  // namespace corvanta::files
