#ifndef TESTS_SUPPORT_DESCRIPTOR_PASSING_H_
#define TESTS_SUPPORT_DESCRIPTOR_PASSING_H_

// Descriptors handed between processes over a Unix socket. Plain system calls only, so a
// forked child may use them.

namespace brevanto_test {

// Sends one byte over `channel`, with `fd` attached unless it is -1. True when it went.
bool SendDescriptor(int channel, int fd);

// Waits up to `timeout_ms` for a byte on `channel`. Returns the descriptor attached to it
// (close-on-exec), -1 when none was, or -2 when nothing came.
int ReceiveDescriptor(int channel, int timeout_ms);

}  // namespace brevanto_test

#endif  // TESTS_SUPPORT_DESCRIPTOR_PASSING_H_
