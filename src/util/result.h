// Result type used across module boundaries: a value or a human-readable error.
// No exception crosses a module boundary; callers branch on ok().
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvanta {

struct Error {
    std::string message;
};

inline Error err(std::string message) { return Error{std::move(message)}; }

template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const std::string& error() const { return std::get<1>(v_).message; }
    Error take_error() const { return std::get<1>(v_); }

    T value_or(T fallback) const { return ok() ? value() : std::move(fallback); }

private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error e) : e_(std::move(e)) {}

    bool ok() const { return !e_.has_value(); }
    explicit operator bool() const { return ok(); }
    const std::string& error() const { return e_->message; }
    Error take_error() const { return *e_; }

private:
    std::optional<Error> e_;
};

using Status = Result<void>;

inline Status ok_status() { return {}; }

}  // namespace corvanta

// The one way errors go up. Each form returns the error of a failed Result
// from the enclosing function (which returns a Result or a Status).

// Propagates the error of expr.
#define CV_TRY(expr)                                        \
    do {                                                    \
        auto&& cv_try_r_ = (expr);                          \
        if (!cv_try_r_.ok()) return cv_try_r_.take_error(); \
    } while (0)

// Propagates the error of expr with context put before its text:
// CV_TRY_CTX(save(), "Failed to save: ") answers "Failed to save: <error>".
#define CV_TRY_CTX(expr, context)                                                   \
    do {                                                                            \
        auto&& cv_try_r_ = (expr);                                                  \
        if (!cv_try_r_.ok()) return ::corvanta::err((context) + cv_try_r_.error()); \
    } while (0)

// Binds var to the value of expr, or propagates its error.
#define CV_LET(var, expr)                                       \
    auto var##_result_ = (expr);                                \
    if (!var##_result_.ok()) return var##_result_.take_error(); \
    auto var = std::move(*var##_result_)

// Binds var to the value of expr, or propagates its error with context put
// before its text.
#define CV_LET_CTX(var, expr, context)                                                  \
    auto var##_result_ = (expr);                                                        \
    if (!var##_result_.ok()) return ::corvanta::err((context) + var##_result_.error()); \
    auto var = std::move(*var##_result_)
