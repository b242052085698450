/*
 * Signs out locally first and then logs out at the service with the token just cleared, so a
 * failed request still leaves the local session gone.
 */
#include "apps/desktop/accounts/session_commands.hpp"

#include "apps/desktop/accounts/native_requests.hpp"

namespace ostrel::desktop::accounts {

void sign_out(AccountNative& native, std::function<void(core::Status<std::string>)> done) {
  // Moves the generation before queueing for the lock, so an operation still holding it fails its
  // next generation check.
  native.changed();
  auto configuration = config();
  under_session_lock<void>(
      native,
      [&native,
       configuration = std::move(configuration)](State& state) -> core::Status<std::string> {
        std::optional<Binding> binding;
        if (configuration)
          binding = Binding{configuration->environment, configuration->api_base_text};
        auto tokens = OSTREL_TRY(clear_local(state, native.keychain(), binding));
        // Without a configuration there is no binding and no service address to call, so the local
        // clearing is the whole sign-out.
        if (!tokens || !configuration) return {};
        auto client = account_client(*configuration);
        if (!client) return {};
        auto answer = post(core::OrderedJson::object(), *client, *configuration, "/v1/auth/logout",
                           tokens->access_token);
        if (!answer) return core::fail(std::string(kSignOutRemoteUnconfirmed));
        return {};
      },
      std::move(done));
}

}  // namespace ostrel::desktop::accounts
