#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "promql/ast.hpp"

namespace vantrel::promql {

// One function of the dialect. A call takes from minArguments to maxArguments
// arguments (kUnbounded: no upper limit); the i-th argument must be of
// argumentKinds[i], and arguments past the listed kinds take the last one.
struct Function {
  static constexpr int kUnbounded = -1;

  std::string_view name;
  std::array<ValueKind, 5> argumentKinds{};
  std::uint8_t listedKinds = 0;
  int minArguments = 0;
  int maxArguments = 0;
  ValueKind resultKind = ValueKind::InstantVector;

  ValueKind argumentKind(std::size_t index) const {
    return argumentKinds[index < listedKinds ? index : listedKinds - 1];
  }
};

// The function table, in ascending order of name.
std::span<const Function> functions();

// The function of that exact (case-sensitive) name, or nullptr.
const Function* findFunction(std::string_view name);

}  // namespace vantrel::promql
