#include "util/zip.h"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <sys/stat.h>

namespace corvanta::zip {

namespace {

std::string error_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return text;
}

std::string code_text(int code) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    return error_text(&error);
}

// The archive of an empty folder: libzip writes nothing for zero entries, so
// the end-of-central-directory record alone stands for it.
Bytes empty_archive() {
    Bytes out(22, 0);
    out[0] = 'P';
    out[1] = 'K';
    out[2] = 5;
    out[3] = 6;
    return out;
}

// Opens an archive over a memory buffer (not copied); the source belongs to
// the archive afterwards and is freed on failure.
Result<zip_t*> open_buffer(const void* data, std::size_t size, int flags, zip_source_t** source_out) {
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
    if (source == nullptr) return err(error_text(&error));
    zip_t* archive = zip_open_from_source(source, flags, &error);
    if (archive == nullptr) {
        zip_source_free(source);
        return err(error_text(&error));
    }
    zip_error_fini(&error);
    if (source_out != nullptr) *source_out = source;
    return archive;
}

std::uint64_t le(const Bytes& d, std::size_t at, int width) {
    std::uint64_t v = 0;
    for (int i = width - 1; i >= 0; --i) v = (v << 8) | d[at + static_cast<std::size_t>(i)];
    return v;
}

bool has_signature(const Bytes& d, std::size_t at, std::uint8_t a, std::uint8_t b) {
    return at + 4 <= d.size() && d[at] == 'P' && d[at + 1] == 'K' && d[at + 2] == a && d[at + 3] == b;
}

// The names stored for each entry of the central directory that the end
// record at eocd points to, in entry order: the header's name and any
// Unicode path field (0x7075), which libzip prefers when it fits. nullopt
// when the records do not hold together.
std::optional<std::vector<std::vector<std::string>>> stored_names(const Bytes& d, std::size_t eocd) {
    if (eocd + 22 > d.size()) return std::nullopt;
    std::uint64_t count = le(d, eocd + 10, 2);
    std::uint64_t offset = le(d, eocd + 16, 4);
    if (count == 0xFFFF || offset == 0xFFFFFFFFu) {
        // ZIP64: the locator just before the end record names the real one.
        if (eocd < 20 || !has_signature(d, eocd - 20, 6, 7)) return std::nullopt;
        const std::uint64_t at = le(d, eocd - 20 + 8, 8);
        if (at + 56 > d.size() || !has_signature(d, static_cast<std::size_t>(at), 6, 6)) return std::nullopt;
        count = le(d, static_cast<std::size_t>(at) + 32, 8);
        offset = le(d, static_cast<std::size_t>(at) + 48, 8);
    }
    if (count > d.size() / 46) return std::nullopt;
    std::vector<std::vector<std::string>> names;
    std::size_t at = static_cast<std::size_t>(std::min<std::uint64_t>(offset, d.size()));
    for (std::uint64_t i = 0; i < count; ++i) {
        if (at + 46 > d.size() || !has_signature(d, at, 1, 2)) return std::nullopt;
        const std::size_t name_len = le(d, at + 28, 2);
        const std::size_t extra_len = le(d, at + 30, 2);
        const std::size_t comment_len = le(d, at + 32, 2);
        const std::size_t extra = at + 46 + name_len;
        if (extra + extra_len > d.size()) return std::nullopt;
        std::vector<std::string> entry{std::string(reinterpret_cast<const char*>(d.data() + at + 46), name_len)};
        for (std::size_t f = extra; f + 4 <= extra + extra_len;) {
            const std::size_t id = le(d, f, 2), len = le(d, f + 2, 2);
            if (f + 4 + len > extra + extra_len) break;
            if (id == 0x7075 && len > 5)
                entry.emplace_back(reinterpret_cast<const char*>(d.data() + f + 9), len - 5);
            f += 4 + len;
        }
        names.push_back(std::move(entry));
        at = extra + extra_len + comment_len;
    }
    return names;
}

// libzip shows a stored NUL as a blank (header names) or ends the name there.
bool shown_as(const std::string& stored, const char* shown) {
    if (shown == nullptr) return false;
    std::string blanked = stored;
    std::replace(blanked.begin(), blanked.end(), '\0', ' ');
    return blanked == shown || stored.substr(0, stored.find('\0')) == shown;
}

constexpr zip_uint16_t kDosDate1980 = 0x0021;  // 1980-01-01
constexpr zip_uint32_t kUnixFileMode = 0100755u;

}  // namespace

// ---- Buffer ----

Buffer::Buffer(std::size_t size) : size_(size) {
    if (size > 0) data_ = static_cast<std::uint8_t*>(std::malloc(size));
}

Buffer::Buffer(Buffer&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept {
    if (this != &other) {
        std::free(data_);
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

Buffer::~Buffer() { std::free(data_); }

std::uint8_t* Buffer::release() {
    std::uint8_t* out = data_;
    data_ = nullptr;
    size_ = 0;
    return out;
}

// ---- Writer ----

Result<Writer> Writer::create() {
    zip_source_t* source = nullptr;
    CV_LET(archive, open_buffer(nullptr, 0, ZIP_TRUNCATE, &source));
    // Keep the buffer alive past zip_close so the finished bytes can be read.
    zip_source_keep(source);
    return Writer(source, archive);
}

Writer::Writer(Writer&& other) noexcept
    : source_(other.source_), archive_(other.archive_), entries_(other.entries_) {
    other.source_ = nullptr;
    other.archive_ = nullptr;
}

Writer::~Writer() {
    if (archive_ != nullptr) zip_discard(archive_);
    if (source_ != nullptr) zip_source_free(source_);
}

Status Writer::add_file(const std::string& name, Buffer content) {
    if (archive_ == nullptr) return err("Archive already finished");
    const std::size_t size = content.size();
    zip_source_t* data = zip_source_buffer(archive_, content.data(), size, 1);
    if (data == nullptr) return err(zip_strerror(archive_));
    content.release();  // owned by the source now
    zip_int64_t index = zip_file_add(archive_, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
        zip_source_free(data);
        return err(zip_strerror(archive_));
    }
    auto i = static_cast<zip_uint64_t>(index);
    ++entries_;
    if (zip_set_file_compression(archive_, i, ZIP_CM_DEFLATE, 0) < 0 ||
        zip_file_set_dostime(archive_, i, 0, kDosDate1980, 0) < 0 ||
        zip_file_set_external_attributes(archive_, i, 0, ZIP_OPSYS_UNIX, kUnixFileMode << 16) < 0) {
        return err(zip_strerror(archive_));
    }
    return ok_status();
}

Result<Bytes> Writer::finish() {
    if (archive_ == nullptr) return err("Archive already finished");
    if (zip_close(archive_) < 0) {
        std::string text = zip_strerror(archive_);
        zip_discard(archive_);
        archive_ = nullptr;
        return err(text);
    }
    archive_ = nullptr;
    if (entries_ == 0) return empty_archive();

    auto source_error = [this] { return err(zip_error_strerror(zip_source_error(source_))); };
    if (zip_source_open(source_) < 0) return source_error();
    Bytes out;
    zip_int64_t size = -1;
    if (zip_source_seek(source_, 0, SEEK_END) == 0) size = zip_source_tell(source_);
    if (size < 0 || zip_source_seek(source_, 0, SEEK_SET) < 0) {
        auto e = source_error();
        zip_source_close(source_);
        return e;
    }
    out.resize(static_cast<std::size_t>(size));
    std::size_t done = 0;
    while (done < out.size()) {
        zip_int64_t n = zip_source_read(source_, out.data() + done, out.size() - done);
        if (n <= 0) {
            auto e = n < 0 ? source_error() : err("Archive buffer ended early");
            zip_source_close(source_);
            return e;
        }
        done += static_cast<std::size_t>(n);
    }
    zip_source_close(source_);
    return out;
}

// ---- Reader ----

Result<Reader> Reader::open(const Bytes& data) {
    // libzip takes zero bytes for a new, empty archive; they are no archive.
    if (data.empty()) return err(code_text(ZIP_ER_NOZIP));
    CV_LET(archive, open_buffer(data.data(), data.size(), ZIP_RDONLY, nullptr));
    Reader reader(archive);
    // Find the end record whose directory libzip read: the same count, and
    // for each entry a stored name that libzip shows as it does.
    const std::uint64_t count = reader.count();
    const std::size_t lowest = data.size() > 22 + 65535 ? data.size() - 22 - 65535 : 0;
    for (std::size_t at = data.size() - 22 + 1; at-- > lowest;) {
        if (!has_signature(data, at, 5, 6)) continue;
        auto names = stored_names(data, at);
        if (!names || names->size() != count) continue;
        std::vector<bool> nul(count, false);
        bool agree = true;
        for (std::uint64_t i = 0; agree && i < count; ++i) {
            const char* shown = zip_get_name(reader.archive_, i, ZIP_FL_ENC_RAW);
            agree = false;
            for (const auto& stored : (*names)[i]) {
                agree = agree || shown_as(stored, shown);
                // Whichever form libzip went by: a NUL in any of them counts.
                nul[i] = nul[i] || stored.find('\0') != std::string::npos;
            }
        }
        if (!agree) continue;
        reader.nul_names_ = std::move(nul);
        return reader;
    }
    return err(code_text(ZIP_ER_INCONS));
}

Reader::Reader(Reader&& other) noexcept : archive_(other.archive_), nul_names_(std::move(other.nul_names_)) {
    other.archive_ = nullptr;
}

Reader::~Reader() {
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
    if (st.valid & ZIP_STAT_NAME) out.name = st.name;
    if (st.valid & ZIP_STAT_SIZE) out.size = st.size;
    if (st.valid & ZIP_STAT_COMP_SIZE) out.compressed_size = st.comp_size;
    out.name_has_nul = index < nul_names_.size() && nul_names_[index];
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
        out.is_link = ((attributes >> 16) & S_IFMT) == S_IFLNK;
    }
    return out;
}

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

Result<std::size_t> EntryReader::read(std::uint8_t* out, std::size_t capacity) {
    if (file_ == nullptr) return err("Entry already closed");
    zip_int64_t n = zip_fread(file_, out, capacity);
    if (n < 0) return err(zip_file_strerror(file_));
    return static_cast<std::size_t>(n);
}

Status EntryReader::close() {
    if (file_ == nullptr) return ok_status();
    int code = zip_fclose(file_);
    file_ = nullptr;
    if (code != 0) return err(code_text(code));
    return ok_status();
}

}  // namespace corvanta::zip
