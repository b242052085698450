#include "apps/desktop/accounts/session_commands.hpp"

#include "apps/desktop/accounts/native_requests.hpp"

namespace ostrel::desktop::accounts {

core::Status<std::string> sign_out(AccountNative& native) {
  native.changed();
  auto configuration = config();
  auto locked = native.lock();
  std::optional<Binding> binding;
  if (configuration) binding = Binding{configuration->environment, configuration->api_base_text};
  auto tokens = OSTREL_TRY(clear_local(locked.state(), native.keychain(), binding));
  if (!tokens || !configuration) return {};
  auto client = account_client(*configuration);
  if (!client) return {};
  auto answer = post(core::OrderedJson::object(), *client, *configuration, "/v1/auth/logout",
                     tokens->access_token);
  if (!answer) return core::fail(std::string(kSignOutRemoteUnconfirmed));
  return {};
}

}  // namespace ostrel::desktop::accounts
