#pragma once
// Double-quoted rendering of arbitrary bytes for messages, the way Go's strconv.Quote writes it: printable
// characters as they are; '"' and '\' backslashed; \a \b \f \n \r \t \v; other control characters as
// \xNN; other non-printable characters as \uNNNN or \UNNNNNNNN; bytes that are not valid UTF-8 as \xNN.

#include <string>
#include <string_view>

namespace nodeclient {

std::string quoteString(std::string_view s);

}  // namespace nodeclient
