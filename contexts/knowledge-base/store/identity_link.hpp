#pragma once
// The identity registry as the document store holds it. The registry module
// reports errors in its own port type; this link keeps that type out of the
// store's translation units and hands errors over as plain parts. File
// access stays with the store: the link only decodes and encodes.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/result.hpp"

namespace ostrel::kb {

struct LinkError {
  std::string code;
  std::string message;
  std::optional<std::string> path;
};
template <class T>
using LinkResult = core::Result<T, LinkError>;
using LinkStatus = core::Status<LinkError>;

// Whether a tracked path still opens (false when gone).
using PresenceProbe = std::function<LinkResult<bool>(std::string_view rel_path)>;

class IdentityLink {
 public:
  static LinkResult<IdentityLink> empty();
  static LinkResult<IdentityLink> from_bytes(std::string_view bytes);
  IdentityLink(const IdentityLink& other);
  IdentityLink& operator=(const IdentityLink& other);
  IdentityLink(IdentityLink&&) noexcept;
  IdentityLink& operator=(IdentityLink&&) noexcept;
  ~IdentityLink();

  std::string vault_instance_id() const;
  bool dirty() const;
  void mark_dirty();
  void mark_flushed();
  LinkResult<std::string> pretty_bytes() const;

  LinkResult<std::string> require_rel(std::string_view stable_id) const;
  LinkResult<std::string> assign(std::string_view path, std::optional<std::string_view> object_type);
  LinkResult<std::string> assign_fresh(std::string_view path,
                                       std::optional<std::string_view> object_type);
  LinkResult<std::string> assign_initial(std::string_view path,
                                         std::optional<std::string_view> object_type,
                                         std::string_view proposed);
  LinkStatus validate_initial_identity(std::string_view proposed) const;
  LinkStatus assert_known_object_type(std::string_view object_type) const;
  LinkResult<std::string> assign_observed(const PresenceProbe& probe, std::string_view path,
                                          std::optional<std::string_view> fingerprint);
  void update_fingerprint(std::string_view path, std::string_view fingerprint);
  bool is_attachment_dir(std::string_view dir);

 private:
  struct Impl;
  explicit IdentityLink(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ostrel::kb
