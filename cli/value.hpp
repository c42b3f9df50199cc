#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::cli {

// The target of a flag that takes a value: it reads the flag's text itself.
class Value {
 public:
  virtual ~Value() = default;
  // Takes the flag's text; gives the refusal message, or nothing when the
  // text is accepted.
  virtual std::optional<std::string> set(std::string_view text) = 0;
  // The value held now, as text.
  virtual std::string string() const = 0;
};

// Stores the text unchanged.
class StringValue final : public Value {
 public:
  explicit StringValue(std::string& target) : target_(target) {}
  std::optional<std::string> set(std::string_view text) override;
  std::string string() const override { return target_; }

 private:
  std::string& target_;
};

// Reads the text as a floating-point number and stores it truncated toward
// zero (see parseTruncatedInt64).
class Int64Value final : public Value {
 public:
  explicit Int64Value(std::int64_t& target) : target_(target) {}
  std::optional<std::string> set(std::string_view text) override;
  std::string string() const override { return std::to_string(target_); }

 private:
  std::int64_t& target_;
};

// Reads "true" or "false", as a switch is given.
class BoolValue final : public Value {
 public:
  explicit BoolValue(bool& target) : target_(target) {}
  std::optional<std::string> set(std::string_view text) override;
  std::string string() const override { return target_ ? "true" : "false"; }

 private:
  bool& target_;
};

// A program's own setting with Set(text) -> std::expected<void, std::string>
// and String(), such as a log level.
template <class T>
concept Settable = requires(T& target, const T& constTarget, std::string_view text) {
  { target.Set(text) } -> std::same_as<std::expected<void, std::string>>;
  { constTarget.String() } -> std::convertible_to<std::string>;
};

template <Settable T>
class SettableValue final : public Value {
 public:
  explicit SettableValue(T& target) : target_(target) {}
  std::optional<std::string> set(std::string_view text) override {
    auto result = target_.Set(text);
    if (result) return std::nullopt;
    return std::move(result.error());
  }
  std::string string() const override { return target_.String(); }

 private:
  T& target_;
};

}  // namespace vantrel::cli
