/*
 * Streams a reader error as its bare code, nothing added.
 */
#include "contexts/reader/reader_error.hpp"

#include <ostream>

namespace ostrel::reader {

std::ostream& operator<<(std::ostream& out, const ReaderError& error) { return out << error.code; }

}  // namespace ostrel::reader
