// The sixteen digits of hexadecimal numbers, for texts that show bytes.
#pragma once

namespace kestro {

inline constexpr char upper_hex_digits[] = "0123456789ABCDEF";
inline constexpr char lower_hex_digits[] = "0123456789abcdef";

}  // namespace kestro
