/*
 * Builds the help documents into the library and hands them out as a starter set. One macro list
 * of numbers and paths is expanded three times, into assembly, symbol declarations and table rows,
 * so the three cannot drift apart.
 */
#include "contexts/knowledge-base/registry/starter/starter.hpp"

#include "contexts/knowledge-base/registry/starter/help_center_documents.hpp"

// Each document's bytes are assembled into read-only data straight from its
// file (the assembler finds it through the repository include path), framed
// by a begin and an end symbol.
#define OSTREL_HELP_CENTER_INCBIN(n, path) \
  ".globl ostrel_kb_help_" #n "_begin\n.hidden ostrel_kb_help_" #n \
  "_begin\n" \
  "ostrel_kb_help_" #n \
  "_begin:\n" \
  ".incbin \"contexts/knowledge-base/registry/starter/content/" path \
  "\"\n" \
  ".globl ostrel_kb_help_" #n "_end\n.hidden ostrel_kb_help_" #n \
  "_end\n" \
  "ostrel_kb_help_" #n "_end:\n"

// popsection returns the assembler to the section it was in, so the code that follows is not
// placed in read-only data.
__asm__(".pushsection .rodata.ostrel_kb_help,\"a\",@progbits\n" OSTREL_HELP_CENTER_DOCUMENTS(
    OSTREL_HELP_CENTER_INCBIN) ".popsection\n");

#define OSTREL_HELP_CENTER_SYMBOLS(n, path) \
  extern const char ostrel_kb_help_##n##_begin[]; \
  extern const char ostrel_kb_help_##n##_end[];
extern "C" {
// C linkage keeps the names unmangled, as the labels above spell them.
OSTREL_HELP_CENTER_DOCUMENTS(OSTREL_HELP_CENTER_SYMBOLS)
}

namespace ostrel::kb::registry::starter {

const std::vector<EmbeddedDocument>& help_center_documents() {
// The size is the distance between the two symbols; no NUL ends the data.
#define OSTREL_HELP_CENTER_ROW(n, path) \
  EmbeddedDocument{path, std::string_view(ostrel_kb_help_##n##_begin, \
                                          static_cast<std::size_t>(ostrel_kb_help_##n##_end - \
                                                                   ostrel_kb_help_##n##_begin))},
  // Built on the first call; the views stay valid as long as the library is loaded.
  static const std::vector<EmbeddedDocument> documents = {
      OSTREL_HELP_CENTER_DOCUMENTS(OSTREL_HELP_CENTER_ROW)};
#undef OSTREL_HELP_CENTER_ROW
  return documents;
}

std::string_view help_center_content_digest() { return kHelpCenterContentDigest; }

// Copies each document into strings the spec owns.
StarterSpec help_center_spec() {
  StarterSpec spec{std::string(kHelpCenterKey),
                   std::string(kHelpCenterDirectory),
                   std::string(kHelpCenterLanding),
                   {}};
  for (const auto& doc : help_center_documents())
    spec.files.push_back({std::string(doc.path), std::string(doc.bytes)});
  return spec;
}

}  // namespace ostrel::kb::registry::starter
