// The runner's messages to a person: one line each, whatever bytes the names
// in them hold (file names, ffmpeg's words, a firmware image's symbols).
#pragma once

#include <stdio.h>

#include <string>

namespace frontend {

// `s` as it can be shown on one line of a terminal: control bytes (C0, DEL,
// C1), bytes that are not UTF-8, and the Unicode line separators and
// direction overrides shown as \xNN per byte. Applying it twice changes
// nothing more than once.
std::string printable(const std::string& s);

// Writes "globe-demo: <line>" to `out` (standard error by default), escaped.
void printLine(const std::string& line, FILE* out = stderr);

}  // namespace frontend
