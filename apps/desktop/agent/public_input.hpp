/*
 * Holds a compile-time table of method names and declares two yes-or-no checks over a request: one
 * takes the name alone, the other the name together with its JSON input. The table is inline
 * constexpr, so the source files that include it share one copy and it needs no setup at start.
 */
#pragma once
// What the UI may ask of the agent host: the renderer method allow-list and,
// for each method, the exact shape of its input. Pure; a refusal carries no
// reason (the caller answers "unauthorized").
#include <array>
#include <string_view>

#include "platform/core/json_fwd.hpp"

namespace ostrel::desktop::agent::protocol {

// The count is written out and has to move with the list. With 54 names a size of 53 fails to
// build, but a size of 55 compiles and leaves an empty string_view as the last element, which a
// search for "" would then find.
inline constexpr std::array<std::string_view, 54> kRendererMethods = {
    "getConnectorConfiguration",
    "testConnectorConfiguration",
    "listConnectorProjects",
    "bindConnectorProject",
    "deleteConnectorConfiguration",
    "readMessageContext",
    "readContextProcessing",
    "requestContextCompaction",
    "previewContext",
    "readContext",
    "setContext",
    "removeContext",
    "prepareContext",
    "publishContextSource",
    "createConversation",
    "deleteConversation",
    "rateMessage",
    "listConversations",
    "renameConversation",
    "send",
    "cancel",
    "readHistory",
    "resolveModel",
    "translate",
    "explain",
    "subscribe",
    "subscribeConversations",
    "unsubscribe",
    "listDirectoryGrants",
    "revokeDirectoryGrant",
    "contentCapabilities",
    "answerInquiry",
    "confirmEffect",
    "readPermissionMode",
    "setPermissionMode",
    "getRuntimePreference",
    "setRuntimePreference",
    "prepareRunDraft",
    "patchRunDraft",
    "resolveRunTarget",
    "listModelServiceConfigurations",
    "readModelServiceConfiguration",
    "setModelServiceEnabled",
    "deleteModelServiceConfiguration",
    "testModelServiceConfiguration",
    "discoverModelServiceModels",
    "getSearchServiceConfiguration",
    "setSearchServiceEnabled",
    "deleteSearchServiceConfiguration",
    "testSearchServiceConfiguration",
    "listModelProfiles",
    "readModelProfile",
    "saveModelProfile",
    "setModelProfileLifecycle",
};

bool renderer_method(std::string_view method);
bool validate_public_input(std::string_view method, const core::Json& input);

}  // namespace ostrel::desktop::agent::protocol
