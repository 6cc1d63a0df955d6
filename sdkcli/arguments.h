#ifndef SDKCLI_ARGUMENTS_H_
#define SDKCLI_ARGUMENTS_H_

// The front end's process-wide values, its usage text and the converters that turn
// command-line words into numbers, server names, periods, port rules, subnets and DSCP
// records. The converters keep no state and print nothing; each reports only by its bool
// result. A single out-parameter is written only on success; the functions that fill arrays
// or several parts write as they go, so a caller must not use what a refused word left there.
// Numbers are whole words in base 10: at least one character converted and nothing after it;
// leading blanks and a sign are taken as the C library takes them. Letters are ASCII letters
// (the program never leaves the "C" locale).

#include <cstddef>
#include <cstdint>

#include "sdklibrary/types.h"

// The client library's handle (csdkinterface.h).
struct BrevantoSDK;

// The client handle of the run; null outside the action.
extern BrevantoSDK* sdk;
// The program name as invoked, without directories, cut to 511 bytes.
extern char binName[512];
extern const char* BUILD_VERSION;
extern const char* BUILD_NUMBER;

// Prints the usage text on standard error when `toStandardError` is non-zero, else on
// standard output. Write errors are ignored.
void showUsage(int toStandardError);

bool str_to_int32(const char* text, int32_t* value);
// Converted as a signed number, so "-1" is refused.
bool str_to_uint32(const char* text, uint32_t* value);
// Refuses only what overflows; like strtoull, "-1" gives 18446744073709551615.
bool str_to_uint64(const char* text, uint64_t* value);
// 0.0 to 4294967295.0; NaN, infinities and hexadecimal forms are refused.
bool str_to_double(const char* text, double* value);

// Every character a letter or "_"; the empty text passes.
bool isAlphasOrUnderscore(const char* text);
// At least six characters with exactly two "-".
bool isTag(const char* text);
// Two letters: a public country code.
bool isPublic(const char* text);
// Nine letters beginning "private": a private country code.
bool isPrivate(const char* text);
// Splits a server tag "country-city-number" (without its leading "#") and checks the country
// (public or private code) and the city (letters and "_"). Country and city are cut to their
// buffers; the number is taken as written (characters after it are ignored) and is not
// range-checked. The three parts are written even when the tag is then refused; the caller
// pre-sets the number.
bool tagIsValid(const char* tag, char (&country)[10], char (&city)[20], int* number);

// Reads one line from standard input with the terminal's echo switched off, after writing
// "<prompt> : " to the controlling terminal (standard error when there is none); never to
// standard output. One line end follows on the same stream once the read is over. The line
// end of the line is dropped and the line is cut to size - 1 bytes; `buffer` is always
// terminated. Returns whether a line was read; at end of input with nothing read, `buffer`
// holds the empty text. SIGINT, SIGTERM and SIGHUP during the read restore the terminal and
// then take their previous course. Input that is not a terminal is read as it comes.
bool readPrivate(const char* prompt, char* buffer, size_t size);

// Turns the words of one command line (after the address options) into one action and
// performs it: element 0 is never read, element 1 onward are the output flags ("-s", "-t"),
// the action word and its words. Returns the exit status: 0 success (or the usage text asked
// for), 1 a failed request, 2 invalid parameters, 3 missing parameters, 4 an unknown action.
// Wrong command lines are answered on standard error before anything is sent. Some words are
// written to: secrets are wiped, port words cut.
int processArgs(int argc, char** argv);

// "on", "strict_off" or "backup_off".
bool str_to_directional_mode(const char* text, BrevantoSDK_ConnectionDirectionalMode* mode);

// Collects up to five statistics periods in hours from words[first] onward: "current" 0,
// "day" 24, "week" 168, "month" 720, "total" 0xffffffff, or a whole number 1 to 4294967295.
// Other words are skipped; words after the fifth period are not looked at.
void process_session_periods(const char* const* words, int count, int first,
                             uint32_t (&periods)[5], uint8_t* periodCount);

// Port rules "port[-end]/proto" (proto tcp, udp or icmp by its first letters; tcp when the
// "/" is missing, and then no range). Cuts each word in place at "/" and "-". `pairs` holds
// at least `count` entries. A range whose end lies below its port is refused.
bool processPortArguments(int count, char** words, BrevantoSDK_ProtocolPortPair* pairs,
                          bool allowPortZero, bool allowRanges);

// Subnets "address/length" with a length of 0 to 255; the address is copied as it is (cut to
// 45 characters). Cuts each word in place at "/". `subnets` holds at least `count` entries.
bool processSubnetArguments(int count, char** words, BrevantoSDK_Subnet* subnets);

// DSCP queues: a value 0 to 63, then (unless `valuesOnly`) priority and replication
// ("on", "off" or "auto") and retransmission attempts (0 to 255), each optionally led by its
// name ("priority", "replication", "retransmissions"). `*queueCount` counts the queues read
// (the caller sets it to 0); `queues` holds at least `count` entries.
bool processDscpQueueArguments(int count, const char* const* words, uint8_t* queueCount,
                               BrevantoSDK_DSCPQueue* queues, bool valuesOnly);

// DSCP values 0 to 63. `values` holds at least `count` entries.
bool processDscpArguments(int count, const char* const* words, uint8_t* values);

#endif  // SDKCLI_ARGUMENTS_H_
