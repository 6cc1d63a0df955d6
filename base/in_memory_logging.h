#ifndef BASE_IN_MEMORY_LOGGING_H_
#define BASE_IN_MEMORY_LOGGING_H_

#include <cstdint>
#include <string_view>

// The last 25 engine log lines, kept in memory for crash reports and log dumps. The
// daemon's in-memory log sink is the only writer, and the logging facility calls its sinks
// one line at a time under its own lock, so the ring keeps no lock. The dump uses only
// system calls that are safe in a signal handler.
namespace brevanto::in_memory_logging {

inline constexpr int kLineCount = 25;
inline constexpr int kLineSize = 1024;  // a NUL-terminated line of up to 1023 characters

using Lines = char[kLineCount][kLineSize];

// The ring; zero at load. `lines_idx_last` is the slot the next write fills, which is
// also the oldest line once the ring has wrapped.
extern Lines lines;
extern int32_t lines_idx_last;

// Zeroes every slot and the index.
void reset();
// Stores the first 1023 characters of `line` and advances the index.
void write_to_memory(std::string_view line);
// Copies min(n, 25) slots, oldest first, each into the slot of the same index in `out`;
// the other slots of `out` keep their content. Nothing for n <= 0.
void read_n_lines_from_memory(Lines& out, int n);
// Copies all 25 slots into the slots of the same index.
void read_from_memory(Lines& out);
// Appends the non-empty lines, oldest first, to the file at `path` (created 0600) and
// syncs it. False when the file cannot be opened or a write falls short.
bool write_memory_to_file(const char* path);

}  // namespace brevanto::in_memory_logging

#endif  // BASE_IN_MEMORY_LOGGING_H_
