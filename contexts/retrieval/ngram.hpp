#pragma once
// The grams of "ostrel-ngram": every run of 2 and of 3 consecutive
// characters, at every position, spaces and punctuation included.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::retrieval {

// The grams an indexed value gives, each lower-cased character by
// character, duplicates removed (the index keeps document ids only). When a
// character lower-cases to several (U+0130), the runs of the lower-cased
// sequence are added as well, so that every gram a query can need is held.
std::vector<std::string> index_grams(std::string_view value);

// The same grams, in no particular order, as views into `lowered`, which holds the value
// lower-cased character by character (and, after a U+0130, its runs); for the tokenizer, which must
// not allocate per gram.
struct IndexGrams {
  // The value lower-cased, then 16 zero bytes.
  std::string lowered;
  std::vector<std::string_view> grams;
};
void index_grams_into(std::string_view value, IndexGrams& out);

// The grams of a query, lower-cased as a whole first: the distinct runs of
// 2 and of 3 characters, sorted. Empty for fewer than 2 characters.
std::vector<std::string> query_grams(std::string_view query);

}  // namespace ostrel::retrieval
