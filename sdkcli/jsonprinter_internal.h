#ifndef SDKCLI_JSONPRINTER_INTERNAL_H_
#define SDKCLI_JSONPRINTER_INTERNAL_H_

// The printer's own building blocks. Only jsonprinter.cc and its tests use them; the rest of
// the front end prints through jsonprinter.h.

#include <json/value.h>

#include <cstdio>

#include "sdklibrary/types.h"

namespace jsonprinter {

// Prints one library JSON text as one document and releases it with BrevantoSDK_Free. In
// single-line mode the text goes out unchanged (wrapped when titled); otherwise it is read
// and written again by `emit`. A null text prints nothing.
void emitLibJson(FILE* stream, const char* title, char* text);

// Writes one document in the current layout, then a line end, then flushes.
void emit(FILE* stream, const char* title, const Json::Value& document);

// The document of a library text; null for a null text. A text that does not parse gives
// what the reader made of it before it stopped.
Json::Value parseLibString(const char* text);

// A copy of `server` with "tag" ("[private]<country>-<city>-<number>", lower case) and
// "friendlyName" (the server's display text) added. Not for two threads at once.
Json::Value augmentServer(const Json::Value& server, const BrevantoSDK_ServerInformation& record);

}  // namespace jsonprinter

#endif  // SDKCLI_JSONPRINTER_INTERNAL_H_
