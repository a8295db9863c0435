// Writing whole buffers and files, and copying folder trees.
// Errors: the first failure stops the copy and is returned (the system's
// text); what was copied stays. Threads: any.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace corvanta::files {

// Writes all of data to fd, retrying interrupted writes; 0, or the errno of
// the failure.
int write_all(int fd, std::string_view data);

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
