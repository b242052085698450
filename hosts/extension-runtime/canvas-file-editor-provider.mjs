// The canvas editor's file-editor provider: sessions over ".canvas"
// documents and the commits of their saves and creations. The desktop
// checks a candidate's JSON before it asks for a permit; what the runtime
// sees is its digest, and no canvas is empty bytes (the smallest one is
// "{}" with its two arrays), so a permit for the empty candidate is never
// issued.
import { EMPTY_HASH, fileEditorOperations, requireCommitDigests, requireWrittenCandidate } from './file-editor-journal.mjs';
import { CodedError } from './user-resource-provider.mjs';

export function createProvider(contribution, journal) {
  return fileEditorOperations(journal, {
    contribution,
    acceptIntent(intent) {
      requireCommitDigests(intent);
      if (intent.candidateDigest === EMPTY_HASH) throw new CodedError('canvas_candidate_empty');
    },
    acceptWritten: requireWrittenCandidate,
  });
}
