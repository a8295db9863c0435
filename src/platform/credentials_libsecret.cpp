#include <libsecret/secret.h>

#include <cstdlib>
#include <filesystem>

#include "logger.h"
#include "platform/credentials.h"

namespace corvanta::platform {

namespace {

constexpr std::string_view kTarget = "corvanta_lib";

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.corvanta.Credentials",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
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
    } else if (error->domain == G_IO_ERROR || (error->domain == G_DBUS_ERROR &&
                                              (error->code == G_DBUS_ERROR_NO_SERVER ||
                                               error->code == G_DBUS_ERROR_DISCONNECTED ||
                                               error->code == G_DBUS_ERROR_FILE_NOT_FOUND))) {
        text = kNoBus;
    } else {
        g_dbus_error_strip_remote_error(error);
        text = std::string("the keyring failed: ") + (error->message ? error->message : "unknown error");
    }
    logger::warn(kTarget, std::string("Secret Service ") + action + " failed (" +
                              (error ? g_quark_to_string(error->domain) : "no error") + " " +
                              std::to_string(error ? error->code : 0) + "): " + raw);
    if (error) g_error_free(error);
    return text;
}

}  // namespace

Result<std::optional<std::string>> secret_lookup(const std::string& service, const std::string& account) {
    if (!has_session_bus()) return err(kNoBus);
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    if (error) return err(explain("lookup", error));
    if (!value) return std::optional<std::string>();
    std::string out = value;
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
}

Status secret_store(const std::string& service, const std::string& account, const std::string& secret) {
    if (!has_session_bus()) return err(kNoBus);
    GError* error = nullptr;
    std::string label = service + " " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                             &error, "service", service.c_str(), "account", account.c_str(), nullptr);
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
