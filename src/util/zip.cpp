/*
 * Writes ZIP archives with zlib directly and reads them through libzip, in memory or over a file
 * descriptor. A Writer puts out each entry's header, compressed data and then, in finish, the
 * directory it has gathered; parts written separately can be joined without compressing them
 * again. A Reader opens the archive in libzip and then parses the directory itself as well, since
 * libzip's names do not tell whether a stored name held a NUL. EntryReader streams one entry's
 * contents. Failures come back as Status or Result values.
 */
#include "util/zip.h"

#include "util/files.h"
#include "util/text.h"

#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>

namespace corvanta::zip {

namespace {

std::string error_text(zip_error_t* error) {
    // Copied before the fini call, because libzip's text belongs to the error object.
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

std::string code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return error_text(&error);
}

// Opens an archive over a memory buffer (not copied); the source belongs to
// the archive afterwards and is freed on failure.
Result<zip_t*> open_buffer(const void* data, std::size_t size, int flags, zip_source_t** source_out) {
    // Every way out ends this error once: error_text does it on the failing paths, the call below
    // on success.
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (source == nullptr) return err(error_text(&error));
    zip_t* archive = zip_open_from_source(source, flags, &error);
    if (archive == nullptr) {
        // A failed open leaves the source with the caller, so it has to be freed here.
        zip_source_free(source);
        return err(error_text(&error));
    }
    zip_error_fini(&error);
    if (source_out != nullptr) *source_out = source;
    return archive;
}

// The archive's bytes, read where asked: straight from memory, or from a
// file through a window that moves along (the directory is read in order).
class Source {
public:
    // Memory mode: the bytes are not copied and must outlive this object.
    explicit Source(const Bytes& data) : data_(data.data()), size_(data.size()) {}
    Source(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    std::uint64_t size() const { return size_; }

    // size bytes at at, valid until the next call; nullptr when they are not all there.
    const std::uint8_t* get(std::uint64_t at, std::size_t n) {
        // Compared by subtraction, since at + n could wrap around for a huge offset taken from the
        // archive.
        if (at > size_ || n > size_ - at) return nullptr;
        if (data_ != nullptr) return data_ + at;
        // The window is read again when any part of the range lies outside it. It starts at the
        // wanted offset and is at least n bytes long, cut at the end of the data, so that small
        // reads in rising order are mostly served without another file read.
        if (at < window_at_ || at + n > window_at_ + window_.size()) {
            window_.resize(
                static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(n, kWindow), size_ - at)));
            const long long got = files::read_at(fd_, window_.data(), window_.size(), at);
            // A short read is fine as long as it covers the n bytes asked for; the window then
            // shrinks to what arrived.
            if (got < static_cast<long long>(n)) {
                window_.clear();
                return nullptr;
            }
            window_.resize(static_cast<std::size_t>(got));
            window_at_ = at;
        }
        return window_.data() + (at - window_at_);
    }

    // Reads a little-endian number of width bytes, starting from its last byte: 34 12 gives
    // 0x1234. An empty result means that the bytes are not all there.
    std::optional<std::uint64_t> le(std::uint64_t at, int width) {
        const std::uint8_t* p = get(at, static_cast<std::size_t>(width));
        if (p == nullptr) return std::nullopt;
        std::uint64_t v = 0;
        for (int i = width - 1; i >= 0; --i) v = (v << 8) | p[i];
        return v;
    }

    bool has_signature(std::uint64_t at, std::uint8_t a, std::uint8_t b) {
        const std::uint8_t* p = get(at, 4);
        return p != nullptr && p[0] == 'P' && p[1] == 'K' && p[2] == a && p[3] == b;
    }

private:
    static constexpr std::size_t kWindow = 256 * 1024;
    const std::uint8_t* data_ = nullptr;
    int fd_ = -1;
    std::uint64_t size_ = 0;
    std::vector<std::uint8_t> window_;
    std::uint64_t window_at_ = 0;
};

// The names stored for each entry of the central directory that the end
// record at eocd points to, in entry order: the header's name and any
// Unicode path field (0x7075), which libzip prefers when it fits. nullopt
// when the records do not hold together.
std::optional<std::vector<std::vector<std::string>>> stored_names(Source& d, std::uint64_t eocd) {
    auto count = d.le(eocd + 10, 2);
    auto offset = d.le(eocd + 16, 4);
    if (!count || !offset || !d.get(eocd, 22)) return std::nullopt;
    // A field of all ones says that the true value stands in the ZIP64 record.
    if (*count == 0xFFFF || *offset == 0xFFFFFFFFu) {
        // ZIP64: the locator just before the end record names the real one.
        if (eocd < 20 || !d.has_signature(eocd - 20, 6, 7)) return std::nullopt;
        const auto at = d.le(eocd - 20 + 8, 8);
        if (!at || !d.get(*at, 56) || !d.has_signature(*at, 6, 6)) return std::nullopt;
        count = d.le(*at + 32, 8);
        offset = d.le(*at + 48, 8);
    }
    // A directory record takes at least 46 bytes, so a larger count cannot be true. This bounds
    // the loop and the memory before any record is read: 1000 bytes can hold at most 21 records.
    if (*count > d.size() / 46) return std::nullopt;
    std::vector<std::vector<std::string>> names;
    std::uint64_t at = std::min<std::uint64_t>(*offset, d.size());
    for (std::uint64_t i = 0; i < *count; ++i) {
        const std::uint8_t* h = d.get(at, 46);
        if (h == nullptr || !d.has_signature(at, 1, 2)) return std::nullopt;
        // has_signature calls get itself, which ends the validity of the earlier pointer, so it is
        // fetched again.
        h = d.get(at, 46);
        const std::size_t name_len = h[28] | (h[29] << 8);
        const std::size_t extra_len = h[30] | (h[31] << 8);
        const std::size_t comment_len = h[32] | (h[33] << 8);
        // One request covers header, name and extra fields, so that all three lie in the same
        // window while p is in use.
        const std::uint8_t* p = d.get(at, 46 + name_len + extra_len);
        if (p == nullptr) return std::nullopt;
        std::vector<std::string> entry{std::string(reinterpret_cast<const char*>(p + 46), name_len)};
        const std::uint8_t* extra = p + 46 + name_len;
        for (std::size_t f = 0; f + 4 <= extra_len;) {
            const std::size_t id = extra[f] | (extra[f + 1] << 8), len = extra[f + 2] | (extra[f + 3] << 8);
            // A field that claims to run past the extra data ends the scan; the names found so far
            // are kept.
            if (f + 4 + len > extra_len) break;
            // The field's data starts with a version byte and a 4-byte checksum. With the 4 bytes
            // of id and length before them, the name begins at f + 9 and is len - 5 bytes long.
            if (id == 0x7075 && len > 5) entry.emplace_back(reinterpret_cast<const char*>(extra + f + 9), len - 5);
            f += 4 + len;
        }
        names.push_back(std::move(entry));
        at += 46 + name_len + extra_len + comment_len;
    }
    return names;
}

// libzip shows a stored NUL as a blank (header names) or ends the name there.
bool shown_as(const std::string& stored, const char* shown) {
    if (shown == nullptr) return false;
    std::string blanked = stored;
    std::replace(blanked.begin(), blanked.end(), '\0', ' ');
    // Without a NUL both forms equal the stored name, because find then gives npos and substr
    // returns the whole text.
    return blanked == shown || stored.substr(0, stored.find('\0')) == shown;
}

// The DOS form is (year - 1980) << 9 | month << 5 | day, here 0 | 32 | 1. A fixed date keeps the
// time of writing out of the archive.
constexpr zip_uint16_t kDosDate1980 = 0x0021;  // 1980-01-01
// A regular file with permissions 755; end_file shifts it into the upper half of the external
// attributes, where info looks for the mode.
constexpr zip_uint32_t kUnixFileMode = 0100755u;

}  // namespace

// ---- Writer ----

namespace {

// Stores the low 16 bits, lowest byte first, whatever the machine's byte order or the address's
// alignment; put32 and put64 build on it.
void put16(std::uint8_t* at, std::uint32_t v) {
    at[0] = static_cast<std::uint8_t>(v);
    at[1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::uint8_t* at, std::uint32_t v) {
    put16(at, v & 0xFFFF);
    put16(at + 2, v >> 16);
}
void put64(std::uint8_t* at, std::uint64_t v) {
    put32(at, static_cast<std::uint32_t>(v));
    put32(at + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint32_t get16(const std::uint8_t* at) {
    return static_cast<std::uint32_t>(at[0]) | (static_cast<std::uint32_t>(at[1]) << 8);
}
std::uint32_t get32(const std::uint8_t* at) { return get16(at) | (get16(at + 2) << 16); }

constexpr std::uint32_t kVersion = 20;  // 2.0: Deflate
// The high byte names the system, 3 for Unix, and tells readers to take the upper half of the
// external attributes as a Unix mode.
constexpr std::uint32_t kMadeOnUnix = (3u << 8) | kVersion;
constexpr std::uint64_t kMax32 = 0xFFFFFFFFull;
constexpr std::size_t kFileBuffer = 256 * 1024;
constexpr std::size_t kDeflateChunk = 64 * 1024;
constexpr const char* kTooLarge = "file is 4 GiB or larger";

bool is_ascii(const std::string& text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

// All that a Writer holds, in one of two modes: with fd at -1 the archive grows in mem, otherwise
// it passes through buf to the file. The flags give the order of calls: in_entry is set between
// begin_file and end_file, and spent, once set, refuses further entries.
struct Writer::State {
    int fd = -1;  // -1: into mem
    Bytes mem;
    std::vector<std::uint8_t> buf;  // file mode: bytes not yet written
    std::uint64_t flushed = 0;      // file mode: bytes written to fd
    bool spent = false;
    bool z_ready = false;
    // zlib's internal state points back to this struct, so it must not change its address. Holding
    // State through a pointer lets a Writer be moved all the same.
    z_stream z{};
    std::vector<std::uint8_t> out;  // deflate output chunk
    // The open entry.
    bool in_entry = false;
    std::string name;
    std::uint64_t header_at = 0;
    std::uint32_t crc = 0;
    std::uint64_t in_size = 0, out_size = 0;
    // The central directory so far.
    Bytes central;
    std::uint64_t count = 0;

    ~State() {
        if (z_ready) deflateEnd(&z);
    }

    // The offset at which the next byte lands, counting the bytes still buffered. Headers and the
    // directory take their offsets from here.
    std::uint64_t pos() const { return fd < 0 ? mem.size() : flushed + buf.size(); }

    Status flush() {
        if (fd < 0 || buf.empty()) return ok_status();
        // buf is cleared after the write has succeeded; on failure both buf and flushed keep their
        // values.
        if (int e = files::write_at(fd, buf.data(), buf.size(), flushed)) return err(text::errno_text(e));
        flushed += buf.size();
        buf.clear();
        return ok_status();
    }

    Status put(const std::uint8_t* data, std::size_t size) {
        if (fd < 0) {
            mem.insert(mem.end(), data, data + size);
            return ok_status();
        }
        // Flushing before the buffer would overflow keeps it within kFileBuffer and keeps the
        // bytes in order.
        if (buf.size() + size > kFileBuffer) CV_TRY(flush());
        if (size >= kFileBuffer) {
            // The buffer is empty now: a large block goes out as it is.
            if (int e = files::write_at(fd, data, size, flushed)) return err(text::errno_text(e));
            flushed += size;
            return ok_status();
        }
        buf.insert(buf.end(), data, data + size);
        return ok_status();
    }

    // Overwrites bytes already put.
    Status patch(std::uint64_t at, const std::uint8_t* data, std::size_t size) {
        if (fd < 0) {
            std::memcpy(mem.data() + at, data, size);
            return ok_status();
        }
        // The range may straddle the flush point. With 100 bytes flushed, 12 bytes at 94 are
        // split: 6 go to the file and 6 to the start of buf.
        if (at < flushed) {
            const std::size_t part = static_cast<std::size_t>(std::min<std::uint64_t>(size, flushed - at));
            if (int e = files::write_at(fd, data, part, at)) return err(text::errno_text(e));
            at += part;
            data += part;
            size -= part;
        }
        if (size > 0) std::memcpy(buf.data() + (at - flushed), data, size);
        return ok_status();
    }

    // Runs deflate over what z holds and puts its output.
    Status pump(int flush_mode) {
        for (;;) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            const int rc = deflate(&z, flush_mode);
            if (rc == Z_STREAM_ERROR) return err("compression failed");
            const std::size_t made = out.size() - z.avail_out;
            out_size += made;
            // Tested before the output is put, because the header fields for sizes hold 32 bits.
            if (out_size > kMax32) return err(kTooLarge);
            CV_TRY(put(out.data(), made));
            // When finishing, only Z_STREAM_END means that all is out. Otherwise, room left in the
            // output chunk shows that deflate has used up its input; a full chunk may mean more is
            // pending, so the loop runs again.
            if (flush_mode == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return ok_status();
        }
    }
};

Writer::Writer(std::unique_ptr<State> state) : s_(std::move(state)) {}
Writer::Writer(Writer&& other) noexcept = default;
Writer::~Writer() = default;

Result<Writer> Writer::create() {
    auto s = std::make_unique<State>();
    // Negative window bits give raw deflate data without zlib's header and trailer, as ZIP entries
    // need it.
    if (deflateInit2(&s->z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return err("compression could not start");
    // Set after the init succeeded, so that the destructor ends no stream that never started.
    s->z_ready = true;
    s->out.resize(kDeflateChunk);
    return Writer(std::move(s));
}

// The descriptor stays the caller's: it is never closed here and must remain open while the Writer
// is in use. Writing starts at offset 0 of the file, whatever its current position.
Result<Writer> Writer::to_file(int fd) {
    CV_LET(w, create());
    w.s_->fd = fd;
    w.s_->buf.reserve(kFileBuffer);
    return w;
}

std::uint64_t Writer::size() const { return s_ ? s_->pos() : 0; }

// Starts an entry, closing an open one first. The checksum and both sizes are not known yet, so
// their header bytes stay zero until end_file patches them at header_at + 14.
Status Writer::begin_file(const std::string& name) {
    if (!s_ || s_->spent) return err("Archive already finished");
    if (s_->in_entry) CV_TRY(end_file());
    if (name.size() > 0xFFFF) return err("name too long");
    State& s = *s_;
    s.header_at = s.pos();
    if (s.header_at > kMax32) return err("archive of 4 GiB or more");
    // One deflate stream serves all entries; the reset makes each entry's data independent of the
    // one before.
    if (deflateReset(&s.z) != Z_OK) return err("compression could not start");
    s.in_entry = true;
    s.name = name;
    s.crc = static_cast<std::uint32_t>(crc32(0, nullptr, 0));
    s.in_size = s.out_size = 0;
    std::uint8_t h[30] = {};
    put32(h, 0x04034b50);
    put16(h + 4, kVersion);
    put16(h + 6, is_ascii(name) ? 0 : 0x0800);  // names are UTF-8
    put16(h + 8, 8);                            // Deflate
    put16(h + 10, 0);                           // 00:00:00
    put16(h + 12, kDosDate1980);
    put16(h + 26, static_cast<std::uint32_t>(name.size()));
    CV_TRY(s.put(h, sizeof h));
    return s.put(reinterpret_cast<const std::uint8_t*>(name.data()), name.size());
}

Status Writer::write(const std::uint8_t* data, std::size_t size) {
    if (!s_ || !s_->in_entry) return err("No entry is open");
    State& s = *s_;
    if (s.in_size + size > kMax32) return err(kTooLarge);
    s.in_size += size;
    while (size > 0) {
        // zlib counts its input in uInt, so larger blocks are cut into pieces of at most 1 GiB:
        // 2.5 GiB go as 1, 1 and 0.5. pump uses up each piece before next_in moves on.
        const std::size_t part = std::min<std::size_t>(size, 1u << 30);
        s.crc = static_cast<std::uint32_t>(crc32(s.crc, data, static_cast<uInt>(part)));
        s.z.next_in = const_cast<Bytef*>(data);
        s.z.avail_in = static_cast<uInt>(part);
        CV_TRY(s.pump(Z_NO_FLUSH));
        data += part;
        size -= part;
    }
    return ok_status();
}

Status Writer::end_file() {
    if (!s_ || !s_->in_entry) return err("No entry is open");
    State& s = *s_;
    s.z.next_in = nullptr;
    s.z.avail_in = 0;
    // Finishing comes first, as it can still add output and so change out_size.
    CV_TRY(s.pump(Z_FINISH));
    s.in_entry = false;
    // Checksum, compressed size and uncompressed size stand in the same order in both headers, so
    // one block serves the local header at 14 and the directory record at 16.
    std::uint8_t sizes[12];
    put32(sizes, s.crc);
    put32(sizes + 4, static_cast<std::uint32_t>(s.out_size));
    put32(sizes + 8, static_cast<std::uint32_t>(s.in_size));
    CV_TRY(s.patch(s.header_at + 14, sizes, sizeof sizes));
    std::uint8_t c[46] = {};
    put32(c, 0x02014b50);
    put16(c + 4, kMadeOnUnix);
    put16(c + 6, kVersion);
    put16(c + 8, is_ascii(s.name) ? 0 : 0x0800);
    put16(c + 10, 8);
    put16(c + 14, kDosDate1980);
    std::memcpy(c + 16, sizes, sizeof sizes);
    put16(c + 28, static_cast<std::uint32_t>(s.name.size()));
    put32(c + 38, kUnixFileMode << 16);
    put32(c + 42, static_cast<std::uint32_t>(s.header_at));
    // The record is kept in memory until the directory is written, as it has to follow the data of
    // all entries.
    s.central.insert(s.central.end(), c, c + sizeof c);
    s.central.insert(s.central.end(), s.name.begin(), s.name.end());
    ++s.count;
    return ok_status();
}

// Ends an open entry and closes the Writer to further use. A failure to end the entry also marks
// it spent, so a half-written archive cannot be finished by a later call.
Status Writer::spend() {
    if (!s_ || s_->spent) return err("Archive already finished");
    State& s = *s_;
    if (s.in_entry) {
        auto ended = end_file();
        if (!ended.ok()) {
            s.spent = true;
            return ended.take_error();
        }
    }
    s.spent = true;
    return ok_status();
}

// Hands over the entries without a directory in the archive itself; the records travel in central,
// with offsets counted from the part's own start. A part in a file carries just the descriptor,
// which must stay open until add_part has copied from it.
Result<Writer::Part> Writer::take_part() {
    CV_TRY(spend());
    State& s = *s_;
    CV_TRY(s.flush());
    Part part;
    part.size = s.pos();
    part.fd = s.fd;
    part.bytes = std::move(s.mem);
    part.central = std::move(s.central);
    part.count = s.count;
    return part;
}

// Appends a part's entries still compressed, so parts can be built apart and joined in the order
// of these calls.
Status Writer::add_part(const Part& part) {
    if (!s_ || s_->spent) return err("Archive already finished");
    if (s_->in_entry) CV_TRY(end_file());
    State& s = *s_;
    const std::uint64_t base = s.pos();
    // Each record's header offset moves by where the part lands.
    Bytes central = part.central;
    for (std::size_t at = 0; at + 46 <= central.size();) {
        // With base 10000, headers at 0 and 500 of the part become 10000 and 10500. The changes
        // are made on a copy, so the part itself stays as it was.
        const std::uint64_t header_at = base + get32(central.data() + at + 42);
        if (header_at > kMax32) return err("archive of 4 GiB or more");
        put32(central.data() + at + 42, static_cast<std::uint32_t>(header_at));
        // Records made by end_file have a name but no extra fields or comment, so the name's
        // length alone gives the step.
        at += 46 + get16(central.data() + at + 28);
    }
    if (part.fd < 0) {
        CV_TRY(s.put(part.bytes.data(), part.bytes.size()));
    } else {
        std::vector<std::uint8_t> piece(kFileBuffer);
        for (std::uint64_t done = 0; done < part.size;) {
            const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), part.size - done));
            const long long n = files::read_at(part.fd, piece.data(), want, done);
            if (n < 0) return err(text::errno_text(static_cast<int>(-n)));
            // Without this test a file shorter than part.size would keep the loop running forever.
            if (n == 0) return err("part ended early");
            CV_TRY(s.put(piece.data(), static_cast<std::size_t>(n)));
            done += static_cast<std::uint64_t>(n);
        }
    }
    // Records and count are added after the data has been copied; a failed copy returns before the
    // directory mentions these entries.
    s.central.insert(s.central.end(), central.begin(), central.end());
    s.count += part.count;
    return ok_status();
}

// Writes directory and end records and closes the Writer. In memory mode the result is the whole
// archive; in file mode it is empty, since the bytes went to the descriptor.
Result<Bytes> Writer::finish() {
    CV_TRY(spend());
    State& s = *s_;
    const std::uint64_t cd_at = s.pos();
    const std::uint64_t cd_size = s.central.size();
    CV_TRY(s.put(s.central.data(), s.central.size()));
    s.central = Bytes();
    const bool large = s.count > 0xFFFF || cd_at > kMax32 || cd_size > kMax32;
    if (large) {
        // The large-archive end records; entries themselves have no such fields.
        const std::uint64_t record_at = s.pos();
        std::uint8_t r[56] = {};
        put32(r, 0x06064b50);
        // The size leaves out the signature and this field itself: 56 - 12 = 44.
        put64(r + 4, 44);
        put16(r + 12, kMadeOnUnix);
        put16(r + 14, 45);
        put64(r + 24, s.count);
        put64(r + 32, s.count);
        put64(r + 40, cd_size);
        put64(r + 48, cd_at);
        std::uint8_t l[20] = {};
        put32(l, 0x07064b50);
        // The locator gives the offset of the record above; stored_names follows the same path
        // back from the end record.
        put64(l + 8, record_at);
        put32(l + 16, 1);
        CV_TRY(s.put(r, sizeof r));
        CV_TRY(s.put(l, sizeof l));
    }
    std::uint8_t e[22] = {};
    put32(e, 0x06054b50);
    // Values too large for these fields are stored as all ones, which sends readers to the ZIP64
    // record: 70000 entries are written here as 0xFFFF.
    put16(e + 8, static_cast<std::uint32_t>(std::min<std::uint64_t>(s.count, 0xFFFF)));
    put16(e + 10, static_cast<std::uint32_t>(std::min<std::uint64_t>(s.count, 0xFFFF)));
    put32(e + 12, static_cast<std::uint32_t>(std::min(cd_size, kMax32)));
    put32(e + 16, static_cast<std::uint32_t>(std::min(cd_at, kMax32)));
    CV_TRY(s.put(e, sizeof e));
    CV_TRY(s.flush());
    return std::move(s.mem);
}

// ---- Reader ----

namespace {

// Finds the end record whose directory libzip read: the same count, and for
// each entry a stored name that libzip shows as it does. Answers which
// entries' names hold a NUL, or nullopt when no end record agrees.
std::optional<std::vector<bool>> agreeing_names(zip_t* archive, std::uint64_t count, Source& d) {
    if (d.size() < 22) return std::nullopt;
    // The end record is 22 bytes plus a comment of at most 65535, so it cannot start earlier. In
    // an archive of 100000 bytes the search covers offsets from 34443 on.
    const std::uint64_t lowest = d.size() > 22 + 65535 ? d.size() - 22 - 65535 : 0;
    const std::uint8_t* tail_data = d.get(lowest, static_cast<std::size_t>(d.size() - lowest));
    if (tail_data == nullptr) return std::nullopt;
    // A copy, because stored_names moves the source's window and would invalidate tail_data during
    // the search.
    const Bytes tail(tail_data, tail_data + (d.size() - lowest));
    // Searches backwards from the last place where a whole end record fits. The signature may also
    // occur by chance in a comment or in data, so a match is just a candidate until its directory
    // agrees with libzip's.
    for (std::size_t at = tail.size() - 22 + 1; at-- > 0;) {
        if (tail[at] != 'P' || tail[at + 1] != 'K' || tail[at + 2] != 5 || tail[at + 3] != 6) continue;
        auto names = stored_names(d, lowest + at);
        if (!names || names->size() != count) continue;
        std::vector<bool> nul(count, false);
        bool agree = true;
        for (std::uint64_t i = 0; agree && i < count; ++i) {
            const char* shown = zip_get_name(archive, i, ZIP_FL_ENC_RAW);
            // Reset for each entry, so that one name without a match ends the loop and rejects
            // this candidate. With no entries it stays true.
            agree = false;
            for (const auto& stored : (*names)[i]) {
                agree = agree || shown_as(stored, shown);
                // Whichever form libzip went by: a NUL in any of them counts.
                nul[i] = nul[i] || stored.find('\0') != std::string::npos;
            }
        }
        if (agree) return nul;
    }
    return std::nullopt;
}

}  // namespace

namespace {

// An archive in a file, read with pread at a position of the source's own, so
// that several readers over one descriptor never move each other's place.
struct FileSource {
    int fd;
    zip_uint64_t size;
    zip_uint64_t at = 0;
    zip_error_t error;
};

// The callback through which libzip reads the archive. Failures are left in the state's error and
// reported as -1; libzip then fetches the details with ZIP_SOURCE_ERROR.
zip_int64_t file_source(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* f = static_cast<FileSource*>(state);
    switch (cmd) {
        case ZIP_SOURCE_OPEN: f->at = 0; return 0;
        case ZIP_SOURCE_READ: {
            // Cut to the bytes left before size. At the end this asks for 0 bytes, and the 0
            // returned tells libzip that the data is over.
            const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(len, f->size - f->at));
            const long long got = files::read_at(f->fd, data, want, f->at);
            if (got < 0) {
                zip_error_set(&f->error, ZIP_ER_READ, static_cast<int>(-got));
                return -1;
            }
            f->at += static_cast<zip_uint64_t>(got);
            return got;
        }
        case ZIP_SOURCE_CLOSE: return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &f->error);
            if (st == nullptr) return -1;
            zip_stat_init(st);
            st->size = f->size;
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(*st);
        }
        case ZIP_SOURCE_ERROR: return zip_error_to_data(&f->error, data, len);
        case ZIP_SOURCE_SEEK: {
            // libzip works out the target from start, current place or end, and refuses one
            // outside 0 to size, so the subtraction in the read case cannot wrap.
            const zip_int64_t to = zip_source_seek_compute_offset(f->at, f->size, data, len, &f->error);
            if (to < 0) return -1;
            f->at = static_cast<zip_uint64_t>(to);
            return 0;
        }
        case ZIP_SOURCE_TELL: return static_cast<zip_int64_t>(f->at);
        // The last call for this state, which is allocated in open_file_source and deleted here.
        case ZIP_SOURCE_FREE:
            zip_error_fini(&f->error);
            delete f;
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            // The list of supported commands ends with -1. Without write commands the source is
            // read-only.
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_FREE,
                                                  ZIP_SOURCE_SUPPORTS, -1);
        default: zip_error_set(&f->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
}

Result<zip_t*> open_file_source(int fd, std::uint64_t size) {
    zip_error_t error;
    zip_error_init(&error);
    auto* state = new FileSource{fd, size, 0, {}};
    zip_error_init(&state->error);
    zip_source_t* source = zip_source_function_create(file_source, state, &error);
    // No source has taken over the state yet, so it is deleted by hand. Once the source exists,
    // freeing it reaches ZIP_SOURCE_FREE, and a second delete here would be a double free.
    if (source == nullptr) {
        zip_error_fini(&state->error);
        delete state;
        return err(error_text(&error));
    }
    zip_t* archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        return err(error_text(&error));
    }
    zip_error_fini(&error);
    return archive;
}

}  // namespace

// The bytes are used in place: data must stay unchanged and alive as long as this Reader or one
// made from it by another().
Result<Reader> Reader::open(const Bytes& data) {
    // libzip takes zero bytes for a new, empty archive; they are no archive.
    if (data.empty()) return err(code_text(ZIP_ER_NOZIP));
    CV_LET(archive, open_buffer(data.data(), data.size(), ZIP_RDONLY, nullptr));
    // The Reader owns the archive from here on, so the error return below discards it as well.
    Reader reader(archive);
    reader.data_ = data.data();
    reader.size_ = data.size();
    Source source(data);
    auto nul = agreeing_names(archive, reader.count(), source);
    if (!nul) return err(code_text(ZIP_ER_INCONS));
    reader.nul_names_ = std::move(*nul);
    return reader;
}

// The file counterpart of open. The descriptor is borrowed, not closed by the Reader, and must
// stay open while it or a Reader from another() reads.
Result<Reader> Reader::open_file(int fd, std::uint64_t size) {
    if (size == 0) return err(code_text(ZIP_ER_NOZIP));
    CV_LET(archive, open_file_source(fd, size));
    Reader reader(archive);
    reader.fd_ = fd;
    reader.size_ = size;
    Source d(fd, size);
    auto nul = agreeing_names(archive, reader.count(), d);
    if (!nul) return err(code_text(ZIP_ER_INCONS));
    reader.nul_names_ = std::move(*nul);
    return reader;
}

// Opens a second, independent libzip archive over the same bytes, with a read position of its own,
// and copies the name findings instead of parsing the directory again.
Result<Reader> Reader::another() const {
    Result<zip_t*> archive = fd_ >= 0 ? open_file_source(fd_, size_) : open_buffer(data_, size_, ZIP_RDONLY, nullptr);
    if (!archive.ok()) return archive.take_error();
    Reader reader(*archive);
    reader.data_ = data_;
    reader.fd_ = fd_;
    reader.size_ = size_;
    // The same bytes give the same directory; the names were judged once.
    if (reader.count() != count()) return err(code_text(ZIP_ER_INCONS));
    reader.nul_names_ = nul_names_;
    return reader;
}

Reader::Reader(Reader&& other) noexcept
    : archive_(other.archive_),
      data_(other.data_),
      fd_(other.fd_),
      size_(other.size_),
      nul_names_(std::move(other.nul_names_)) {
    // Leaves the moved-from Reader without an archive, so that it is discarded once.
    other.archive_ = nullptr;
}

Reader::~Reader() {
    // Discarding closes the archive without trying to write anything back.
    if (archive_ != nullptr) zip_discard(archive_);
}

std::uint64_t Reader::count() const {
    zip_int64_t n = zip_get_num_entries(archive_, 0);
    return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<EntryInfo> Reader::info(std::uint64_t index) const {
    zip_stat_t st;
    zip_stat_init(&st);
    // Strict: UTF-8 only when the entry is flagged so, else code page 437.
    if (zip_stat_index(archive_, index, ZIP_FL_ENC_STRICT, &st) < 0) return err(zip_strerror(archive_));
    EntryInfo out;
    // libzip marks which fields it could fill; the others keep EntryInfo's defaults.
    if (st.valid & ZIP_STAT_NAME) out.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) out.size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) out.compressed_size = st.comp_size;
    out.name_has_nul = index < nul_names_.size() && nul_names_[index];
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
        // The upper 16 bits hold the Unix mode, meaningful when the entry was made on Unix. A mode
        // of 0120777 has the file type 0120000, a symbolic link.
        out.is_link = ((attributes >> 16) & S_IFMT) == S_IFLNK;
    }
    return out;
}

// The entry's handle belongs to this archive, so the EntryReader has to be used while the Reader
// still exists.
Result<EntryReader> Reader::open_entry(std::uint64_t index) const {
    zip_file_t* file = zip_fopen_index(archive_, index, 0);
    if (file == nullptr) return err(zip_strerror(archive_));
    return EntryReader(file);
}

// ---- EntryReader ----

EntryReader::EntryReader(EntryReader&& other) noexcept : file_(other.file_) { other.file_ = nullptr; }

EntryReader::~EntryReader() {
    if (file_ != nullptr) zip_fclose(file_);
}

// Gives the number of decompressed bytes placed in out, which may be fewer than capacity; 0 means
// the end of the entry.
Result<std::size_t> EntryReader::read(std::uint8_t* out, std::size_t capacity) {
    if (file_ == nullptr) return err("Entry already closed");
    zip_int64_t n = zip_fread(file_, out, capacity);
    if (n < 0) return err(zip_file_strerror(file_));
    return static_cast<std::size_t>(n);
}

// Reports an error that the destructor would drop. Clearing file_ keeps the destructor from
// closing twice, makes a second close succeed and makes a later read fail with a text.
Status EntryReader::close() {
    if (file_ == nullptr) return ok_status();
    int code = zip_fclose(file_);
    file_ = nullptr;
    if (code != 0) return err(code_text(code));
    return ok_status();
}

}  // namespace corvanta::zip
