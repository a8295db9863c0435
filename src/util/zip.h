// ZIP archives: a streaming writer over zlib, and a reader (libzip) over
// bytes owned by the caller or over a file. Reader error texts are libzip's
// own. Threads: one object is used by one thread at a time; readers over the
// same bytes (see Reader::another) may each be used on a thread of its own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;

namespace corvanta::zip {

using Bytes = std::vector<std::uint8_t>;

// Writes an archive as it goes, into memory or into a file, in bounded
// buffers: an entry's data is compressed as it is written and its local
// header filled in when it ends, so no file is ever held whole. Every entry
// is Deflate at the default level, dated 1980-01-01 00:00:00, made on Unix
// with mode 0100755, unencrypted, with no extra fields (no entry reaches
// 4 GiB). Errors are short texts of the writer's own or the system's.
class Writer {
public:
    // Into memory: finish() answers the archive's bytes.
    static Result<Writer> create();
    // Into fd (not owned), from its offset 0: finish() answers no bytes.
    static Result<Writer> to_file(int fd);
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&&) = delete;
    Writer(const Writer&) = delete;
    ~Writer();

    // Starts an entry; names are UTF-8 with "/" separators. An entry still
    // open is ended first.
    Status begin_file(const std::string& name);
    Status write(const std::uint8_t* data, std::size_t size);
    Status end_file();

    // Ends the last entry, writes the central directory and answers the
    // archive's bytes (none for a file). The writer is spent afterwards,
    // whether this succeeds or not.
    Result<Bytes> finish();

    // Bytes of the archive so far (all of it after finish()).
    std::uint64_t size() const;

    // Entries made by a writer of their own (on another thread, say), to be
    // added to an archive as they are: their bytes, in memory or in the first
    // size bytes of fd (not owned), and their central directory records.
    struct Part {
        Bytes bytes;
        int fd = -1;
        std::uint64_t size = 0;
        Bytes central;
        std::uint64_t count = 0;
    };
    // Ends the last entry and answers what this writer made, without a
    // central directory; the writer is spent afterwards.
    Result<Part> take_part();
    // Appends a part's entries, exactly as a writer that made them itself
    // would have: the same bytes, in the same order.
    Status add_part(const Part& part);

private:
    struct State;
    explicit Writer(std::unique_ptr<State> state);
    // Ends the open entry; the writer takes nothing more afterwards, also when that fails.
    Status spend();
    std::unique_ptr<State> s_;
};

struct EntryInfo {
    std::string name;        // UTF-8, or converted from code page 437 when unflagged
    std::uint64_t size = 0;  // declared uncompressed size
    std::uint64_t compressed_size = 0;
    bool is_link = false;  // Unix mode says symbolic link
    // The name as stored holds a NUL byte. libzip shows such a byte as a
    // blank, so this is judged on the archive's own central directory.
    bool name_has_nul = false;
};

class EntryReader;

// Reads an archive from bytes that must outlive the reader. An archive whose
// central directory does not agree with what libzip read is refused.
class Reader {
public:
    static Result<Reader> open(const Bytes& data);
    // Over the first size bytes of fd (not owned, kept open while the reader
    // and its entries live), read in bounded pieces at positions of the
    // reader's own (pread), so that readers over one fd never disturb each other.
    static Result<Reader> open_file(int fd, std::uint64_t size);
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&&) = delete;
    Reader(const Reader&) = delete;
    ~Reader();

    // A reader of its own over the same bytes (for another thread), without
    // judging them again.
    Result<Reader> another() const;

    std::uint64_t count() const;
    Result<EntryInfo> info(std::uint64_t index) const;
    Result<EntryReader> open_entry(std::uint64_t index) const;

private:
    explicit Reader(zip_t* archive) : archive_(archive) {}
    zip_t* archive_ = nullptr;
    // The bytes read: in memory, or in the file fd_ when that is not -1.
    const std::uint8_t* data_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::vector<bool> nul_names_;  // by entry index
};

// Streams one entry's decompressed bytes; a wrong checksum shows as a read
// error at the end of the data.
class EntryReader {
public:
    EntryReader(EntryReader&& other) noexcept;
    EntryReader& operator=(EntryReader&&) = delete;
    EntryReader(const EntryReader&) = delete;
    ~EntryReader();

    // Answers the number of bytes read, 0 at the end.
    Result<std::size_t> read(std::uint8_t* out, std::size_t capacity);
    // Ends the entry; reports an error libzip only noticed at the end.
    Status close();

private:
    friend class Reader;
    explicit EntryReader(zip_file_t* file) : file_(file) {}
    zip_file_t* file_ = nullptr;
};

}  // namespace corvanta::zip
