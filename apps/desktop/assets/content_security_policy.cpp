/*
 * Turns a policy text into an ordered list of directives, widens one of them and writes the text
 * back. Directive names are compared exactly, and when a name occurs twice both are kept but only
 * the first is widened. Spacing is normalised on the way through, while order is kept.
 */
#include "apps/desktop/assets/content_security_policy.hpp"

#include <algorithm>

namespace ostrel::desktop {
namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

// Runs of white space yield no empty tokens, so blank text gives an empty list, which parse uses
// to drop empty directives.
std::vector<std::string> split_tokens(std::string_view text) {
  std::vector<std::string> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_space(text[i])) ++i;
    std::size_t start = i;
    while (i < text.size() && !is_space(text[i])) ++i;
    if (i > start) tokens.emplace_back(text.substr(start, i - start));
  }
  return tokens;
}

constexpr std::string_view kSelf = "'self'";

}  // namespace

ContentSecurityPolicy ContentSecurityPolicy::parse(std::string_view text) {
  ContentSecurityPolicy policy;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    auto tokens = split_tokens(text.substr(start, end - start));
    if (!tokens.empty()) {
      CspDirective directive{std::move(tokens.front()), {}};
      directive.sources.assign(std::make_move_iterator(tokens.begin() + 1),
                               std::make_move_iterator(tokens.end()));
      policy.directives_.push_back(std::move(directive));
    }
    // Steps past the ";". For "a b; c" (6 characters) start goes 0, 4, 7, and 7 ends the loop.
    start = end + 1;
  }
  return policy;
}

void ContentSecurityPolicy::add_nonces_and_hashes(std::string_view directive,
                                                  const std::vector<std::string>& nonces,
                                                  const std::vector<std::string_view>& hashes) {
  // Without this return, a missing directive would be created with 'self' alone and would replace
  // the default-src fallback.
  if (nonces.empty() && hashes.empty()) return;
  auto it = std::find_if(directives_.begin(), directives_.end(),
                         [&](const CspDirective& d) { return d.name == directive; });
  if (it == directives_.end()) {
    directives_.push_back(CspDirective{std::string(directive), {}});
    // push_back may reallocate, so the iterator is taken anew.
    it = directives_.end() - 1;
  }
  auto& sources = it->sources;
  if (std::find(sources.begin(), sources.end(), kSelf) == sources.end()) {
    sources.emplace_back(kSelf);
  }
  // Nonces are wrapped here, 7 becoming 'nonce-7'; hashes go in verbatim and must already carry
  // their quotes.
  for (const auto& nonce : nonces) sources.push_back("'nonce-" + nonce + "'");
  for (auto hash : hashes) sources.emplace_back(hash);
}

std::string ContentSecurityPolicy::to_string() const {
  std::string out;
  for (const auto& directive : directives_) {
    if (!out.empty()) out += "; ";
    out += directive.name;
    for (const auto& source : directive.sources) {
      out += ' ';
      out += source;
    }
  }
  return out;
}

}  // namespace ostrel::desktop
