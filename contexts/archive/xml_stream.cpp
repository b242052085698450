/*
 * Drives an expat push parser: the caller supplies bytes through feed and receives events through
 * an XmlHandler. The C callbacks recover their State from expat's user data pointer and pass names
 * on already split. A callback that refuses sets a flag and stops the parser, and feed then
 * returns false for that call and later ones.
 */
#include "contexts/archive/xml_stream.hpp"

#include <expat.h>

#include <cstring>
#include <limits>

namespace ostrel::archive {
namespace {

// Namespace URI and local name arrive joined by this byte, which XML names
// and URIs cannot hold.
constexpr char kSeparator = '\x01';

// The views point into expat's string, so they hold only during the callback. "urn:a", the
// separator and "row" give ns "urn:a" and local "row"; a name in no namespace has no separator and
// gets an empty ns.
XmlName split(const char* name) {
  std::string_view whole(name);
  const std::size_t cut = whole.find(kSeparator);
  if (cut == std::string_view::npos) return {{}, whole};
  return {whole.substr(0, cut), whole.substr(cut + 1)};
}

}  // namespace

const char* XmlAttributes::find(std::string_view ns, std::string_view local) const {
  for (const char** p = pairs_; *p != nullptr; p += 2) {
    const XmlName name = split(p[0]);
    if (name.ns == ns && name.local == local) return p[1];
  }
  return nullptr;
}

struct XmlStream::State {
  XML_Parser parser = nullptr;
  XmlHandler* handler = nullptr;
  bool refused = false;
  std::size_t depth = 0;

  static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<State*>(data);
    if (++self->depth > kXmlDepthLimit) return self->stop();
    if (!self->handler->start(split(name), XmlAttributes(attributes))) self->stop();
  }
  static void on_end(void* data, const XML_Char* name) {
    auto* self = static_cast<State*>(data);
    --self->depth;
    if (!self->handler->end(split(name))) self->stop();
  }
  // expat may split one run of text over several calls, so a handler must join the pieces.
  static void on_text(void* data, const XML_Char* text, int length) {
    auto* self = static_cast<State*>(data);
    if (!self->handler->text(std::string_view(text, static_cast<std::size_t>(length))))
      self->stop();
  }
  static void on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<State*>(data)->stop();
  }
  void stop() {
    refused = true;
    XML_StopParser(parser, XML_FALSE);
  }
};

XmlStream::XmlStream(XmlHandler& handler) : state_(std::make_unique<State>()) {
  state_->handler = &handler;
  state_->parser = XML_ParserCreateNS("UTF-8", kSeparator);
  if (state_->parser == nullptr) return;
  // expat keeps this raw pointer; State lives on the heap, so its address stays fixed until the
  // destructor has freed the parser.
  XML_SetUserData(state_->parser, state_.get());
  XML_SetElementHandler(state_->parser, State::on_start, State::on_end);
  XML_SetCharacterDataHandler(state_->parser, State::on_text);
  XML_SetStartDoctypeDeclHandler(state_->parser, State::on_doctype);
  XML_SetParamEntityParsing(state_->parser, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlStream::~XmlStream() {
  if (state_->parser != nullptr) XML_ParserFree(state_->parser);
}

bool XmlStream::feed(std::span<const std::uint8_t> chunk, bool last) {
  if (state_->parser == nullptr || state_->refused) return false;
  // expat takes int lengths; callers feed 64 KiB at a time.
  while (chunk.size() > static_cast<std::size_t>(std::numeric_limits<int>::max() / 2)) {
    constexpr std::size_t kPiece = 1 << 20;
    // Pieces go in with last false; only the remainder after the loop carries the caller's flag.
    if (!feed(chunk.first(kPiece), false)) return false;
    chunk = chunk.subspan(kPiece);
  }
  const auto status = XML_Parse(state_->parser, reinterpret_cast<const char*>(chunk.data()),
                                static_cast<int>(chunk.size()), last ? XML_TRUE : XML_FALSE);
  return status == XML_STATUS_OK && !state_->refused;
}

}  // namespace ostrel::archive
