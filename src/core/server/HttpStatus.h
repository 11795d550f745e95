// Words for the HTTP status of an answer, so that a server error page is named as what it is
// ("the server answered 500 Internal Server Error") rather than as a body the agent could not
// read.
#pragma once

#include <string>

// True for 200 to 299. 0 (no status known) counts as success: nothing is said about it.
bool IsSuccessStatus(long status);

// "500 Internal Server Error": the code and its standard reason phrase; the code alone when the
// code has none.
std::string HttpStatusWords(long status);

// "the server answered " + HttpStatusWords(status).
std::string ServerAnsweredText(long status);
