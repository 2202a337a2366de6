// A small result type: a value, or the error that kept the operation from
// producing one. Each layer names its errors in its own enum class; only the
// program entry turns them into exit statuses.
#pragma once

#include <optional>
#include <utility>
#include <variant>

namespace kestro {

template <class E>
struct Failure {
    E error;
};

// `return fail(LinkError::read);` in a function returning Result<T, LinkError>.
template <class E>
Failure<E> fail(E error) {
    return {std::move(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
   public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    template <class F>
    Result(Failure<F> f) : v_(std::in_place_index<1>, E(std::move(f.error))) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    const E& error() const { return std::get<1>(v_); }

   private:
    std::variant<T, E> v_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
   public:
    Result() = default;
    template <class F>
    Result(Failure<F> f) : error_(E(std::move(f.error))) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const E& error() const { return *error_; }

   private:
    std::optional<E> error_;
};

}  // namespace kestro
