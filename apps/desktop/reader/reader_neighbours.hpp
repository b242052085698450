#pragma once
// The reader store's neighbours as the program wires them: the local-files
// property manifest, the media container check, the vault file layer's
// generated-copy read and the revision drafts' consistency check.
#include "contexts/reader/neighbours.hpp"

namespace ostrel::desktop {

reader::ReaderNeighbours reader_store_neighbours();

// Takes ownership of fd. A non-empty regular file within limit whose first
// bytes are the container its extension names (ftyp boxes, RIFF/WAVE, Ogg,
// FLAC, EBML, ID3 or an MPEG sync word).
reader::ReaderStatus check_media_file(int fd, const std::string& path, std::uint64_t limit);

}  // namespace ostrel::desktop
