// The pure checks of the desktop protocol: value forms, record checkers,
// renderer input, host events and host error objects, table by table.
#include <gtest/gtest.h>

#include "apps/desktop/agent/event_validation.hpp"
#include "apps/desktop/agent/host_error.hpp"
#include "apps/desktop/agent/protocol_values.hpp"
#include "apps/desktop/agent/public_input.hpp"
#include "platform/core/json.hpp"

namespace ostrel::desktop::agent::protocol {
namespace {

// Parses a literal written inline, so the rows below can state their values as JSON text.
Json j(const char* text) { return Json::parse(text); }

// One row of a check table. The value is JSON text, so a string carries its own quotes inside the
// literal: R"("0")" is the string 0, while "1" is the number 1.
struct Case {
  const char* value;
  bool accepted;
};

// Takes a plain function pointer, so it serves the checks that need nothing but the value. EXPECT
// rather than ASSERT lets the remaining rows run after a mismatch, and the row's text names the
// one that failed.
void expect_all(bool (*check)(const Json&), std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(check(j(c.value)), c.accepted) << c.value;
}

// The second argument of object_keys lists the required keys and the third the optional ones; a
// key in neither list refuses the object. A value that is not an object is refused even when no
// key is required.
TEST(ProtocolValues, ExactKeysAndAuthorityKeysAtAnyDepth) {
  EXPECT_FALSE(object_keys(j("[]"), {}));
  EXPECT_FALSE(object_keys(j("\"x\""), {}));
  EXPECT_FALSE(object_keys(j("null"), {}));
  EXPECT_TRUE(object_keys(j("{}"), {}));
  EXPECT_FALSE(object_keys(j(R"({"a":1})"), {}));
  EXPECT_TRUE(object_keys(j(R"({"a":1})"), {"a"}, {"b"}));
  EXPECT_FALSE(object_keys(j(R"({"b":1})"), {"a"}, {"b"}));

  // The sense is reversed here: true means a reserved key was found. The search goes down through
  // arrays and objects alike, and the key counts even when its value is null.
  EXPECT_TRUE(renderer_authority(j(R"({"a":[{"b":{"credentialRef":1}}]})")));
  EXPECT_TRUE(renderer_authority(j(R"([[{"hostGeneration":null}]])")));
  // Matching is on the exact key: a different capital or a longer name does not count, and the
  // word as a string value inside an array is not a key.
  EXPECT_FALSE(renderer_authority(j(R"({"CredentialRef":1,"secretKey":2,"x":["secret"]})")));
}

TEST(ProtocolValues, CommandIdsAndDecimals) {
  // Either letter case passes. The refused rows each break one place of the accepted id: the third
  // group starts with 0 or with 9 instead of 4, the fourth group starts with c instead of 9, the
  // last group is one digit short, and a digit stands where the first hyphen belongs.
  expect_all(command, {{R"("5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01")", true},
                       {R"("5B0C4E1E-8F43-4D3A-9D0E-3C1F2A7B9E01")", true},
                       {R"("5b0c4e1e-8f43-0d3a-9d0e-3c1f2a7b9e01")", false},
                       {R"("5b0c4e1e-8f43-9d3a-9d0e-3c1f2a7b9e01")", false},
                       {R"("5b0c4e1e-8f43-4d3a-cd0e-3c1f2a7b9e01")", false},
                       {R"("5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e0")", false},
                       {R"("5b0c4e1e08f43-4d3a-9d0e-3c1f2a7b9e01")", false}});
  // A decimal travels as a string in its one shortest form: 0 itself passes, but a leading zero, a
  // sign, a space or an empty string does not, nor does the JSON number 1.
  expect_all(decimal, {{R"("0")", true},
                       {R"("10")", true},
                       {R"("00")", false},
                       {R"("01")", false},
                       {R"("-1")", false},
                       {R"("")", false},
                       {R"(" 1")", false},
                       {"1", false}});
}

TEST(ProtocolValues, InputPartsSkillRefsAndCandidates) {
  // The list must hold at least one part, yet a part's text may be empty. Each kind has its own
  // exact set of keys, so an extra x refuses a text part, and the empty sourceVersion is not
  // accepted in a quote.
  expect_all(
      input_parts,
      {{"[]", false},
       {R"([{"kind":"text","text":""}])", true},
       {R"([{"kind":"text","text":"a","x":1}])", false},
       {R"([{"kind":"selectionReference","text":"","sourceRef":"s","sourceVersion":"1"}])", true},
       {R"([{"kind":"messageQuote","text":"","conversationId":"c","messageId":"m",
                               "partId":"p","sourceVersion":""}])",
        false},
       {R"([{"kind":"image"}])", false}});
  // No refs at all is a valid choice; a repeated ref is refused, and so is a list of five distinct
  // ones.
  expect_all(skill_refs, {{"[]", true},
                          {R"(["a","b"])", true},
                          {R"(["a","a"])", false},
                          {R"(["a","b","c","d","e"])", false}});
  Json candidate = j(R"({"ownerRef":"knowledge","rootRef":"r","objectRef":"o","kind":"document",
      "candidateId":"c","handleRef":"h","sourceRevision":"1","title":"t","origin":"explicit",
      "paneRef":null})");
  EXPECT_TRUE(context_candidate(candidate));
  // Works on a copy, so each expectation below differs from the valid candidate in one key and the
  // candidate itself stays valid for the later checks.
  auto with = [&](const char* key, Json value) {
    Json copy = candidate;
    copy[key] = std::move(value);
    return copy;
  };
  EXPECT_FALSE(context_candidate(with("title", "a\nb")));
  // The length bound is inclusive: 512 characters pass and 513 do not.
  EXPECT_FALSE(context_candidate(with("candidateId", std::string(513, 'c'))));
  EXPECT_TRUE(context_candidate(with("candidateId", std::string(512, 'c'))));
  EXPECT_FALSE(context_candidate(with("readMode", "task-source")));  // no fileType
  // The same candidate that was just refused passes once fileType accompanies the task-source read
  // mode.
  Json task = with("readMode", "task-source");
  task["fileType"] = "md";
  EXPECT_TRUE(context_candidate(task));
  EXPECT_FALSE(context_scope(j(R"({"kind":"explicit","candidate":null})")));
  EXPECT_TRUE(context_scope(j(R"({"kind":"none"})")));
  // The scope adds a rule of its own on top of the candidate's: the folder passes as an explicit
  // scope but not as an automatic one, and the document, though a valid candidate, is refused as
  // an explicit scope.
  Json folder = with("kind", "folder");
  EXPECT_TRUE(context_scope(Json{{"kind", "explicit"}, {"candidate", folder}}));
  EXPECT_FALSE(context_scope(Json{{"kind", "automatic"}, {"candidate", folder}}));
  EXPECT_FALSE(context_scope(Json{{"kind", "explicit"}, {"candidate", candidate}}));
}

TEST(ProtocolValues, ContextPublications) {
  Json base = j(R"({"surface":"knowledge","rootRef":"r","objectRef":"o","parentRef":null,
      "kind":"vault","paneRef":"p","title":"t","text":"","complete":true})");
  EXPECT_TRUE(context_publication(base));
  // A vault is published without content, so a single character of text refuses it.
  Json vault_text = base;
  vault_text["text"] = "x";
  EXPECT_FALSE(context_publication(vault_text));
  // Unlike the vault it is copied from, a folder must say where it came from: it fails until
  // origin is set.
  Json folder = base;
  folder["kind"] = "folder";
  EXPECT_FALSE(context_publication(folder));
  folder["origin"] = "explicit";
  EXPECT_TRUE(context_publication(folder));
  Json record = base;
  record["surface"] = "worktable";
  record["kind"] = "record";
  record["text"] = "row";
  EXPECT_TRUE(context_publication(record));
  // These steps build on one another. From the knowledge surface the document passes with a null
  // parentRef; moved to the reader it is refused, until a parent is named.
  Json task = base;
  task["kind"] = "document";
  task["readMode"] = "task-source";
  task["fileType"] = "docx";
  EXPECT_TRUE(context_publication(task));
  task["surface"] = "reader";
  EXPECT_FALSE(context_publication(task));
  task["parentRef"] = "parent";
  EXPECT_TRUE(context_publication(task));

  Json preview = j(R"({"surface":"reader","kind":"document","readMode":"visible-buffer",
      "complete":true,"rootRef":"agent-preview:x","objectRef":"source:","parentRef":"p"})");
  EXPECT_TRUE(agent_preview_publication(preview));
  // The prefix alone is not enough for rootRef: something must follow it, as the x did above. The
  // objectRef passed with nothing after its colon.
  preview["rootRef"] = "agent-preview:";
  EXPECT_FALSE(agent_preview_publication(preview));
}

// One call of a method and its expected verdict. The table below pairs it with a std::string
// holding the input, because many inputs are joined at run time and a const char* would not keep
// such a text alive.
struct InputCase {
  const char* method;
  const char* input;
  bool accepted;
};

// The same id that the command check above accepts, so an input using it is not refused on account
// of its command id.
constexpr const char* kCommand = "5b0c4e1e-8f43-4d3a-9d0e-3c1f2a7b9e01";

// Puts the real command id wherever a row says CMD, which is three characters long. Each search
// starts again from the beginning, so the loop ends only because the id itself does not contain
// CMD.
std::string fill(std::string text) {
  for (auto at = text.find("CMD"); at != std::string::npos; at = text.find("CMD"))
    text.replace(at, 3, kCommand);
  return text;
}

TEST(PublicInput, MethodsAndTheirInputRules) {
  // Has no braces of its own, so that each row can add its fields and close the object;
  // answer_base below works the same way.
  const std::string send_base =
      R"("commandId":"CMD","conversationId":"c","inputParts":[{"kind":"text","text":"hi"}])";
  // The character takes three bytes in UTF-8, so this text is 6,000 bytes long. As an answer it is
  // accepted exactly as it stands and refused with one x added.
  const std::string chinese_2000 = [] {
    std::string s;
    for (int i = 0; i < 2000; ++i) s += "\xe5\xad\x97";
    return s;
  }();
  const std::string answer_base =
      R"("commandId":"CMD","conversationId":"c","runId":"r","requestId":"q","sourceDigest":"d")";
  // For send, scopeRef must be present even when null, and the revision must match what it belongs
  // to: modelProfileId goes with expectedProfileRevision, draftId with expectedDraftRevision.
  // Mixing the two or giving a draft revision without its draft is refused. The language fr is
  // refused for send but accepted for explain. Method names are exact, so Send and a trailing
  // space fail with the very input that send accepts. For readHistory a limit of 100 passes, while
  // 0, 101 and 10.0 do not.
  const std::vector<std::pair<InputCase, std::string>> cases = {
      {{"Send", "", false},
       "{" + send_base + R"(,"scopeRef":null,"modelProfileId":"m","expectedProfileRevision":"1"})"},
      {{"send ", "", false},
       "{" + send_base + R"(,"scopeRef":null,"modelProfileId":"m","expectedProfileRevision":"1"})"},
      {{"ownerSource.publish", "", false}, R"({"publication":{},"activation":"a"})"},
      {{"send", "", true},
       "{" + send_base + R"(,"scopeRef":null,"modelProfileId":"m","expectedProfileRevision":"1"})"},
      {{"send", "", false},
       "{" + send_base + R"(,"modelProfileId":"m","expectedProfileRevision":"1"})"},
      {{"send", "", false},
       "{" + send_base +
           R"(,"scopeRef":null,"draftId":"d","expectedDraftRevision":"1","modelProfileId":"m"})"},
      {{"send", "", false}, "{" + send_base + R"(,"scopeRef":null,"expectedDraftRevision":"1"})"},
      {{"send", "", true},
       "{" + send_base + R"(,"scopeRef":"s","draftId":"d","expectedDraftRevision":"1"})"},
      {{"send", "", false},
       "{" + send_base +
           R"(,"scopeRef":null,"draftId":"d","expectedDraftRevision":"1","language":"fr"})"},
      {{"explain", "", true},
       R"({"commandId":"CMD","parentConversationId":"p","selectionSnapshot":{"kind":"text","text":"x"},"modelProfileId":"m","expectedRevision":"0","language":"fr"})"},
      {{"patchRunDraft", "", false},
       R"({"commandId":"CMD","draftId":"d","expectedRevision":"1","modelProfileId":"m"})"},
      {{"patchRunDraft", "", true},
       R"({"commandId":"CMD","draftId":"d","expectedRevision":"1","targetRuntimeProviderId":null})"},
      {{"prepareRunDraft", "", false},
       R"({"commandId":"CMD","conversationId":"c","modelProfileId":"m","expectedProfileRevision":"1","expectedServiceRevision":"1","selectedSkillRefs":[],"targetRuntimeProviderId":null})"},
      {{"answerInquiry", "", false}, "{" + answer_base + R"(,"action":"cancel","optionId":"o"})"},
      {{"answerInquiry", "", true},
       "{" + answer_base + R"(,"action":"answer","text":")" + chinese_2000 + "\"}"},
      {{"answerInquiry", "", false},
       "{" + answer_base + R"(,"action":"answer","text":")" + chinese_2000 + "x\"}"},
      {{"confirmEffect", "", false},
       R"({"conversationId":"c","effectId":"e","approved":false,"scope":"once"})"},
      {{"confirmEffect", "", true}, R"({"conversationId":"c","effectId":"e","approved":false})"},
      {{"readHistory", "", false}, R"({"conversationId":"c","limit":0})"},
      {{"readHistory", "", false}, R"({"conversationId":"c","limit":101})"},
      {{"readHistory", "", false}, R"({"conversationId":"c","limit":10.0})"},
      {{"readHistory", "", true}, R"({"conversationId":"c","limit":100,"beforeSeq":"7"})"},
      {{"listConnectorProjects", "", true},
       R"({"connectorId":"ostrel.edgeone.connector.pages","revision":"1","page":0})"},
      {{"listConversations", "", false}, R"({"limit":0})"},
      {{"renameConversation", "", true},
       R"({"commandId":"CMD","conversationId":"c","expectedRevision":"1","title":""})"},
      {{"renameConversation", "", false},
       R"({"commandId":"CMD","conversationId":"c","expectedRevision":"1","title":")" +
           std::string(257, 't') + "\"}"},
      {{"deleteConnectorConfiguration", "", true},
       R"({"connectorId":"user.mcp.0123456789abcdef.connector","revision":"1"})"},
      {{"getConnectorConfiguration", "", false},
       R"({"connectorId":"user.mcp.0123456789abcdef.connector"})"},
      {{"saveModelProfile", "", false},
       R"({"kind":"harness","commandId":"CMD","serviceConfigId":"s","expectedServiceRevision":"1","modelId":"m","mode":"production"})"},
      {{"saveModelProfile", "", true},
       R"({"kind":"service","commandId":"CMD","serviceConfigId":"s","expectedServiceRevision":"1","modelId":"m","mode":"fixture","profileId":7})"},
      {{"listModelProfiles", "", true}, "{}"},
      {{"listModelProfiles", "", false}, R"({"x":1})"},
      {{"listModelProfiles", "", false}, "[]"},
      {{"previewContext", "", false},
       R"({"conversationId":"c","candidateId":"k","candidate":{"a":[{"principalId":1}]}})"},
      {{"previewContext", "", true},
       R"({"conversationId":"c","candidateId":"k","candidate":{"a":[1]}})"},
      {{"prepareContext", "", false},
       R"({"conversationId":"c","expectedContextRevision":"1","draftId":"d","expectedDraftRevision":"1","inputParts":[{"kind":"text","text":""}],"sourceMessageId":"m","sourceSelection":[]})"},
      {{"prepareContext", "", false},
       R"({"conversationId":"c","expectedContextRevision":"1","draftId":"d","expectedDraftRevision":"1","inputParts":[{"kind":"text","text":""}],"sourceSelection":[{"candidateId":"a","sourceRevision":"1"},{"candidateId":"a","sourceRevision":"2"}]})"},
      {{"prepareContext", "", true},
       R"({"conversationId":"c","expectedContextRevision":"1","draftId":"d","expectedDraftRevision":"1","inputParts":[{"kind":"text","text":""}],"sourceSelection":[]})"},
  };
  // CMD is filled in before parsing, but a failure prints the row as written, which is easier to
  // find in the table.
  for (const auto& [c, input] : cases) {
    EXPECT_EQ(validate_public_input(c.method, Json::parse(fill(input))), c.accepted)
        << c.method << " " << input;
  }
}

// The ids count up so that they differ: the table above shows prepareContext refusing a candidate
// selected twice, which would hide the bound on the number.
TEST(PublicInput, SelectionsAndAssociationsAreBounded) {
  Json selection = Json::array();
  for (int i = 0; i < 65; ++i)
    selection.push_back({{"candidateId", std::to_string(i)}, {"sourceRevision", "1"}});
  Json input = j(R"({"conversationId":"c","expectedContextRevision":"1","draftId":"d",
      "expectedDraftRevision":"1","inputParts":[{"kind":"text","text":""}]})");
  input["sourceSelection"] = selection;
  EXPECT_FALSE(validate_public_input("prepareContext", input));
  // Dropping one of the 65 entries leaves 64, the largest selection that passes.
  selection.erase(selection.begin());
  input["sourceSelection"] = selection;
  EXPECT_TRUE(validate_public_input("prepareContext", input));

  Json candidate = j(R"({"ownerRef":"knowledge","rootRef":"r","objectRef":"o","kind":"document",
      "candidateId":"c","handleRef":"h","sourceRevision":"1","title":"t","origin":"explicit",
      "paneRef":null})");
  Json set = {{"commandId", kCommand},
              {"conversationId", "c"},
              {"expectedRevision", "1"},
              {"associations", Json::array()},
              {"workingScope", {{"kind", "none"}}}};
  // The 32 associations are copies of one candidate, so repetition is not refused here; the
  // thirty-third is what breaks the bound.
  for (int i = 0; i < 32; ++i) set["associations"].push_back(candidate);
  EXPECT_TRUE(validate_public_input("setContext", set));
  set["associations"].push_back(candidate);
  EXPECT_FALSE(validate_public_input("setContext", set));
}

// A valid live event built afresh on each call, so a test can spoil one field without affecting
// the next.
Json live() {
  return j(R"({"subscriptionId":"s","kind":"live","frame":{"schemaVersion":"runvale/v1","runId":"r",
      "attemptId":"a","messageId":"m","revision":"1","kind":"text.delta","payload":{}}})");
}

// The subscription id appears twice, on the event and inside its snapshot, and the two must agree.
Json snapshot() {
  return j(R"({"subscriptionId":"s","kind":"snapshot","snapshot":{"subscriptionId":"s",
      "conversationId":"c","throughSeq":"0","messages":[],"activeAttempts":[]}})");
}

TEST(HostEvents, KindsAndTheirRecords) {
  EXPECT_TRUE(validate_event(live()));
  Json frame_schema = live();
  frame_schema["frame"]["schemaVersion"] = "runvale/v2";
  EXPECT_FALSE(validate_event(frame_schema));
  Json aux = live();
  aux["frame"]["auxiliary"] = "yes";
  EXPECT_FALSE(validate_event(aux));
  // The reserved-key search covers event payloads too: the key is found inside an object inside an
  // array.
  Json secret = live();
  secret["frame"]["payload"]["deep"] = Json::array({{{"secret", "x"}}});
  EXPECT_FALSE(validate_event(secret));

  Json durable = j(R"({"subscriptionId":"s","kind":"durable","event":{"schemaVersion":"runvale/v1",
      "eventId":"e","conversationId":"c","runId":"r","seq":"3","kind":"k","payload":{},
      "recordedAt":"t"}})");
  EXPECT_TRUE(validate_event(durable));
  Json array_payload = durable;
  array_payload["event"]["payload"] = Json::array();
  EXPECT_FALSE(validate_event(array_payload));
  // Indexing creates runBinding and skillIds within the empty payload; the list is then filled to
  // 129 entries, which is refused.
  Json skills = durable;
  skills["event"]["payload"]["runBinding"]["skillIds"] = Json::array();
  for (int i = 0; i < 129; ++i) skills["event"]["payload"]["runBinding"]["skillIds"].push_back("k");
  EXPECT_FALSE(validate_event(skills));

  EXPECT_TRUE(validate_event(snapshot()));
  Json other = snapshot();
  other["snapshot"]["subscriptionId"] = "t";
  EXPECT_FALSE(validate_event(other));
  // runStates may be absent, as in the plain snapshot, or empty. Once it has entries, both the run
  // id and the state are checked.
  Json states = snapshot();
  states["snapshot"]["runStates"] = Json::object();
  EXPECT_TRUE(validate_event(states));
  states["snapshot"]["runStates"]["r"] = "paused";
  EXPECT_FALSE(validate_event(states));
  // Replaces the whole map, so the paused entry is gone and cannot be the reason for this refusal;
  // the empty run id is.
  states["snapshot"]["runStates"] = {{"", "running"}};
  EXPECT_FALSE(validate_event(states));
  EXPECT_FALSE(validate_event(j(R"({"subscriptionId":"s","kind":"other"})")));
  EXPECT_TRUE(validate_event(j(R"({"subscriptionId":"s","kind":"conversationMetadataChanged",
      "conversationId":"c","revision":"2","directoryRevision":"0"})")));
}

TEST(HostEvents, CountsAndEffectRecords) {
  // The largest count is 2^53 - 1, up to which a double holds every integer exactly; one more is
  // refused, as are negative and fractional counts.
  EXPECT_TRUE(run_model_calls(j(R"({"r":9007199254740991})")));
  EXPECT_FALSE(run_model_calls(j(R"({"r":9007199254740992})")));
  EXPECT_FALSE(run_model_calls(j(R"({"r":-1})")));
  EXPECT_FALSE(run_model_calls(j(R"({"r":1.5})")));
  Json many = Json::object();
  // Each number becomes a different key, so the object really grows to 10,001 runs, which is too
  // many.
  for (int i = 0; i < 10'001; ++i) many[std::to_string(i)] = 1;
  EXPECT_FALSE(run_model_calls(many));
  Json effect = j(R"({"effectId":"e","receiptId":"r","runId":"u","toolCallId":"t","toolVersion":"v",
      "input":{},"scopeRef":null,"status":"unknown","observations":{"a":1,"b":null},"recordedAt":"x"})");
  EXPECT_TRUE(effect_records(Json::array({effect})));
  // Observations may hold plain values such as the number and the null above, but not a nested
  // array, and one bad record refuses the list.
  effect["observations"]["c"] = Json::array();
  EXPECT_FALSE(effect_records(Json::array({effect})));
}

TEST(HostErrors, CodesReasonsAndBrokenObjects) {
  // Starts from an otherwise well-formed error, so in the table only the details decide the text.
  auto error = [](const char* details) {
    Json value = {{"code", "not_found"}, {"message", "m"}, {"retryable", false}};
    value["details"] = Json::parse(details);
    return value;
  };
  struct ErrorCase {
    Json error;
    const char* text;
  };
  // A known reason is appended to the code after a colon; an unknown one is dropped and the code
  // stands alone. The page reason is read as a number from 1 to 100 but appended as it was
  // written: +7 and 0007 keep their form, while 0, 101, -7, 7a and an empty number are dropped.
  // Reserved keys at any depth, details that are not an object, or a null error give
  // protocol_error instead.
  const std::vector<ErrorCase> cases = {
      {error(R"({"reason":"source_stale"})"), "not_found:source_stale"},
      {error(R"({"reason":"elsewhere"})"), "not_found"},
      {error(R"({"reason":"CONVERSION_OCR_REQUIRED_PAGE_100"})"),
       "not_found:CONVERSION_OCR_REQUIRED_PAGE_100"},
      {error(R"({"reason":"CONVERSION_OCR_REQUIRED_PAGE_+7"})"),
       "not_found:CONVERSION_OCR_REQUIRED_PAGE_+7"},
      {error(R"({"reason":"CONVERSION_OCR_REQUIRED_PAGE_0007"})"),
       "not_found:CONVERSION_OCR_REQUIRED_PAGE_0007"},
      {error(R"({"reason":"CONVERSION_OCR_REQUIRED_PAGE_0"})"), "not_found"},
      {error(R"({"reason":"CONVERSION_OCR_REQUIRED_PAGE_101"})"), "not_found"},
      {error(R"({"reason":"CONVERSION_OCR_REQUIRED_PAGE_-7"})"), "not_found"},
      {error(R"({"reason":"CONVERSION_OCR_REQUIRED_PAGE_7a"})"), "not_found"},
      {error(R"({"reason":"CONVERSION_OCR_REQUIRED_PAGE_"})"), "not_found"},
      {error(R"({"a":[{"principalId":1}]})"), "protocol_error"},
      {error(R"({"credentialRef":"x"})"), "protocol_error"},
      {error("[]"), "protocol_error"},
      {Json(nullptr), "protocol_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(host_error_text(c.error), c.text) << c.error.dump();
  // An error object has exactly four keys, so a fifth breaks it whatever its value.
  Json fifth = error("{}");
  fifth["extra"] = 1;
  EXPECT_EQ(host_error_text(fifth), "protocol_error");
  // The code comes from a fixed set; an unknown one is not passed on in the text but turned into
  // protocol_error.
  Json code = error("{}");
  code["code"] = "teapot";
  EXPECT_EQ(host_error_text(code), "protocol_error");
  Json retry = error("{}");
  retry["retryable"] = "no";
  EXPECT_EQ(host_error_text(retry), "protocol_error");
}

}  // namespace
}  // namespace ostrel::desktop::agent::protocol
