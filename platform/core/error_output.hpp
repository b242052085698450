#pragma once
// The process's standard error without the standard streams. A source that
// includes <iostream> sets the streams and the locale up before main, on
// every start, for output most runs never write: the program writes its
// error lines here instead, each whole in one write, and builds a stream
// over descriptor 2 only for a caller that takes one.
#include <initializer_list>
#include <ostream>
#include <string_view>

namespace ostrel::core {

// The pieces and a line feed, to descriptor 2 in one vectored write.
// A failed write is dropped: nothing else could be told of it.
void write_error_line(std::initializer_list<std::string_view> parts);

// Standard error as an unbuffered stream, made the first time it is asked
// for, for one writer at a time; each insertion is written as it comes.
std::ostream& error_stream();

}  // namespace ostrel::core
