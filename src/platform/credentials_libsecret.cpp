#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "logger.h"
#include "platform/credentials.h"

namespace corvanta::platform {

namespace {

// The schema of the application's items, with its flags.
SecretSchema make_schema(SecretSchemaFlags flags) {
    return {"com.corvanta.Credentials",
            flags,
            {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
            0,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr,
            nullptr};
}

const SecretSchema* schema() {
    static const SecretSchema s = make_schema(SECRET_SCHEMA_NONE);
    return &s;
}

// The same attributes without the schema's name: a locked collection of
// gnome-keyring reports its items under the generic schema's name, so a
// search that matched the name would find nothing there.
const SecretSchema* any_schema() {
    static const SecretSchema s = make_schema(SECRET_SCHEMA_DONT_MATCH_NAME);
    return &s;
}

constexpr const char* kNoBus =
    "no keyring is available: there is no session bus. Start Corvanta in your desktop session (or under "
    "dbus-run-session) with gnome-keyring running and unlocked";
constexpr const char* kNoService =
    "no keyring is available: install gnome-keyring (or another Secret Service keyring), start it and unlock it";
constexpr const char* kNoCollection =
    "no keyring is available: create a default keyring (for example \"Login\" in Passwords and Keys) and unlock it";
constexpr const char* kLocked = "the keyring is locked: unlock it (for example in Passwords and Keys) and try again";

// Whether the desktop gave this process a session bus. Without one GLib
// would start a bus of its own, whose keyring daemon then asks for a new
// keyring's password over the window.
bool has_session_bus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address) return *address != '\0';
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return false;
    std::error_code ec;
    return std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

// What the user can do about a failure of the Secret Service. The service's
// own text (D-Bus names and object paths) goes to the log only.
std::string explain(const char* action, GError* error) {
    std::string raw = error && error->message ? error->message : "unknown error";
    std::string text;
    if (!error) {
        text = "the keyring failed";
    } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_NO_SUCH_OBJECT) ||
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_OBJECT) ||
               // What a GDBus service answers for a path it does not serve:
               // the default collection's alias leads nowhere.
               g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD)) {
        text = kNoCollection;
    } else if (g_error_matches(error, SECRET_ERROR, SECRET_ERROR_IS_LOCKED) ||
               g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
        text = kLocked;
    } else if (error->domain == G_DBUS_ERROR &&
               (error->code == G_DBUS_ERROR_SERVICE_UNKNOWN || error->code == G_DBUS_ERROR_NAME_HAS_NO_OWNER ||
                error->code == G_DBUS_ERROR_SPAWN_EXEC_FAILED || error->code == G_DBUS_ERROR_SPAWN_CHILD_EXITED ||
                error->code == G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND || error->code == G_DBUS_ERROR_SPAWN_FAILED ||
                error->code == G_DBUS_ERROR_TIMEOUT || error->code == G_DBUS_ERROR_NO_REPLY)) {
        text = kNoService;
    } else if (error->domain == G_IO_ERROR ||
               (error->domain == G_DBUS_ERROR &&
                (error->code == G_DBUS_ERROR_NO_SERVER || error->code == G_DBUS_ERROR_DISCONNECTED ||
                 error->code == G_DBUS_ERROR_FILE_NOT_FOUND))) {
        text = kNoBus;
    } else {
        g_dbus_error_strip_remote_error(error);
        text = std::string("the keyring failed: ") + (error->message ? error->message : "unknown error");
    }
    logger::warn(logger::kLibTarget, std::string("Secret Service ") + action + " failed (" +
                                         (error ? g_quark_to_string(error->domain) : "no error") + " " +
                                         std::to_string(error ? error->code : 0) + "): " + raw);
    if (error) g_error_free(error);
    return text;
}

}  // namespace

// Finds the item whether its collection is locked or not; a locked one is
// unlocked first through the Secret Service, which asks the user with its
// own prompt and answers once the user did.
Result<std::optional<std::string>> secret_lookup(const std::string& service, const std::string& account) {
    if (!has_session_bus()) return err(kNoBus);
    GError* error = nullptr;
    SecretService* secrets = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
    if (!secrets) return err(explain("connection", error));
    GHashTable* attributes =
        secret_attributes_build(any_schema(), "service", service.c_str(), "account", account.c_str(), nullptr);
    GList* items = secret_service_search_sync(
        secrets, any_schema(), attributes,
        static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | SECRET_SEARCH_LOAD_SECRETS), nullptr,
        &error);
    g_hash_table_unref(attributes);
    g_object_unref(secrets);
    if (error) {
        g_list_free_full(items, g_object_unref);
        return err(explain("lookup", error));
    }
    std::optional<std::string> found;
    bool locked = false;
    for (GList* i = items; i && !found; i = i->next) {
        auto* item = SECRET_ITEM(i->data);
        if (secret_item_get_locked(item)) {
            locked = true;
            continue;
        }
        SecretValue* value = secret_item_get_secret(item);
        if (!value) continue;
        gsize length = 0;
        const gchar* text = secret_value_get(value, &length);
        if (text) found = std::string(text, length);
        secret_value_unref(value);
    }
    g_list_free_full(items, g_object_unref);
    if (found) return found;
    // Found, but the user did not unlock it: say so instead of reading as no
    // entry, which would sign the user out without a word.
    if (locked) {
        logger::warn(logger::kLibTarget, "The keyring item stays locked: the unlock was refused or dismissed");
        return err(kLocked);
    }
    return std::optional<std::string>();
}

Status secret_store(const std::string& service, const std::string& account, const std::string& secret) {
    if (!has_session_bus()) return err(kNoBus);
    GError* error = nullptr;
    std::string label = service + " " + account;
    gboolean ok =
        secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
                                   "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!ok || error) return err(explain("store", error));
    return {};
}

Status secret_clear(const std::string& service, const std::string& account) {
    if (!has_session_bus()) return err(kNoBus);
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return err(explain("clear", error));
    return {};
}

}  // namespace corvanta::platform
