// Thin RAII wrappers over libzip for archives held in memory: a writer that
// builds an archive into a buffer and a reader over bytes owned by the caller.
// Error texts are libzip's own.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/result.h"

typedef struct zip zip_t;
typedef struct zip_file zip_file_t;
typedef struct zip_source zip_source_t;

namespace corvanta::zip {

using Bytes = std::vector<std::uint8_t>;

// A file's content in a malloc'd buffer, handed to the writer without a copy.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(std::size_t size);  // size == 0 allocates nothing
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(Buffer&& other) noexcept;
    Buffer(const Buffer&) = delete;
    Buffer& operator=(const Buffer&) = delete;
    ~Buffer();

    bool allocated() const { return size_ == 0 || data_ != nullptr; }
    std::uint8_t* data() { return data_; }
    std::size_t size() const { return size_; }
    void shrink(std::size_t size) { size_ = size < size_ ? size : size_; }
    std::uint8_t* release();

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Builds an archive in memory. Every entry is Deflate at the default level,
// dated 1980-01-01 00:00:00, made on Unix with mode 0100755, unencrypted.
class Writer {
public:
    static Result<Writer> create();
    Writer(Writer&& other) noexcept;
    Writer& operator=(Writer&&) = delete;
    Writer(const Writer&) = delete;
    ~Writer();

    // The writer takes the content; names are UTF-8 with "/" separators.
    Status add_file(const std::string& name, Buffer content);

    // Writes the central directory and answers the archive's bytes. The
    // writer is spent afterwards, whether this succeeds or not.
    Result<Bytes> finish();

private:
    Writer(zip_source_t* source, zip_t* archive) : source_(source), archive_(archive) {}
    zip_source_t* source_ = nullptr;
    zip_t* archive_ = nullptr;
    std::size_t entries_ = 0;
};

struct EntryInfo {
    std::string name;        // UTF-8, or converted from code page 437 when unflagged
    std::uint64_t size = 0;  // declared uncompressed size
    std::uint64_t compressed_size = 0;
    bool is_link = false;    // Unix mode says symbolic link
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
    Reader(Reader&& other) noexcept;
    Reader& operator=(Reader&&) = delete;
    Reader(const Reader&) = delete;
    ~Reader();

    std::uint64_t count() const;
    Result<EntryInfo> info(std::uint64_t index) const;
    Result<EntryReader> open_entry(std::uint64_t index) const;

private:
    explicit Reader(zip_t* archive) : archive_(archive) {}
    zip_t* archive_ = nullptr;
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
