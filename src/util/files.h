// Reading and writing whole buffers and files, and copying folder trees.
// Errors: the system's text; the first failure stops a copy and is returned,
// what was copied stays. Threads: any.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvanta::files {

// Writes all of data to fd, retrying interrupted writes; 0, or the errno of
// the failure.
int write_all(int fd, std::string_view data);

// Reads up to size bytes at offset, retrying interrupted reads; the number
// read (less only at the end of the file), or -errno.
long long read_at(int fd, void* out, std::size_t size, std::uint64_t offset);
// Writes all size bytes at offset, retrying interrupted and short writes; 0,
// or the errno of the failure (EIO for a write that wrote nothing).
int write_at(int fd, const void* data, std::size_t size, std::uint64_t offset);

// Which files read_file reads.
enum class ReadPolicy {
    // Whatever path names, through links.
    AnyFile,
    // Not through a link that is path's last component (the system's text of
    // ELOOP), and no FIFO, socket or device ("Not a regular file"); opened
    // without blocking, so that neither can hang the read.
    NoLinkNoSpecial,
};

// The whole contents of the file at path, as bytes. Errors: the system's
// text of the failed open or read ("No such file or directory", "Is a
// directory").
Result<std::string> read_file(const std::filesystem::path& path, ReadPolicy policy = ReadPolicy::AnyFile);

// Whether something is at path, following links (a dangling link is
// nothing); a path that cannot be looked at counts as nothing there.
bool path_exists(const std::filesystem::path& path);

// An open file descriptor that closes itself. Move-only.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release();
    // Closes now so that a late write error is seen: 0 or the errno.
    int close();

private:
    int fd_ = -1;
};

// A file with no name in dir (gone when its last descriptor closes, also
// after a crash), open for reading and writing. Errors: the system's text.
Result<Fd> unnamed_temp_file(const std::filesystem::path& dir);

// Bytes held in a file from offset 0 to size, shared read-only between
// holders (a large body or answer kept on disk instead of in memory).
struct FileBytes {
    Fd fd;
    std::uint64_t size = 0;
};
using SharedFileBytes = std::shared_ptr<const FileBytes>;

// Writes bytes to path atomically: a new temp file ("." + name + ".tmp-" and
// six characters) in temp_dir (default: path's folder, which must be on the
// same file system), fsync, rename over path, fsync of path's folder. mode
// applies to the new file. Errors are the system's text; the temp file never
// stays.
Status write_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode,
                    const std::filesystem::path& temp_dir = {});

// Whether file_name is a temp file of write_atomic ("." + a name + ".tmp-"
// and six characters); with target given, one made for that file name.
bool is_atomic_temp_name(std::string_view file_name, std::string_view target = {});
// The same names as a glob (for git's pathspecs).
inline constexpr std::string_view kAtomicTempGlob = ".*.tmp-??????";

// What work a kill interrupted leaves in a folder (a save's temp file, an
// install's or an unpacking's staging folder), for a start to sweep: the
// entries directly in folder whose names match and that are of the kind given
// (links are not followed). Listed when called, so that work started later is
// not among them.
enum class LeftoverKind {
    File,    // a regular file or a link
    Folder,  // a folder, never a link to one
};
std::vector<std::filesystem::path> leftovers(const std::filesystem::path& folder, LeftoverKind kind,
                                             const std::function<bool(const std::string&)>& name_matches);
// Removes each entry (a folder with everything in it); removed or failed
// (with the system's text) is told of each.
void remove_leftovers(const std::vector<std::filesystem::path>& entries,
                      const std::function<void(const std::filesystem::path&)>& removed,
                      const std::function<void(const std::filesystem::path&, const std::string& why)>& failed);

// What a copy does with entries that are not folders.
enum class LinkPolicy {
    // Everything that is not a folder is copied as a file; a link is copied
    // as the file it points to. A link to a folder is not entered.
    CopyTargets,
    // Only regular files, and links that resolve to a regular file inside
    // the source tree (copied as that file's contents); other links, FIFOs,
    // sockets and devices are skipped, so nothing outside the source is read.
    RegularFilesInside,
};

// Copies the tree under source into destination (made when missing),
// replacing files that are there; contents and permission bits.
Status copy_tree(const std::filesystem::path& source, const std::filesystem::path& destination, LinkPolicy policy);

}  // namespace corvanta::files
