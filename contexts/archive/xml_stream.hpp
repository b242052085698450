#pragma once
// Streaming XML over expat for package parts that may be tens of MiB
// (worksheets, shared strings): the handler sees start tags, end tags and
// character data as they are parsed, and nothing is kept as a tree.
// Element and attribute names arrive split into namespace URI and local
// name. Documents with a DOCTYPE are refused, so no entity expansion or
// external reference can run, and so are elements nested deeper than
// kXmlDepthLimit: the parser keeps every open element, and no part of a
// workbook nests anywhere near that deep.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ostrel::archive {

inline constexpr std::size_t kXmlDepthLimit = 256;

struct XmlName {
  std::string_view ns;
  std::string_view local;
};

class XmlAttributes {
 public:
  explicit XmlAttributes(const char** pairs) : pairs_(pairs) {}
  // The value of the attribute with that namespace and local name.
  const char* find(std::string_view ns, std::string_view local) const;

 private:
  const char** pairs_;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  // Returning false stops the parse (the handler keeps its own reason).
  virtual bool start(XmlName name, const XmlAttributes& attributes) = 0;
  virtual bool end(XmlName name) = 0;
  virtual bool text(std::string_view chunk) = 0;
};

class XmlStream {
 public:
  explicit XmlStream(XmlHandler& handler);
  ~XmlStream();
  XmlStream(const XmlStream&) = delete;
  XmlStream& operator=(const XmlStream&) = delete;

  // False when the XML is malformed, has a DOCTYPE, nests too deep, or the
  // handler stopped.
  bool feed(std::span<const std::uint8_t> chunk, bool last);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace ostrel::archive
