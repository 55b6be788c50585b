// Kinds of the core's closed sets (commands, events, worker results): every
// record names itself, so notices and logs take a kind's name from its type.
#pragma once

#include <concepts>
#include <string_view>
#include <type_traits>
#include <variant>

// Inside a record of a closed set: its name, spelled as the type is.
#define LW_KIND(T) static constexpr std::string_view kName = #T

namespace core {

template <class T>
concept NamedKind = requires {
  { T::kName } -> std::convertible_to<std::string_view>;
};

// A variant all of whose alternatives name themselves.
template <class V>
inline constexpr bool kAllNamed = false;
template <class... Ts>
inline constexpr bool kAllNamed<std::variant<Ts...>> = (NamedKind<Ts> && ...);

// The name of the kind a value of a closed set holds ("CmdSetDomain").
template <class V>
requires kAllNamed<V>
constexpr std::string_view KindName(const V& v) {
  return std::visit([](const auto& x) { return std::remove_cvref_t<decltype(x)>::kName; }, v);
}

}  // namespace core
