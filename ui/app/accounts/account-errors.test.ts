import { describe, expect, it } from "vitest";
import { errorSentence } from "../errors";
import { ACCOUNT_SENTENCES, accountSentence, accountSentenceForCode } from "./account-errors";

// Every code the account commands name as theirs (configuration and
// requests, the session store, the session commands, the proxy, the flows,
// avatars, saved passwords, token refresh), and the service's verdicts the
// screens meet from the account service.
const DESKTOP_CODES = [
  "account_configuration_invalid", "account_network_unavailable", "invalid_account_operation",
  "account_service_unavailable", "account_response_too_large", "invalid_account_response", "session_expired",
  "reauthentication_required", "invalid_credentials", "account_environment_mismatch", "credential_unavailable",
  "ACCOUNT_SESSION_CONTEXT_CHANGED", "protocol_error", "resource_limit", "native_sign_in_form_required",
  "native_account_center_required", "sign_out_remote_unconfirmed", "session_required", "verification_required",
  "invalid_avatar", "asset_revision_mismatch", "forbidden", "avatar_not_found", "conflict", "account_not_eligible",
  "remembered_password_unavailable",
];
const SERVICE_CODES = [
  "invalid_code", "invalid_password", "invalid_proof", "account_exists", "account_suspended", "version_conflict",
  "user_not_found", "group_not_found", "not_found", "token_expired",
];
const HAN = /[\u3400-\u9fff]/;
// A next step: what to do, or where to go.
const NEXT = /请|可以|无需|已在本机|还没有头像/;

describe("account error sentences", () => {
  it("give every listed code a Chinese sentence with a next step, and the table nothing else", () => {
    for (const code of [...DESKTOP_CODES, ...SERVICE_CODES]) {
      const sentence = accountSentenceForCode(code);
      expect(ACCOUNT_SENTENCES[code], code).toBe(sentence);
      expect(HAN.test(sentence), code).toBe(true);
      expect(NEXT.test(sentence), `${code}: ${sentence}`).toBe(true);
      expect(sentence).not.toContain(code);
    }
    expect(Object.keys(ACCOUNT_SENTENCES).sort()).toEqual([...new Set([...DESKTOP_CODES, ...SERVICE_CODES])].sort());
  });

  it("never show a raw code: status answers and unknown codes get sentences of their own", () => {
    for (const code of ["http_500", "http_503", "http_429", "http_418", "http_302", "some_new_code", ""]) {
      const sentence = accountSentence(new Error(code));
      expect(HAN.test(sentence), code).toBe(true);
      expect(NEXT.test(sentence), code).toBe(true);
      if (code) expect(sentence).not.toContain(code);
    }
    expect(accountSentenceForCode("http_503")).not.toBe(accountSentenceForCode("http_400"));
  });

  it("are the ones other screens show for the account codes no generic sentence claims", () => {
    expect(errorSentence(new Error("invalid_password"))).toBe(ACCOUNT_SENTENCES.invalid_password);
    expect(errorSentence(new Error("version_conflict"))).toBe(ACCOUNT_SENTENCES.version_conflict);
    // "credential_unavailable" elsewhere is a model service's missing key.
    expect(errorSentence(new Error("credential_unavailable"))).not.toBe(ACCOUNT_SENTENCES.credential_unavailable);
  });
});
