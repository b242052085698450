#pragma once
// A content security policy as an ordered list of directives, so sources can
// be added to one directive and the text written back with every other
// directive unchanged and in its place.
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::desktop {

struct CspDirective {
  std::string name;
  std::vector<std::string> sources;
};

class ContentSecurityPolicy {
 public:
  // Directives are separated by ";", sources by white space; empty directives
  // are dropped.
  static ContentSecurityPolicy parse(std::string_view text);

  // Adds "'nonce-N'" per nonce, then the hashes, to `directive`; when there
  // is at least one of either, 'self' comes first if the directive lacks it.
  // A missing directive is appended at the end.
  void add_nonces_and_hashes(std::string_view directive, const std::vector<std::string>& nonces,
                             const std::vector<std::string_view>& hashes);

  // "name src src; name src" — directives joined by "; ".
  std::string to_string() const;

  const std::vector<CspDirective>& directives() const { return directives_; }

 private:
  std::vector<CspDirective> directives_;
};

}  // namespace ostrel::desktop
