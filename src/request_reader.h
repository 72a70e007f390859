// Reads the request document from standard input into the Request.
#pragma once

#include "json_cursor.h"
#include "kova.h"

namespace kova {

/// Reads standard input to end of file and fills `req`, or ends the process
/// with the first deviation's message.
void read_request(Request& req);

/// Parses the document under `c` into `req`, ends argv and env with their
/// null slots, or ends the process. read_request's parse, open to harnesses
/// that bring their own bytes.
void parse_request(Request& req, Cursor& c);

}  // namespace kova
