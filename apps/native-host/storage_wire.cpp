/*
 * Moves storage payloads between plain JSON and the compressed form: JSON text, then gzip, then
 * Base64, in an object that also carries the text's length. decode_request undoes this for a
 * request and changes the request only once its checks have passed. On the way out,
 * encode_response and validate_delta_query_result both go through encoded_storage_result, so the
 * size limit and the choice to compress sit in one place. validate_json_deltas stands apart and
 * looks only at the shape of the deltas.
 */
#include "apps/native-host/storage_wire.hpp"

#include <zlib.h>

#include "platform/core/base64.hpp"

namespace ostrel::native_host::storage_wire {

namespace {

constexpr int kGzipWindowBits = 15 + 16;  // zlib's switch for the gzip wrapper
constexpr std::size_t kInflateChunk = 1 << 16;

std::unexpected<ErrorCode> code(ErrorCode c) { return std::unexpected(c); }

bool field_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxFieldName) return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) {
      return false;
    }
  }
  return true;
}

bool text_of(const Json& v, std::size_t max) {
  if (!v.is_string()) return false;
  auto n = v.get_ref<const std::string&>().size();
  return n >= 1 && n <= max;
}

bool json_delta(const Json& d) {
  // Has to come before the lookups below: d is const, and operator[] on a const Json with a
  // missing key is undefined behaviour.
  if (!protocol::keys(
          d, {"statementIndex", "parameterIndex", "baseStatementId", "baseColumn", "fields"})) {
    return false;
  }
  for (const char* index : {"statementIndex", "parameterIndex"}) {
    const Json& v = d[index];
    // Indexes count from 0, so 255 is the last statement of a full batch of 256.
    if (!protocol::integer_literal(v) || v.get<std::uint64_t>() > kMaxDeltaIndex) return false;
  }
  if (!text_of(d["baseStatementId"], kMaxDeltaText) || !text_of(d["baseColumn"], kMaxDeltaText)) {
    return false;
  }
  const Json& fields = d["fields"];
  if (!fields.is_object() || fields.empty() || fields.size() > kMaxDeltaFields) return false;
  for (const auto& [name, value] : fields.items()) {
    // A field name must have at least one character, but a field's value may be an empty string.
    if (!field_name(name) || !value.is_string() ||
        value.get_ref<const std::string&>().size() > kMaxFieldValue) {
      return false;
    }
  }
  return true;
}

}  // namespace

core::Result<std::string, ErrorCode> gzip(std::string_view bytes, int level) {
  z_stream z{};
  if (deflateInit2(&z, level, Z_DEFLATED, kGzipWindowBits, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return code(ErrorCode::protocol_error);
  }
  std::string out;
  // deflateBound gives the worst-case size for these settings, so a single deflate call with
  // Z_FINISH can write the whole stream. Any result but Z_STREAM_END is therefore a failure.
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&z, Z_FINISH);
  std::size_t produced = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return code(ErrorCode::protocol_error);
  out.resize(produced);
  return out;
}

core::Result<std::string, ErrorCode> gunzip(std::string_view stream, std::size_t limit) {
  z_stream z{};
  if (inflateInit2(&z, kGzipWindowBits) != Z_OK) return code(ErrorCode::protocol_error);
  // Frees the inflate state on each return below, the early failures included.
  struct End {
    z_stream* z;
    ~End() { inflateEnd(z); }
  } end{&z};
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
  z.avail_in = static_cast<uInt>(stream.size());
  std::string out;
  std::string chunk(kInflateChunk, '\0');
  while (true) {
    // Never ask for more than one byte beyond the limit.
    std::size_t room = limit + 1 - out.size();
    // out holds at most limit bytes here, so room is at least 1. With a limit of 67108864 and as
    // many bytes out, ask is 1: a stream that ends there can still reach Z_STREAM_END, and a
    // longer one yields the extra byte that fails the check below.
    std::size_t ask = room < chunk.size() ? room : chunk.size();
    z.next_out = reinterpret_cast<Bytef*>(chunk.data());
    z.avail_out = static_cast<uInt>(ask);
    int rc = inflate(&z, Z_NO_FLUSH);
    out.append(chunk.data(), ask - z.avail_out);
    if (out.size() > limit) return code(ErrorCode::resource_limit);
    if (rc == Z_STREAM_END) {
      if (z.avail_in == 0) return out;
      // A gzip stream is a series of members: what follows must be another
      // whole member, or inflate refuses it as damaged.
      if (inflateReset(&z) != Z_OK) return code(ErrorCode::protocol_error);
      // The reset leaves next_in and avail_in alone, and out keeps growing, so the limit covers
      // all members together.
      continue;
    }
    if (rc != Z_OK) return code(ErrorCode::protocol_error);
    // Input used up with output space left means inflate is waiting for bytes that will not come.
    // With avail_out at 0 the chunk was merely full, and the loop goes on to collect what inflate
    // still holds.
    if (z.avail_in == 0 && z.avail_out != 0) return code(ErrorCode::protocol_error);  // truncated
  }
}

core::Status<ErrorCode> decode_request(protocol::Request& request) {
  Json& p = request.payload;
  // A payload without "encoding" is plain JSON and passes through untouched, whatever the
  // operation.
  if (!p.is_object() || !p.contains("encoding")) return {};
  if ((request.operation != "batch" && request.operation != "query") ||
      !protocol::keys(p, {"encoding", "byteLength", "data"})) {
    return code(ErrorCode::protocol_error);
  }
  if (!p["encoding"].is_string() || p["encoding"] != kEncoding)
    return code(ErrorCode::protocol_error);
  if (!protocol::integer_literal(p["byteLength"])) return code(ErrorCode::protocol_error);
  auto length = p["byteLength"].get<std::uint64_t>();
  // Refuses a too large declared length before any Base64 or gzip work. The real length must still
  // match it after inflation.
  if (length > kMaxDecodedBytes) return code(ErrorCode::resource_limit);
  if (!p["data"].is_string()) return code(ErrorCode::protocol_error);
  auto compressed = core::base64_decode(p["data"].get_ref<const std::string&>());
  if (!compressed) return code(ErrorCode::protocol_error);
  auto text = gunzip(
      std::string_view(reinterpret_cast<const char*>(compressed->data()), compressed->size()),
      kMaxDecodedBytes);
  if (!text) return std::unexpected(text.error());
  if (text->size() != length) return code(ErrorCode::protocol_error);
  auto value = core::parse_json(*text);
  if (!value) return code(ErrorCode::protocol_error);
  request.payload = std::move(*value);
  request.storage_encoded = true;
  return {};
}

core::Result<Json, ErrorCode> encoded_storage_result(const Json& value) {
  auto text = core::canonical_json(value);
  if (!text) return code(ErrorCode::protocol_error);
  if (text->size() > kMaxDecodedBytes) return code(ErrorCode::resource_limit);
  // A text of 1048575 bytes goes back as the plain value; one of 1048576 is compressed. Callers
  // tell the two apart by the "encoding" member.
  if (text->size() < kCompressFrom) return value;
  auto stream = gzip(*text, 1);
  if (!stream) return code(ErrorCode::protocol_error);
  return Json{{"byteLength", text->size()},
              {"data", core::base64_encode(*stream)},
              {"encoding", kEncoding}};
}

Json encode_response(const protocol::Request& request, const Json& response) {
  // A response without "result" has nothing to compress and goes back as it is. If encoding the
  // result fails, an error response for the same request takes its place.
  if (!response.is_object() || !response.contains("result")) return response;
  auto encoded = encoded_storage_result(response["result"]);
  if (!encoded)
    return protocol::error(request.request_id, request.host_generation, encoded.error());
  return protocol::success(request, std::move(*encoded));
}

bool validate_json_deltas(const Json& value) {
  if (!value.is_array() || value.size() > kMaxDeltas) return false;
  for (const Json& d : value) {
    if (!json_delta(d)) return false;
  }
  return true;
}

core::Status<ErrorCode> validate_delta_query_result(const Json& result) {
  auto encoded = encoded_storage_result(result);
  if (!encoded) return std::unexpected(encoded.error());
  // A query result is {"rows": ...}; only the compressed form has "encoding".
  if (!encoded->is_object() || !encoded->contains("encoding")) return {};
  // Measures the line without copying the data into it: the envelope is written with empty data
  // and the Base64 length is added below, which works because Base64 needs no JSON escapes. A gzip
  // stream of 12582912 bytes makes 16777216 Base64 characters, the whole frame limit, so the
  // envelope around it puts it over.
  Json sizing{{"hostGeneration", kSizingId},
              {"requestId", kSizingId},
              {"result",
               {{"byteLength", (*encoded)["byteLength"]}, {"data", ""}, {"encoding", kEncoding}}}};
  auto text = core::canonical_json(sizing);
  if (!text) return code(ErrorCode::protocol_error);
  if (text->size() + (*encoded)["data"].get_ref<const std::string&>().size() >
      protocol::kFrameLimit) {
    return code(ErrorCode::resource_limit);
  }
  return {};
}

}  // namespace ostrel::native_host::storage_wire
