// Result<T, E>: the value of an operation that can fail, carrying either its
// value or the error value of its layer. Kept deliberately small; exceptions
// never cross the real-time path or a thread boundary, so fallible calls
// return one of these instead.
#pragma once

#include <cassert>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace mirel::policy {

template <class E>
struct Unexpected {
  E error;
};

// Err(e) builds the failing side of any Result whose error type accepts e.
template <class E>
Unexpected<std::decay_t<E>> Err(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error) {}
  template <class... A>
  explicit Result(std::in_place_t, A&&... a) : v_(std::in_place_index<0>, std::forward<A>(a)...) {}

  bool ok() const noexcept { return v_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

  template <class U>
  T value_or(U&& fallback) const& {
    return ok() ? std::get<0>(v_) : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing. The error is held in an optional
// so that error types without a default constructor work too.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Unexpected<G>&& u) : err_(std::in_place, std::move(u.error)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Unexpected<G>& u) : err_(std::in_place, u.error) {}

  bool ok() const noexcept { return !err_.has_value(); }
  explicit operator bool() const noexcept { return ok(); }
  E& error() & { assert(err_); return *err_; }
  const E& error() const& { assert(err_); return *err_; }
  E&& error() && { assert(err_); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

// Ok() for Result<void, E>.
struct OkTag {};
inline constexpr OkTag Ok() { return {}; }

}  // namespace mirel::policy

namespace mirel {
using policy::Err;
using policy::Result;
}  // namespace mirel
