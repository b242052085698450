#pragma once
// Unicode character classes beyond white space (text.hpp).
namespace ostrel::core {

// Unicode Alphabetic, or a number (general categories Nd, Nl, No).
bool is_alphanumeric(char32_t scalar);
// A number: general category Nd, Nl or No.
bool is_numeric(char32_t scalar);

}  // namespace ostrel::core
