#pragma once
// How an interrupted file-editor commit ended, told by the vault itself when
// its intent record stands without an outcome record (the program or the
// machine stopped between the two, or the outcome record could not be
// written). The intent names the candidate's digest and the hash the write
// expected, so the document's current bytes decide:
//
//   save      the document holds the candidate: written; anything else
//             (still the old bytes, other bytes, gone): rejected, nothing
//             of this operation is in the document
//   creation  a document carries the operation id: written (it was
//             created); so is the file at the intent's path that holds
//             the candidate and whose identity was never persisted (the
//             stop came between the file and its identity): it takes the
//             operation id; nothing there: rejected
//
// The answer is the outcome record to write ({result, settlement}) before
// the operation is settled with the runtime, so the vault and the runtime's
// journal agree and a repeated request is answered from the records.
#include <string>
#include <string_view>

#include "contexts/knowledge-base/error/store_error.hpp"
#include "contexts/knowledge-base/vault_fs/path_guard.hpp"
#include "platform/core/json.hpp"

namespace ostrel::kb {
class DocumentStore;
}  // namespace ostrel::kb

namespace ostrel::kb::managed_effects {

inline constexpr std::string_view kInterruptedSave =
    "the save was interrupted before the document changed; save it again";
inline constexpr std::string_view kInterruptedCreation =
    "the creation was interrupted before the document existed; create it again";

struct VaultSettlement {
  core::Json result;
  core::Json settlement;
};

// `intent` is the intent record's "intent"; `journal_key` its key. Fails
// only when the document cannot be examined now (a pending move, a read
// error): the operation then waits for a later pass.
StoreResult<VaultSettlement> settle_save_from_vault(DocumentStore& store,
                                                    std::string_view stable_id,
                                                    const core::Json& intent,
                                                    std::string_view journal_key);
// `intent_record` is the whole creation intent record (its owner names the
// path, its intent the candidate digest).
StoreResult<VaultSettlement> settle_creation_from_vault(DocumentStore& store,
                                                        std::string_view operation_id,
                                                        const core::Json& intent_record,
                                                        std::string_view journal_key);

}  // namespace ostrel::kb::managed_effects
