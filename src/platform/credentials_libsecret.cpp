#include <libsecret/secret.h>

#include "platform/credentials.h"

namespace corvanta::platform {

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = {
        "com.corvanta.Credentials",
        SECRET_SCHEMA_NONE,
        {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
        0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
    return &s;
}

std::string take_error(GError* error, const char* fallback) {
    std::string text = error && error->message ? error->message : fallback;
    if (error) g_error_free(error);
    return text;
}

}  // namespace

Result<std::optional<std::string>> secret_lookup(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                                               account.c_str(), nullptr);
    if (error) return err(take_error(error, "credential store unavailable"));
    if (!value) return std::optional<std::string>();
    std::string out = value;
    secret_password_free(value);
    return std::optional<std::string>(std::move(out));
}

Status secret_store(const std::string& service, const std::string& account, const std::string& secret) {
    GError* error = nullptr;
    std::string label = service + " " + account;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr,
                                             &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (!ok || error) return err(take_error(error, "credential store refused the secret"));
    return {};
}

Status secret_clear(const std::string& service, const std::string& account) {
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(),
                               nullptr);
    if (error) return err(take_error(error, "credential store unavailable"));
    return {};
}

}  // namespace corvanta::platform
