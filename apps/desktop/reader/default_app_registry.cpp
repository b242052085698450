/*
 * Answers questions about default applications through GIO and translates the reader's type
 * identifiers into MIME types. Two classes of the same name stand behind one factory, and
 * OSTREL_HAVE_GTK_BACKEND picks one at compile time: the first asks GIO, the second has no answers
 * and refuses changes, so callers need no condition of their own. Neither keeps state; each GIO
 * query is made afresh. The translation is a separate step: a caller maps its identifier first and
 * hands the resulting MIME type to the registry.
 */
#include "apps/desktop/reader/default_app_registry.hpp"

#include <utility>

#if OSTREL_HAVE_GTK_BACKEND
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#endif

namespace ostrel::desktop {
namespace {

// The catalogue's type identifiers and the shared MIME database's names.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {"com.adobe.pdf", "application/pdf"},
    {"net.daringfireball.markdown", "text/markdown"},
    {"org.openxmlformats.wordprocessingml.document",
     "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"public.png", "image/png"},
    {"public.jpeg", "image/jpeg"},
    {"org.webmproject.webp", "image/webp"},
    {"com.compuserve.gif", "image/gif"},
    {"public.svg-image", "image/svg+xml"},
    {"com.microsoft.bmp", "image/bmp"},
    {"com.microsoft.ico", "image/vnd.microsoft.icon"},
    {"public.tiff", "image/tiff"},
    {"org.openxmlformats.spreadsheetml.sheet",
     "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"org.openxmlformats.spreadsheetml.sheet.macroenabled",
     "application/vnd.ms-excel.sheet.macroEnabled.12"},
    {"public.comma-separated-values-text", "text/csv"},
    {"public.tab-separated-values-text", "text/tab-separated-values"},
    {"org.openxmlformats.presentationml.presentation",
     "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"public.html", "text/html"},
    {"public.plain-text", "text/plain"},
    {"com.apple.log", "text/x-log"},
    {"public.c-source", "text/x-csrc"},
    {"public.c-plus-plus-source", "text/x-c++src"},
    {"public.css", "text/css"},
    {"public.c-header", "text/x-chdr"},
    {"public.c-plus-plus-header", "text/x-c++hdr"},
    {"com.sun.java-source", "text/x-java"},
    {"com.netscape.javascript-source", "application/javascript"},
    {"public.json", "application/json"},
    {"public.php-script", "application/x-php"},
    {"public.python-script", "text/x-python"},
    {"public.ruby-script", "application/x-ruby"},
    {"public.shell-script", "application/x-shellscript"},
    {"public.swift-source", "text/x-swift"},
    {"public.xml", "application/xml"},
    {"public.yaml", "application/x-yaml"},
};

#if OSTREL_HAVE_GTK_BACKEND

// Takes ownership of `error` and frees it, so the message is copied out first. A null error, or
// one without a message, gives the fallback text.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "the system refused";
  if (error) g_error_free(error);
  return text;
}

// What GIO returns with ownership is released in the method that asked for it, and strings are
// copied into std::string before that.
class GioRegistry final : public DefaultAppRegistry {
 public:
  std::optional<std::string> certain_type_of_name(std::string_view file_name) override {
    const std::string name(file_name);
    gboolean uncertain = TRUE;
    // No file data is passed, so the guess rests on the name alone and the file need not exist:
    // "file.md" is enough.
    char* type = g_content_type_guess(name.c_str(), nullptr, 0, &uncertain);
    std::optional<std::string> out;
    // A guess GIO is unsure of counts as no answer, and so does its unknown type, which is what it
    // falls back on for unrecognized names.
    if (type && !uncertain && !g_content_type_is_unknown(type)) out = type;
    g_free(type);
    return out;
  }

  // Compares the exact text with each registered type, so another spelling of the same type is not
  // found.
  bool knows_type(std::string_view content_type) override {
    GList* types = g_content_types_get_registered();
    bool found = false;
    for (GList* it = types; it; it = it->next)
      if (content_type == static_cast<const char*>(it->data)) found = true;
    // Frees the strings along with the list; the comparison above has to be finished by then.
    g_list_free_full(types, g_free);
    return found;
  }

  // The entry is loaded only to learn whether it is installed. The answer is the constant id, in
  // the form `default_application` returns, so the two can be compared.
  std::optional<std::string> own_application() override {
    GDesktopAppInfo* info = g_desktop_app_info_new(std::string(kOwnDesktopEntry).c_str());
    if (!info) return std::nullopt;
    g_object_unref(info);
    return std::string(kOwnDesktopEntry);
  }

  std::optional<std::string> default_application(std::string_view content_type) override {
    // FALSE means the application need not support URIs; one that takes only local paths counts
    // too.
    GAppInfo* info = g_app_info_get_default_for_type(std::string(content_type).c_str(), FALSE);
    if (!info) return std::nullopt;
    std::optional<std::string> id;
    // The id belongs to `info` and is copied before the unref. An application without an id is
    // reported like no application.
    if (const char* text = g_app_info_get_id(info)) id = text;
    g_object_unref(info);
    return id;
  }

  core::Status<> make_own_default(std::string_view content_type) override {
    // A missing entry ends the call before anything is changed.
    GDesktopAppInfo* info = g_desktop_app_info_new(std::string(kOwnDesktopEntry).c_str());
    if (!info) return core::fail(std::string("the program's desktop entry is not installed"));
    GError* error = nullptr;
    const gboolean done = g_app_info_set_as_default_for_type(
        G_APP_INFO(info), std::string(content_type).c_str(), &error);
    g_object_unref(info);
    // GIO sets `error` only on failure, and `take_error` frees it there; after a success it is
    // still null and there is nothing to release.
    if (!done) return core::fail(take_error(error));
    return {};
  }
};

#else

// With these answers `DefaultHandler` resolves no type, so its `set` does not get as far as
// `make_own_default`.
class GioRegistry final : public DefaultAppRegistry {
 public:
  std::optional<std::string> certain_type_of_name(std::string_view) override {
    return std::nullopt;
  }
  bool knows_type(std::string_view) override { return false; }
  std::optional<std::string> own_application() override { return std::nullopt; }
  std::optional<std::string> default_application(std::string_view) override { return std::nullopt; }
  core::Status<> make_own_default(std::string_view) override {
    return core::fail(std::string("no default-application registry in this build"));
  }
};

#endif

}  // namespace

std::shared_ptr<DefaultAppRegistry> make_system_default_app_registry() {
  return std::make_shared<GioRegistry>();
}

// An exact match over the table: "public.png" gives "image/png", while "public.data" is not listed
// and gives none. The view points at a string literal, so it stays valid for the life of the
// program.
std::optional<std::string_view> mime_type_of_identifier(std::string_view identifier) {
  for (const auto& [uti, mime] : kMimeTypes)
    if (uti == identifier) return mime;
  return std::nullopt;
}

}  // namespace ostrel::desktop
