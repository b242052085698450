#pragma once
// The two lower-casings of search. A query is lower-cased as a whole string
// (context rules apply: a capital sigma ending a word becomes the final
// form). Indexed text is lower-cased one character at a time without context
// rules, so a capital sigma always becomes the ordinary small sigma; the
// asymmetry is deliberate and shared by the grams and the re-match.
#include <string>
#include <string_view>

namespace ostrel::retrieval {

std::string lower_whole(std::string_view text);

// The full lower-case mapping of one scalar (one to three scalars).
void append_lower_scalar(std::string& out, char32_t scalar);

// A-Z to a-z, every other byte as it is.
std::string ascii_lower(std::string_view text);

// Each scalar replaced by its own mapping.
std::string lower_each(std::string_view text);

}  // namespace ostrel::retrieval
