#include "contexts/retrieval/source_identities.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "contexts/retrieval/byte_record.hpp"
#include "platform/core/fd_io.hpp"
#include "platform/core/fnv.hpp"

namespace ostrel::retrieval {

namespace {

constexpr std::string_view kMagic = "OSTRLSI\n";
constexpr std::size_t kDigestChars = 64;
// A path longer than this is not one a vault holds; such bytes are torn.
constexpr std::uint32_t kMaxPathBytes = 1 << 16;

std::optional<std::string> read_whole(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  // Sized once: at 100,000 notes the file holds about 18 MB.
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

}  // namespace

const std::string* SourceIdentities::digest_of(const std::string& rel_path,
                                               const EntryStamp& stamp) const {
  auto it = files.find(rel_path);
  return it != files.end() && it->second.stamp == stamp ? &it->second.content_sha256 : nullptr;
}

std::string encode_source_identities(const SourceIdentities& identities) {
  std::string out;
  out.reserve(64 + identities.files.size() * 160);
  out.append(kMagic);
  put_value<std::uint32_t>(out, kSourceIdentitiesVersion);
  put_text(out, identities.vault_instance_id);
  put_value<std::uint8_t>(out, identities.metadata ? 1 : 0);
  if (identities.metadata) {
    put_stamp(out, identities.metadata->stamp);
    put_value<std::uint32_t>(out, identities.metadata->version);
  }
  put_value<std::uint64_t>(out, identities.files.size());
  for (const auto& [rel_path, known] : identities.files) {
    put_text(out, rel_path);
    put_stamp(out, known.stamp);
    put_text(out, known.content_sha256);
  }
  put_value<std::uint64_t>(out, core::fnv1a64(std::string_view(out)));
  return out;
}

std::optional<SourceIdentities> decode_source_identities(std::string_view bytes) {
  if (bytes.size() < kMagic.size() + sizeof(std::uint64_t) || !bytes.starts_with(kMagic)) {
    return std::nullopt;
  }
  auto body = bytes.substr(0, bytes.size() - sizeof(std::uint64_t));
  std::uint64_t sum = 0;
  std::memcpy(&sum, bytes.data() + body.size(), sizeof sum);
  if (sum != core::fnv1a64(body)) return std::nullopt;
  ByteCursor in{body.substr(kMagic.size())};
  const auto version = in.take<std::uint32_t>();
  if ((version != kSourceIdentitiesVersion && version != 1) || !in.ok) return std::nullopt;
  SourceIdentities out;
  out.vault_instance_id = std::string(in.take_text(kMaxPathBytes));
  if (version >= 2) {
    const auto vouched = in.take<std::uint8_t>();
    if (vouched > 1) return std::nullopt;
    if (vouched == 1) {
      auto stamp = take_stamp(in);
      out.metadata = VouchedMetadata{stamp, in.take<std::uint32_t>()};
    }
  }
  auto count = in.take<std::uint64_t>();
  if (!in.ok) return std::nullopt;
  // Each entry takes more than 64 bytes: a count beyond that is torn.
  if (count <= in.rest.size() / 64) out.files.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count && in.ok; ++i) {
    std::string rel_path(in.take_text(kMaxPathBytes));
    KnownSource known;
    known.stamp = take_stamp(in);
    known.content_sha256 = std::string(in.take_text(kMaxPathBytes));
    if (known.content_sha256.size() != kDigestChars) return std::nullopt;
    out.files.insert_or_assign(std::move(rel_path), std::move(known));
  }
  if (!in.ok || !in.rest.empty()) return std::nullopt;
  return out;
}

std::optional<SourceIdentities> read_source_identities(const std::filesystem::path& index_dir) {
  auto bytes = read_whole(index_dir / kSourceIdentitiesFile);
  if (!bytes) return std::nullopt;
  return decode_source_identities(*bytes);
}

SourceIdentities source_identities_of(std::optional<SourceIdentities> read,
                                      std::string_view vault_instance_id) {
  if (!read || read->vault_instance_id != vault_instance_id) {
    return SourceIdentities{std::string(vault_instance_id), {}};
  }
  return std::move(*read);
}

SourceIdentities load_source_identities(const std::filesystem::path& index_dir,
                                        std::string_view vault_instance_id) {
  return source_identities_of(read_source_identities(index_dir), vault_instance_id);
}

bool save_source_identities(const std::filesystem::path& index_dir,
                            const SourceIdentities& identities) {
  const auto target = index_dir / kSourceIdentitiesFile;
  auto temporary = target;
  temporary += ".tmp-" + std::to_string(::getpid());
  (void)::unlink(temporary.c_str());
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool written = static_cast<bool>(
      core::write_all(fd, std::string_view(encode_source_identities(identities))));
  written = ::close(fd) == 0 && written;
  if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
    (void)::unlink(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace ostrel::retrieval
