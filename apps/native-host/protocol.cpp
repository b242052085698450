/*
 * Turns input lines into frames, frames into requests, and checks each request before anything
 * acts on it. A parsed line goes through read_envelope, which settles the outer shape, and then
 * validate, which checks version, identifiers, host generation, the operation table and at last
 * the payload. The payload checks fix the exact members and types, and later code reads members on
 * the strength of that. error and success build the two kinds of reply, both carrying the request
 * id and host generation.
 */
#include "apps/native-host/protocol.hpp"

#include <string.h>

#include <algorithm>

#include "apps/native-host/operation_table.hpp"
#include "apps/native-host/storage_wire.hpp"
#include "platform/storage/text.hpp"

namespace ostrel::native_host::protocol {

namespace {

using Check = core::Status<ErrorCode>;

std::unexpected<ErrorCode> fail(ErrorCode code) { return std::unexpected(code); }

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool non_empty_string(const Json& v) {
  return v.is_string() && !v.get_ref<const std::string&>().empty();
}

// Null, numbers and strings only: true, false, arrays and objects are refused as statement
// parameters.
bool scalar_params(const Json& params) {
  if (!params.is_array()) return false;
  for (const Json& p : params) {
    if (!p.is_null() && !p.is_number() && !p.is_string()) return false;
  }
  return true;
}

// The member must exist, because the lookup is on a const object; callers run keys first.
bool uuid_member(const Json& payload, const char* name) {
  const Json& v = payload[name];
  return v.is_string() && uuid(v.get_ref<const std::string&>());
}

// A decimal number without sign or leading zero.
bool revision_text(const Json& v) {
  // "10" passes; "0", "07", "+1" and "" do not. The length is not bounded here, but check_snapshot
  // has applied line_safe before.
  if (!v.is_string()) return false;
  const auto& s = v.get_ref<const std::string&>();
  if (s.empty() || s[0] < '1' || s[0] > '9') return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Check check_handshake(const Request& r) {
  const Json& p = r.payload;
  // The plain form is open to both schema versions; the form with requiredFeatures is for v2
  // alone.
  if (keys(p, {"buildVersion"})) {
    return non_empty_string(p["buildVersion"]) ? Check{} : fail(ErrorCode::protocol_error);
  }
  if (r.schema_version == kSchemaV2 && keys(p, {"buildVersion", "requiredFeatures"})) {
    const Json& features = p["requiredFeatures"];
    if (!features.is_array() || features.size() > kMaxRequiredFeatures)
      return fail(ErrorCode::protocol_error);
    // Compares every pair, which stays cheap because the count was limited just above. It runs
    // before the type checks, so [1, 1] is a protocol_error while [1] is probe_unsupported.
    for (std::size_t i = 0; i < features.size(); ++i) {
      for (std::size_t j = i + 1; j < features.size(); ++j) {
        if (features[i] == features[j]) return fail(ErrorCode::protocol_error);
      }
    }
    // From here on the shape is right but the request cannot be met, so the code changes to
    // probe_unsupported, also for an empty list or an empty buildVersion.
    if (features.empty() || !non_empty_string(p["buildVersion"]))
      return fail(ErrorCode::probe_unsupported);
    for (const Json& f : features) {
      if (!f.is_string()) return fail(ErrorCode::probe_unsupported);
      const auto& name = f.get_ref<const std::string&>();
      if (name != kFeatureServiceProbe && name != kFeatureModelDiscovery &&
          name != kFeatureFilesystemEffects) {
        return fail(ErrorCode::probe_unsupported);
      }
    }
    return {};
  }
  return fail(ErrorCode::protocol_error);
}

Check check_bootstrap(const Json& p) {
  if (!keys(p, {"schemaVersion", "schema", "statements"})) return fail(ErrorCode::protocol_error);
  const Json& version = p["schemaVersion"];
  // The literal test has to come first: the conversion to uint64 would quietly accept -1 or 1.5 as
  // some other number. Versions start at 1.
  if (!integer_literal(version) || version.get<std::uint64_t>() < 1 ||
      version.get<std::uint64_t>() > kMaxSafeInteger) {
    return fail(ErrorCode::protocol_error);
  }
  if (!p["schema"].is_array()) return fail(ErrorCode::protocol_error);
  for (const Json& e : p["schema"]) {
    if (!e.is_string()) return fail(ErrorCode::protocol_error);
  }
  if (!p["statements"].is_array()) return fail(ErrorCode::protocol_error);
  // An empty list of statements passes, unlike in a batch.
  for (const Json& s : p["statements"]) {
    if (!keys(s, {"id", "sql", "kind"}) || !non_empty_string(s["id"]) ||
        !non_empty_string(s["sql"]) || !s["kind"].is_string()) {
      return fail(ErrorCode::protocol_error);
    }
    const auto& kind = s["kind"].get_ref<const std::string&>();
    if (kind != "query" && kind != "execute") return fail(ErrorCode::protocol_error);
  }
  return {};
}

Check check_batch(const Json& p) {
  // Since keys wants an exact set, the optional jsonDeltas needs a second accepted shape. Once its
  // members match, a bad jsonDeltas fails at once and does not fall through to the shorter form.
  if (keys(p, {"operationId", "statements", "jsonDeltas"})) {
    if (!storage_wire::validate_json_deltas(p["jsonDeltas"]))
      return fail(ErrorCode::protocol_error);
  } else if (!keys(p, {"operationId", "statements"})) {
    return fail(ErrorCode::protocol_error);
  }
  if (!uuid_member(p, "operationId")) return fail(ErrorCode::protocol_error);
  const Json& statements = p["statements"];
  if (!statements.is_array() || statements.empty() || statements.size() > kMaxBatchStatements) {
    return fail(ErrorCode::protocol_error);
  }
  for (const Json& s : statements) {
    // keys leads the chain so that the lookups after it find their members. An expectedChanges of
    // 0 is valid.
    if (!keys(s, {"statementId", "params", "expectedChanges"}) ||
        !non_empty_string(s["statementId"]) || !scalar_params(s["params"]) ||
        !integer_literal(s["expectedChanges"]) ||
        s["expectedChanges"].get<std::uint64_t>() > kMaxSafeInteger) {
      return fail(ErrorCode::protocol_error);
    }
  }
  return {};
}

// The names must include serviceConfigId, credentialRef and serviceRevision, and also method when
// probe is true, because those are read below without another test.
Check check_snapshot(const Json& snapshot, std::initializer_list<std::string_view> names,
                     bool probe) {
  if (!keys(snapshot, names)) return fail(ErrorCode::protocol_error);
  // This loop also proves that each member is a string, which get_ref on method relies on.
  for (auto name : names) {
    if (!line_safe(snapshot[std::string(name)], kMaxSnapshotText))
      return fail(ErrorCode::protocol_error);
  }
  if (!uuid_member(snapshot, "serviceConfigId") || !uuid_member(snapshot, "credentialRef") ||
      !revision_text(snapshot["serviceRevision"])) {
    return fail(ErrorCode::protocol_error);
  }
  if (probe) {
    const auto& method = snapshot["method"].get_ref<const std::string&>();
    if (method != "HEAD" && method != "GET") return fail(ErrorCode::protocol_error);
  }
  return {};
}

// Has a branch for every name in the operation table. A new row needs one here too, or its
// requests end at the last line as protocol_error.
Check check_payload(const Request& r) {
  const std::string& op = r.operation;
  const Json& p = r.payload;
  if (op == "handshake") return check_handshake(r);
  if (op == "bootstrap") return check_bootstrap(p);
  if (op == "batch") return check_batch(p);
  if (op == "query") {
    return keys(p, {"statementId", "params"}) && non_empty_string(p["statementId"]) &&
                   scalar_params(p["params"])
               ? Check{}
               : fail(ErrorCode::protocol_error);
  }
  if (op == "operationStatus") {
    return keys(p, {"operationId"}) && uuid_member(p, "operationId")
               ? Check{}
               : fail(ErrorCode::protocol_error);
  }
  if (op == "credential.store") {
    // Tested ahead of the shape, so an oversized secret is answered with resource_limit even when
    // the handle is missing or malformed. It therefore has to check for itself that p is an object
    // holding a string.
    if (p.is_object() && p.contains("secret") && p["secret"].is_string() &&
        p["secret"].get_ref<const std::string&>().size() > kMaxSecretBytes) {
      return fail(ErrorCode::resource_limit);
    }
    return keys(p, {"handle", "secret"}) && uuid_member(p, "handle") &&
                   non_empty_string(p["secret"])
               ? Check{}
               : fail(ErrorCode::protocol_error);
  }
  if (op == "credential.remove" || op == "credential.inspect") {
    return keys(p, {"handle"}) && uuid_member(p, "handle") ? Check{}
                                                           : fail(ErrorCode::protocol_error);
  }
  if (op == "model.open") {
    // This build has no model engine (every model request is answered
    // provider_unavailable), so only the payload's type is checked.
    return p.is_object() ? Check{} : fail(ErrorCode::protocol_error);
  }
  if (op == "model.cancel" || op == "model.status") {
    return keys(p, {"runId", "invocationId"}) && uuid_member(p, "runId") &&
                   uuid_member(p, "invocationId")
               ? Check{}
               : fail(ErrorCode::protocol_error);
  }
  if (op == "search.probe" || op == "search.dispatch") {
    // Only the outline of the grant is checked here; native_search::execute goes through its
    // members.
    bool shape = op == "search.probe" ? keys(p, {"credentialRef", "query"})
                                      : keys(p, {"query", "credentialRef", "grant"});
    if (!shape || !line_safe(p["query"], kMaxQueryText) || !uuid_member(p, "credentialRef")) {
      return fail(ErrorCode::protocol_error);
    }
    if (op == "search.dispatch" && !p["grant"].is_object()) return fail(ErrorCode::protocol_error);
    return {};
  }
  if (op == "service.probe") {
    if (!keys(p, {"protocol", "snapshot"}) || p["protocol"] != "runvale-service-probe/v1") {
      return fail(ErrorCode::protocol_error);
    }
    return check_snapshot(p["snapshot"],
                          {"policyRevision", "modelServiceId", "endpointPolicyRef", "routeId",
                           "method", "endpointClass", "responseValidator", "serviceConfigId",
                           "serviceRevision", "credentialRef"},
                          true);
  }
  if (op == "service.discover") {
    if (!keys(p, {"protocol", "snapshot"}) || p["protocol"] != "runvale-model-discovery/v1") {
      return fail(ErrorCode::protocol_error);
    }
    return check_snapshot(p["snapshot"],
                          {"policyRevision", "modelServiceId", "endpointPolicyRef",
                           "serviceConfigId", "serviceRevision", "credentialRef"},
                          false);
  }
  // The members of input are left open; only its being an object is required.
  if (op == "filesystem.effect") {
    return keys(p, {"root", "toolVersion", "input"}) && line_safe(p["root"], kMaxRootText) &&
                   line_safe(p["toolVersion"], kMaxSnapshotText) && p["input"].is_object()
               ? Check{}
               : fail(ErrorCode::protocol_error);
  }
  return fail(ErrorCode::protocol_error);
}

}  // namespace

// Sorts what the line reader returns into four outcomes: a frame, a framing failure, a read
// failure or the end of input. Only complete lines become frames.
FrameReader::Frame FrameReader::read_frame() {
  auto got = lines_.next();
  if (!got) {
    if (got.error().kind == core::LineError::Kind::read_failed) return ReadFailure{};
    // A line over the limit cut off by the end of input is malformed too.
    return FramingFailure{got.error().terminated ? ErrorCode::resource_limit
                                                 : ErrorCode::protocol_error};
  }
  // A successful read without a line is the end of input, not an empty frame.
  if (!*got) return EndOfInput{};
  // The last bytes of input without a line feed are not a frame; the next
  // call reports the end of input.
  if (!(*got)->terminated) {
    // The fragment may be a cut off credential.store request, so its bytes are wiped before it is
    // dropped.
    explicit_bzero((*got)->text.data(), (*got)->text.size());
    return FramingFailure{ErrorCode::protocol_error};
  }
  return std::move((*got)->text);
}

// Accepts both letter cases. Besides the hyphens it checks the version digit at index 14 (1 to 8)
// and the variant digit at index 19 (8, 9, a or b), so the UUID made of zeros alone fails.
bool uuid(std::string_view t) {
  if (t.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return false;
    } else if (!is_hex(t[i])) {
      return false;
    }
  }
  if (t[14] < '1' || t[14] > '8') return false;
  char v = t[19];
  return v == '8' || v == '9' || v == 'a' || v == 'b' || v == 'A' || v == 'B';
}

bool keys(const Json& value, std::initializer_list<std::string_view> names) {
  return storage::has_exact_keys(value, names);
}

// True for integers the parser read without a minus sign: 0 and 7 pass, while -1, 1.0 and "7"
// fail. After this test, reading the value as uint64 is exact.
bool integer_literal(const Json& value) { return value.is_number_unsigned(); }

// The limit counts bytes, not characters. The view's length is spelled out because the set begins
// with NUL, which would otherwise end it.
bool line_safe(const Json& value, std::size_t max_bytes) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.empty() || s.size() > max_bytes) return false;
  return s.find_first_of(std::string_view("\0\n\r", 3)) == std::string::npos;
}

// Checks types only; whether the strings make sense is left to validate. The payload may be any
// JSON value here, and the final false marks it as not encoded.
std::optional<Request> read_envelope(const Json& value) {
  if (!keys(value, {"schemaVersion", "requestId", "hostGeneration", "operation", "payload"})) {
    return std::nullopt;
  }
  if (!value["schemaVersion"].is_string() || !value["requestId"].is_string() ||
      !value["hostGeneration"].is_string() || !value["operation"].is_string()) {
    return std::nullopt;
  }
  return Request{value["schemaVersion"].get<std::string>(),
                 value["requestId"].get<std::string>(),
                 value["hostGeneration"].get<std::string>(),
                 value["operation"].get<std::string>(),
                 value["payload"],
                 false};
}

// The first failing check decides the code, so the order matters: an unknown schema is reported
// before malformed identifiers, and a request for another host generation is refused before its
// operation or payload is examined.
Check validate(const Request& r, std::string_view host_generation) {
  if (r.schema_version != kSchemaV1 && r.schema_version != kSchemaV2)
    return fail(ErrorCode::unsupported_schema);
  if (!uuid(r.request_id) || !uuid(r.host_generation)) return fail(ErrorCode::protocol_error);
  if (r.host_generation != host_generation) return fail(ErrorCode::unauthorized);
  bool v1 = r.schema_version == kSchemaV1;
  const operations::Operation& operation = operations::find(r.operation);
  // Names missing from the table get a row with both flags false and so fail here under either
  // version.
  if (!(v1 ? operation.v1 : operation.v2)) {
    // A v1-only operation ("credential.store") under v2 is not allowed.
    return fail(!v1 && operation.v1 ? ErrorCode::unauthorized : ErrorCode::protocol_error);
  }
  return check_payload(r);
}

// The message is the code's text with underscores turned into spaces, so "a_b" would read "a b".
// Nothing from the request but its id reaches the reply.
Json error(std::string_view request_id, std::string_view host_generation, ErrorCode error_code) {
  std::string_view code = code_text(error_code);
  std::string message(code);
  for (char& c : message) {
    if (c == '_') c = ' ';
  }
  return Json{{"error",
               {{"code", std::string(code)},
                {"details", Json::object()},
                {"message", message},
                {"retryable", false}}},
              {"hostGeneration", std::string(host_generation)},
              {"requestId", std::string(request_id)}};
}

Json success(const Request& r, Json result) {
  return Json{{"hostGeneration", r.host_generation},
              {"requestId", r.request_id},
              {"result", std::move(result)}};
}

}  // namespace ostrel::native_host::protocol
