/*
 * Forwards the store's identity calls to a registry kept behind a pointer and turns port errors
 * into LinkError. Most results go through the two `carry` overloads, which copy an error's code,
 * message and path. One call also runs the other way: `assign_observed` hands the registry a
 * FunctionProbe, through which it can ask the store whether a path is present, and a probe's error
 * is converted back into the port's type.
 */
#include "contexts/knowledge-base/store/identity_link.hpp"

#include "contexts/knowledge-base/identity/identity.hpp"

namespace ostrel::kb {
namespace {

LinkError link_error(const port::StoreError& e) { return LinkError{e.code, e.message, e.path}; }

// Takes the result by value, so that its payload can be moved into the answer without a copy.
template <class T>
LinkResult<T> carry(port::StoreResult<T> result) {
  if (!result) return core::fail(link_error(result.error()));
  return std::move(*result);
}

LinkStatus carry(const port::StoreStatus& status) {
  if (!status) return core::fail(link_error(status.error()));
  return {};
}

// Holds a reference to the caller's probe, not a copy, so it must not outlive it;
// `assign_observed` makes one on its stack for a single call.
class FunctionProbe final : public identity::PathProbe {
 public:
  explicit FunctionProbe(const PresenceProbe& probe) : probe_(probe) {}
  port::StoreResult<bool> present(std::string_view rel_path) override {
    auto answer = probe_(rel_path);
    // A failed probe stays an error: answering false would tell the registry that the path is
    // gone.
    if (!answer) {
      const auto& e = answer.error();
      return core::fail(port::StoreError{e.code, e.message, e.path});
    }
    return *answer;
  }

 private:
  const PresenceProbe& probe_;
};

}  // namespace

// Complete only in this source file, which is why the moves and the destructor are defaulted below
// and not in the header.
struct IdentityLink::Impl {
  identity::IdentityRegistry registry;
};

IdentityLink::IdentityLink(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Copies the Impl, not the pointer, so each link owns its registry. A moved-from link has a null
// `impl_`: it can only be assigned to or destroyed.
IdentityLink::IdentityLink(const IdentityLink& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
IdentityLink& IdentityLink::operator=(const IdentityLink& other) {
  // The new Impl is built before the old one is released, so an allocation that throws leaves this
  // link as it was.
  if (this != &other) impl_ = std::make_unique<Impl>(*other.impl_);
  return *this;
}
IdentityLink::IdentityLink(IdentityLink&&) noexcept = default;
IdentityLink& IdentityLink::operator=(IdentityLink&&) noexcept = default;
IdentityLink::~IdentityLink() = default;

LinkResult<IdentityLink> IdentityLink::empty() {
  auto registry = carry(identity::IdentityRegistry::empty());
  if (!registry) return core::fail(registry.error());
  return IdentityLink(std::make_unique<Impl>(Impl{std::move(*registry)}));
}

LinkResult<IdentityLink> IdentityLink::from_bytes(std::string_view bytes) {
  auto registry = carry(identity::IdentityRegistry::from_bytes(bytes));
  if (!registry) return core::fail(registry.error());
  return IdentityLink(std::make_unique<Impl>(Impl{std::move(*registry)}));
}

std::string IdentityLink::vault_instance_id() const { return impl_->registry.file().vault_instance_id; }
bool IdentityLink::dirty() const { return impl_->registry.dirty(); }
void IdentityLink::mark_dirty() { impl_->registry.mark_dirty(); }
void IdentityLink::mark_flushed() { impl_->registry.mark_flushed(); }

LinkResult<std::string> IdentityLink::pretty_bytes() const {
  auto bytes = impl_->registry.pretty_bytes();
  // Unlike the other calls, this one replaces the registry's error code with kPersistFailed and
  // drops the path; the message alone is kept.
  if (!bytes) return core::fail(LinkError{std::string(port::code::kPersistFailed), bytes.error().message, {}});
  return std::move(*bytes);
}

LinkResult<std::string> IdentityLink::require_rel(std::string_view stable_id) const {
  auto rel = impl_->registry.require_rel(stable_id);
  if (!rel) return core::fail(link_error(rel.error()));
  return std::string(*rel);
}

LinkResult<std::string> IdentityLink::assign(std::string_view path,
                                             std::optional<std::string_view> object_type) {
  return carry(impl_->registry.assign(path, object_type));
}

LinkResult<std::string> IdentityLink::assign_fresh(std::string_view path,
                                                   std::optional<std::string_view> object_type) {
  return carry(impl_->registry.assign_fresh(path, object_type));
}

LinkResult<std::string> IdentityLink::assign_initial(std::string_view path,
                                                     std::optional<std::string_view> object_type,
                                                     std::string_view proposed) {
  return carry(impl_->registry.assign_initial(path, object_type, proposed));
}

LinkStatus IdentityLink::validate_initial_identity(std::string_view proposed) const {
  return carry(impl_->registry.validate_initial_identity(proposed));
}

LinkStatus IdentityLink::assert_known_object_type(std::string_view object_type) const {
  return carry(identity::assert_known_object_type(object_type));
}

LinkResult<std::string> IdentityLink::assign_observed(const PresenceProbe& probe, std::string_view path,
                                                      std::optional<std::string_view> fingerprint) {
  FunctionProbe adapter(probe);
  return carry(impl_->registry.assign_observed(adapter, path, fingerprint, std::nullopt));
}

void IdentityLink::update_fingerprint(std::string_view path, std::string_view fingerprint) {
  impl_->registry.update_fingerprint(path, fingerprint);
}

bool IdentityLink::is_attachment_dir(std::string_view dir) { return impl_->registry.is_attachment_dir(dir); }

}  // namespace ostrel::kb
