// Expected<T, E>: std::expected that must be used. The engine's Result/Status and the JSON
// layer's JsonResult/JsonStatus are spelled with it, so a call whose result is dropped does not
// compile under -Werror (discard on purpose with a `(void)` cast and a comment saying why).
// LF_TRY and LF_ASSIGN_OR_RETURN propagate the error of any such result, whatever its type.
#pragma once

#include <expected>
#include <utility>

namespace lanternfolio {

template <typename T, typename E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using Base = std::expected<T, E>;
  using Base::Base;
  using Base::operator=;
  Expected() = default;
  Expected(const Base& other) : Base(other) {}
  Expected(Base&& other) : Base(std::move(other)) {}

  // Without this, comparing two Expected values picks std::expected's value comparison
  // (Expected is not a std::expected specialization) and recurses.
  friend bool operator==(const Expected& a, const Expected& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
};

}  // namespace lanternfolio

// Returns the error of `expr` (an Expected or std::expected) from the enclosing function, whose
// own result must accept std::unexpected of that error type.
#define LF_TRY(expr)                                                \
  do {                                                              \
    auto&& lf_try_result_ = (expr);                                 \
    if (!lf_try_result_) return std::unexpected(std::move(lf_try_result_).error()); \
  } while (false)

#define LF_CONCAT_INNER_(a, b) a##b
#define LF_CONCAT_(a, b) LF_CONCAT_INNER_(a, b)
// `LF_ASSIGN_OR_RETURN(auto x, expr);` declares x from the value of `expr`, or returns its error
// as LF_TRY does.
#define LF_ASSIGN_OR_RETURN(decl, expr) LF_ASSIGN_OR_RETURN_IMPL_(LF_CONCAT_(lf_result_, __LINE__), decl, expr)
#define LF_ASSIGN_OR_RETURN_IMPL_(tmp, decl, expr)               \
  auto tmp = (expr);                                             \
  if (!tmp) return std::unexpected(std::move(tmp).error());      \
  decl = std::move(*tmp)
