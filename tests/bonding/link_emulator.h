#ifndef TESTS_BONDING_LINK_EMULATOR_H_
#define TESTS_BONDING_LINK_EMULATOR_H_

#include <cstdint>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace brevanto_test {

// How one direction of an emulated link treats the frames it carries.
struct LinkDirection {
  int64_t delay_us = 0;
  int64_t jitter_us = 0;  // each frame's delay is drawn from delay +- jitter, never below 0
  uint32_t loss_ppm = 0;  // frames lost per million
  bool blackhole = false;
  uint64_t forwarded = 0;
  uint64_t dropped = 0;
};

// The run-time state of a link emulator and the text commands that change it. Direction
// "ab" carries frames from device a to device b, "ba" the other way. Commands, one a line:
//   set <ab|ba|both> [delay_ms=F] [jitter_ms=F] [loss_pct=F] [blackhole=0|1]
//   show | stats | quit
// Each is answered by one line, "ok ..." with the state after it or "error <why>"; a set
// applies all of its fields or none. Not thread-safe.
class LinkEmulatorState {
 public:
  enum Direction { kAb = 0, kBa = 1 };

  std::string HandleCommand(const std::string& line);
  std::string Describe() const;
  std::string DescribeCounters() const;

  LinkDirection& direction(Direction d) { return directions_[d]; }
  const LinkDirection& direction(Direction d) const { return directions_[d]; }
  bool quit_requested() const { return quit_; }
  // Set when a command turned a blackhole on: the emulator then drops what it holds.
  bool TakeBlackholeRaised();

 private:
  LinkDirection directions_[2];
  bool quit_ = false;
  bool blackhole_raised_ = false;
};

// A user-space layer-2 bridge between two network devices of the calling namespace: every
// frame one device receives leaves through the other after the direction's delay, unless it
// is lost or blackholed. Frames of one direction leave in the order they came (jitter
// stretches gaps, it never reorders). Rate limits are the devices' own queueing disciplines.
// Runs on the thread that calls Run(); the control socket is served on the same thread.
class LinkEmulator {
 public:
  struct Options {
    std::string device_a;
    std::string device_b;
    std::string control_path;  // a Unix stream socket path, made by Open()
    uint64_t seed = 1;
    int64_t max_seconds = 3600;
    size_t max_queued_frames = 20000;  // per direction; beyond it frames are dropped
  };

  explicit LinkEmulator(const Options& options);
  ~LinkEmulator();
  LinkEmulator(const LinkEmulator&) = delete;
  LinkEmulator& operator=(const LinkEmulator&) = delete;

  // Opens both packet sockets and the control socket; false with `*error` set on failure.
  bool Open(std::string* error);
  // Bridges until quit, a stop signal, the run-time limit or a device that went away.
  // Returns the process exit code.
  int Run();

  LinkEmulatorState& state() { return state_; }

 private:
  struct Frame {
    int64_t due_ns;
    std::vector<uint8_t> bytes;
  };

  void Receive(int from);
  void SendDue(int64_t now_ns);
  void ServeControl(size_t index);
  void AcceptControl();
  int64_t NextDueNs() const;

  Options options_;
  LinkEmulatorState state_;
  int packet_fds_[2] = {-1, -1};
  int ifindex_[2] = {0, 0};
  int control_fd_ = -1;
  std::vector<int> clients_;
  std::vector<std::string> client_buffers_;
  std::deque<Frame> queues_[2];
  int64_t last_due_ns_[2] = {0, 0};
  std::mt19937_64 random_;
  bool device_gone_ = false;
  std::vector<uint8_t> buffer_;
};

// Puts a token-bucket filter on `device`'s egress: `rate_kbit`, a queue of about 50 ms of
// the rate and at least 32 KB. Runs the system's "tc" without a shell.
bool ShapeDevice(const std::string& device, uint64_t rate_kbit, std::string* error);

// Monotonic clock in nanoseconds; the same in every namespace of the machine.
int64_t MonotonicNs();

}  // namespace brevanto_test

#endif  // TESTS_BONDING_LINK_EMULATOR_H_
