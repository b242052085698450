// The sheet editor's file-editor provider: sessions over ".xlsx" and
// ".csv" documents. A workbook save is a list of cell patches that the
// desktop applies to the package it holds, keeping every other part of it,
// so the runtime sees only the digest of the patched package; a CSV sheet
// is text and may be created, or saved, empty.
import { fileEditorOperations, requireCommitDigests, requireWrittenCandidate } from './file-editor-journal.mjs';

export function createProvider(contribution, journal) {
  return fileEditorOperations(journal, {
    contribution,
    acceptIntent: requireCommitDigests,
    acceptWritten: requireWrittenCandidate,
  });
}
