/*
 * Turns tool records into JSON and reads them back. Each from_json opens its value through Fields,
 * which reduces the object form and the positional array form to one list of pointers in declared
 * key order, then reads the members by index into that list. The first member that fails ends the
 * read with an error naming its key. The to_json methods write absent optional members as null,
 * which the readers take as absent again. The folder id is not part of the metadata JSON, so a
 * ToolMetadata read from text has an empty id until its caller sets one.
 */
#include "tool_records.h"

#include <initializer_list>

#include "util/time.h"
#include "util/uuid.h"

namespace corvanta::storage {

// ---- reading records from JSON, object or array form ----

namespace {

// The members of one record in its declared key order; absent ones are null
// pointers.
class Fields {
public:
    // The order of keys is also the position in the array form and the index passed to the readers
    // below, so a new key must be added in step with those indices. An array must have exactly as
    // many elements as there are keys: for the five of ToolMetadata, four elements fail with
    // "invalid length 4", and an absent optional member needs a null in its place. The stored
    // pointers lead into v, which must outlive the Fields.
    static Result<Fields> open(const json::Json& v, const char* record, std::initializer_list<const char*> keys) {
        Fields f;
        f.keys_.assign(keys.begin(), keys.end());
        if (v.is_object()) {
            for (const char* k : f.keys_) {
                auto it = v.find(k);
                f.values_.push_back(it == v.end() ? nullptr : &*it);
            }
        } else if (v.is_array()) {
            if (v.size() != f.keys_.size())
                return err("invalid length " + std::to_string(v.size()) + ", expected " + record + " with " +
                           std::to_string(f.keys_.size()) + " elements");
            for (const auto& e : v) f.values_.push_back(&e);
        } else {
            return err("invalid type: " + describe(v) + ", expected " + record);
        }
        return f;
    }

    // An absent key gives "missing field", while a null that is present gives "invalid type",
    // since it is not a string.
    Result<std::string> text(std::size_t i) const {
        const json::Json* v = values_[i];
        if (!v) return missing(i);
        if (!v->is_string()) return wrong(i, *v, "a string");
        return v->get<std::string>();
    }
    // Absent and null both give an empty optional, but a value of another type is still an error
    // and not treated as absent.
    Result<std::optional<std::string>> optional_text(std::size_t i) const {
        const json::Json* v = values_[i];
        if (!v || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) return wrong(i, *v, "a string");
        return std::optional<std::string>{v->get<std::string>()};
    }
    Result<std::optional<bool>> optional_bool(std::size_t i) const {
        const json::Json* v = values_[i];
        if (!v || v->is_null()) return std::optional<bool>{};
        if (!v->is_boolean()) return wrong(i, *v, "a boolean");
        return std::optional<bool>{v->get<bool>()};
    }
    // A value that is not a number is an "invalid type"; a number that as_uint64 does not yield,
    // or one above max, is an "invalid value". With max UINT32_MAX, 4294967295 passes and
    // 4294967296 is refused.
    Result<uint64_t> unsigned_int(std::size_t i, uint64_t max, const char* type_name) const {
        const json::Json* v = values_[i];
        if (!v) return missing(i);
        if (!v->is_number()) return wrong(i, *v, type_name);
        auto n = json::as_uint64(*v);
        if (!n || *n > max)
            return err("invalid value: " + describe(*v) + ", expected " + type_name + " at key `" + keys_[i] + "`");
        return *n;
    }
    // Null when the key was absent, so callers must test the pointer before they use it.
    const json::Json* raw(std::size_t i) const { return values_[i]; }
    Error missing(std::size_t i) const { return err(std::string("missing field `") + keys_[i] + "`"); }
    Error wrong(std::size_t i, const json::Json& v, const std::string& expected) const {
        return err("invalid type: " + describe(v) + ", expected " + expected + " at key `" + keys_[i] + "`");
    }

private:
    std::vector<const char*> keys_;
    std::vector<const json::Json*> values_;
};

}  // namespace

// ---- ToolMetadata ----

ToolMetadata ToolMetadata::make(std::string name, std::string software_type, std::optional<std::string> description) {
    ToolMetadata m;
    // Read once, so that created_at and updated_at are equal in a new record; two readings could
    // differ.
    std::string now = time::now_rfc3339();
    m.id = uuid::new_v4();
    m.name = std::move(name);
    m.description = std::move(description);
    m.software_type = std::move(software_type);
    m.created_at = now;
    m.updated_at = now;
    return m;
}

json::OJson ToolMetadata::to_json() const {
    json::OJson o = json::OJson::object();
    o["name"] = name;
    o["description"] = json::value_or_null(description);
    o["software_type"] = software_type;
    o["created_at"] = created_at;
    o["updated_at"] = updated_at;
    return o;
}

std::string ToolMetadata::to_file_text() const { return json::dump(to_json(), 2); }
std::string ToolMetadata::to_answer_text() const { return json::dump(to_json()); }

Result<ToolMetadata> ToolMetadata::from_json(const json::Json& value) {
    CV_LET(f, Fields::open(value, "struct ToolMetadata",
                           {"name", "description", "software_type", "created_at", "updated_at"}));
    ToolMetadata m;
    CV_LET(name, f.text(0));
    CV_LET(description, f.optional_text(1));
    CV_LET(software_type, f.text(2));
    CV_LET(created_at, f.text(3));
    CV_LET(updated_at, f.text(4));
    m.name = std::move(name);
    m.description = std::move(description);
    m.software_type = std::move(software_type);
    m.created_at = std::move(created_at);
    m.updated_at = std::move(updated_at);
    return m;
}

Result<ToolMetadata> ToolMetadata::parse_file(std::string_view text) {
    CV_LET(v, json::parse_strict(text));
    return from_json(v);
}

// ---- GeneratedTool ----

json::OJson GeneratedTool::to_json() const {
    // The keys here are camelCase (softwareType, createdAt), unlike the snake_case of the metadata
    // file, and must match the list in from_json.
    json::OJson o = json::OJson::object();
    o["id"] = id;
    o["name"] = name;
    o["softwareType"] = std::string(to_string(software_type));
    o["code"] = code;
    o["createdAt"] = created_at;
    o["version"] = version;
    // The condition tests whether a value is present, not what it is: false is written as false
    // and only an unset one as null, so the three states stay distinct.
    o["enabled"] = enabled ? json::OJson(*enabled) : json::OJson(nullptr);
    o["description"] = json::value_or_null(description);
    return o;
}

Result<GeneratedTool> GeneratedTool::from_json(const json::Json& value) {
    CV_LET(f, Fields::open(value, "struct GeneratedTool",
                           {"id", "name", "softwareType", "code", "createdAt", "version", "enabled", "description"}));
    GeneratedTool t;
    CV_LET(id, f.text(0));
    CV_LET(name, f.text(1));
    // parse_software_type takes the JSON value itself, so the pointer is tested first. Its error
    // gets the key added by hand because it does not pass through wrong().
    if (!f.raw(2)) return f.missing(2);
    auto type = parse_software_type(*f.raw(2));
    if (!type.ok()) return err(type.error() + " at key `softwareType`");
    CV_LET(code, f.text(3));
    CV_LET(created, f.unsigned_int(4, UINT64_MAX, "u64"));
    CV_LET(version, f.unsigned_int(5, UINT32_MAX, "u32"));
    CV_LET(enabled, f.optional_bool(6));
    CV_LET(description, f.optional_text(7));
    t.id = std::move(id);
    t.name = std::move(name);
    t.software_type = *type;
    t.code = std::move(code);
    t.created_at = created;
    // The cast loses nothing, as unsigned_int has already refused a version above UINT32_MAX.
    t.version = static_cast<uint32_t>(version);
    t.enabled = enabled;
    t.description = std::move(description);
    return t;
}

// ---- Workspace, requests, WorkspaceToolFile ----

Workspace Workspace::from_metadata(const ToolMetadata& m) {
    // Metadata holds neither a version nor an enabled flag, so these keep the defaults of
    // Workspace: 0 and true.
    Workspace w;
    w.id = m.id;
    w.name = m.name;
    w.software_type = m.software_type;
    w.description = m.description;
    w.created_at = m.created_at;
    w.updated_at = m.updated_at;
    return w;
}

json::OJson Workspace::to_json() const {
    json::OJson o = json::OJson::object();
    o["id"] = id;
    o["name"] = name;
    o["software_type"] = software_type;
    o["version"] = version;
    o["description"] = json::value_or_null(description);
    o["is_enabled"] = is_enabled;
    o["created_at"] = created_at;
    o["updated_at"] = updated_at;
    return o;
}

Result<CreateToolRequest> CreateToolRequest::from_json(const json::Json& value) {
    CV_LET(f, Fields::open(value, "struct CreateToolRequest", {"name", "software_type", "description"}));
    CV_LET(name, f.text(0));
    CV_LET(software_type, f.text(1));
    CV_LET(description, f.optional_text(2));
    // The values are matched to the members by position. The first two are both strings, so
    // exchanging them would still compile.
    return CreateToolRequest{std::move(name), std::move(software_type), std::move(description)};
}

// A null name or description arrives as an empty optional, just like one left out, so the request
// cannot tell the two apart.
Result<UpdateToolRequest> UpdateToolRequest::from_json(const json::Json& value) {
    CV_LET(f, Fields::open(value, "struct UpdateToolRequest", {"tool_id", "software_type", "name", "description"}));
    CV_LET(tool_id, f.text(0));
    CV_LET(software_type, f.text(1));
    CV_LET(name, f.optional_text(2));
    CV_LET(description, f.optional_text(3));
    return UpdateToolRequest{std::move(tool_id), std::move(software_type), std::move(name), std::move(description)};
}

json::OJson WorkspaceToolFile::to_json() const {
    json::OJson o = json::OJson::object();
    o["code"] = code;
    o["name"] = name;
    o["description"] = description;
    o["filename"] = filename;
    return o;
}

}  // namespace corvanta::storage
