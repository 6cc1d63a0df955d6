#ifndef NET_TCP_CCA_H_
#define NET_TCP_CCA_H_

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace brevanto {

// The TCP congestion-control choice of the setting "tcp_cca" for the sockets of tunnel
// connections. Values are stored by name; the numbers are those of the local API.
enum class TcpCcaValue : int {
  kAuto = 0,
  kSystem = 1,
  kBbr = 2,
  kBbr1 = 3,
  kBbr2 = 4,
  kBbr3 = 5,
  kCubic = 6,
  kHtcp = 7,
  kHybla = 8,
  kIllinois = 9,
  kReno = 10,
  kVegas = 11,
  kWestwood = 12,
};

// Who asks for an apply: a socket being registered with or moved within a connection's
// socket group (applied from the settings), or a re-apply to all sockets of a group.
enum class TcpCcaContext : int {
  kSocketRegistered = 0,
  kReapply = 1,
};

struct TcpCcaResult {
  static constexpr int kNothingDone = 0;
  static constexpr int kApplied = 1;
  static constexpr int kFailed = 2;

  int status = kNothingDone;
  int error = 0;          // errno of a failed apply
  std::string algorithm;  // the algorithm's name, empty when nothing was done
};

// The exact, case-sensitive names "auto", "system", "bbr", ..., "westwood"; anything else
// has no value.
std::optional<TcpCcaValue> ToTcpCcaValue(const std::string& name);
// The name; values outside 1 to 12 give "auto".
const char* ToString(TcpCcaValue value);

// The choices above "system" that the running kernel lets this process put on a socket:
// the algorithms it has loaded, or, without CAP_NET_ADMIN, those it allows to everyone.
std::set<TcpCcaValue> TcpCcaAvailable();

// What "auto" puts on a socket whose path was judged free of loss of its own: an algorithm that
// leaves the pacing to the tunnel's own congestion control.
constexpr TcpCcaValue kTcpCcaCleanPathChoice = TcpCcaValue::kCubic;
// What "auto" puts on a socket whose path loses packets without a queue (TcpCcaAutoSelector), and
// on a new socket until its path has been judged.
constexpr TcpCcaValue kTcpCcaLossyPathChoice = TcpCcaValue::kBbr;
// The least retransmission time-out (beyond the smoothed round trip) of a socket on the
// lossy-path choice; the kernel's default is 200 ms. On such a path a segment resent is lost
// again now and then (one in a hundred at 1 % loss), and unless a later segment's
// acknowledgement shows it, only the time-out resends it: all the stream carried behind it waits
// at the far end that long.
constexpr uint32_t kTcpCcaLossyPathRtoMinUs = 50000;

// True for "auto" and for any value outside the enumeration, which reads as "auto".
bool IsTcpCcaAuto(TcpCcaValue value);

// Puts the algorithm on TCP socket `fd`. Nothing is done (empty result) for a negative fd or
// for "system", which keeps the kernel's default. "auto" (and any value outside the
// enumeration) puts kTcpCcaLossyPathChoice, a new socket's choice, where the kernel allows it
// and otherwise does nothing, silently. A refusal of a named algorithm is logged and reported
// with status kFailed and its errno.
TcpCcaResult TcpCcaApply(int fd, TcpCcaContext context, TcpCcaValue value);

// Puts "auto"'s current choice for one socket on TCP socket `fd`, quietly: a refusal leaves the
// kernel's default and logs nothing. The lossy-path choice comes with its retransmission floor
// (kTcpCcaLossyPathRtoMinUs), another one with the system's, where the kernel has the option.
// Nothing is done for a negative fd.
TcpCcaResult TcpCcaApplyAutoChoice(int fd, TcpCcaValue choice);

// Starts the algorithm of "auto"'s `choice` afresh on TCP socket `fd` (through reno, as the
// kernel restarts nothing on a choice it already runs): what it learned is forgotten, its
// retransmission floor kept. Nothing is done to a socket that runs another algorithm. True when
// `choice` runs on the socket again.
bool TcpCcaRestartAutoChoice(int fd, TcpCcaValue choice);

// The bandwidth estimate (bytes per second) of the kernel algorithm on TCP socket `fd`, where it
// keeps one (bbr); 0 otherwise.
uint64_t TcpCcaKernelEstimate(int fd);

// The choice of the setting "connection_settings"."tcp_cca" (a value that is not a string counts
// as "auto"); none for an unknown name, which is logged once per process.
std::optional<TcpCcaValue> TcpCcaFromSettings();

// Applies the choice of the setting "connection_settings"."tcp_cca" (a value that is not a
// string counts as "auto"). An unknown name is logged once per process and does nothing.
TcpCcaResult TcpCcaApplyFromSettings(int fd);

// The part of a TCP socket's kernel statistics that "auto" judges a path by.
struct TcpPathReading {
  uint64_t sentBytes = 0;           // since the socket opened, retransmissions included
  uint64_t retransmittedBytes = 0;  // since the socket opened
  uint32_t srttUs = 0;              // smoothed round trip
  uint32_t minRttUs = 0;            // the least round trip the socket has seen
};

// The per-socket choice of "auto". On a path that loses packets without a queue of its own (a
// lossy hop or radio link rather than a full buffer) a loss-driven algorithm holds the socket far
// below the link whatever the tunnel paces: cubic carries about 2 Mbit/s at 1 % loss and a 60-ms
// round trip. Such a path needs kTcpCcaLossyPathChoice, which does not take that loss for
// congestion; any other path kTcpCcaCleanPathChoice, under which the tunnel's pacing governs.
// An inner flow whose own startup ends at the rate cubic holds (within a second of its start)
// regrows only by its probing, and an idle tunnel's keepalives seldom show the loss before a flow
// starts. So a socket starts presumed lossy, on the lossy-path choice, and moves to the clean-path
// choice once it has sent a stretch (kCleanPathBytes) in which no segment went again but behind a
// queue. A judged socket moves on the rules below: loss without a queue, at the first lost
// segment and among an idle tunnel's keepalives too, moves it to the lossy-path choice, and a
// stretch of readings without loss moves it back. Loss that comes with a grown round trip, at any
// step of the window, is a queue, which the tunnel's own control is there to keep short, and
// moves nothing.
// Fed a reading every quarter of a second by the socket group as acknowledgements arrive, and
// the round trips read in between (NoteRoundTrip); counts readings, not time. The group gives its
// other sockets the choice (Adopt). Not thread-safe.
class TcpCcaAutoSelector {
 public:
  // Milliseconds over which the kernel algorithm's highest estimate is kept.
  static constexpr uint16_t kPeakEstimateMs = 2000;
  // Readings a judgement spans (the oldest is its base): a second.
  static constexpr size_t kWindowReadings = 5;
  // Sent bytes a window needs before its loss counts: fewer segments say little. Two steps of a
  // socket that loss holds at 1.1 Mbit/s hold this much; a socket held near 1.2 Mbit/s (a slow
  // lossy link, or one beside faster links) must be judged too.
  static constexpr uint64_t kJudgedBytes = 64 * 1024;
  // Steps of the window whose retransmissions make a lossy path whatever their size. Not every
  // step: a socket that loss holds near 2 Mbit/s loses a segment in about one step of three.
  static constexpr size_t kLossySteps = 2;
  // Retransmitted bytes per thousand of its own sent bytes up to which a single retransmitting
  // step makes a lossy path already: a segment or two, as random loss takes them. One burst (a
  // startup's overshoot into a buffer whose queue the round trips missed) loses a run of the
  // window and is no path. An inner flow whose own startup ends at the rate cubic holds regrows
  // only by its probing, so the first step's loss is worth acting on.
  static constexpr uint64_t kSingleStepPerMille = 50;
  // A whole window that sent no more than this carried keepalives alone: no flow filled a queue
  // on the path, so a segment it sent again was lost to the path itself (or its acknowledgement
  // was), and the socket moves before a flow starts on it.
  static constexpr uint64_t kIdleWindowBytes = 16 * 1024;
  // Retransmitted bytes per thousand sent from which a path counts as lossy.
  static constexpr uint64_t kLossyPerMille = 3;
  // Below this per ten thousand a judged window counts as free of loss.
  static constexpr uint64_t kCalmPerTenThousand = 5;
  // Successive loss-free windows after which a lossy path's socket moves back: ten seconds.
  static constexpr int kCalmReadings = 40;
  // Bytes a presumed-lossy socket sends with no segment sent again but behind a queue before its
  // path counts as clean: about 700 segments, of which a path with 1 % loss sends again one in a
  // hundred.
  static constexpr uint64_t kCleanPathBytes = 1024 * 1024;
  // The queue a smoothed round trip may show above the minimum for loss to count as the path's:
  // a quarter of the minimum, at least this much.
  static constexpr uint32_t kQueueAllowanceUs = 10000;
  // Milliseconds after which a socket's lossy-path algorithm starts afresh (RefreshDue), well
  // within the ten seconds after which it would probe for its minimum round trip.
  static constexpr uint16_t kLossyChoiceRefreshMs = 6000;

  TcpCcaValue choice() const { return choice_; }
  // Still on a new socket's choice, its path not yet judged.
  bool presumed() const { return presumed_; }
  // Takes the choice another socket of the same path was judged to need, which judges this one's
  // too; true when it changed. A calm stretch starts again.
  bool Adopt(TcpCcaValue choice);
  // A smoothed round trip read between two readings: the step's queue is judged by the largest.
  void NoteRoundTrip(uint32_t srtt_us) { step_peak_srtt_us_ = std::max(step_peak_srtt_us_, srtt_us); }
  // The kernel algorithm's own bandwidth estimate (bytes per second; 0 where it keeps none) at
  // latency-clock time `now`, read as often as the round trips. True when a socket on the
  // lossy-path choice should start its algorithm afresh (TcpCcaRestartAutoChoice): its estimate
  // fell below a quarter of its highest of the last two seconds. That algorithm takes what a
  // socket delivers while it resends its flight after a time-out, from a window of one segment,
  // for the path's rate when the recovery lasts its filter's ten rounds, and regrows by a
  // quarter every eight rounds (seconds on a long path), below the tunnel's pacing; started
  // afresh it finds the path's rate again within a few rounds.
  bool KernelEstimateCollapsed(uint64_t estimate, uint16_t now);
  // True when a socket on the lossy-path choice should start its algorithm afresh at latency-clock
  // time `now` to keep it out of its probe for the minimum round trip: at its first reading (the
  // algorithm's own clock started earlier), after a move (Adopt) and kLossyChoiceRefreshMs after
  // the last start (Refreshed). That algorithm takes its window down to four segments for 200 ms
  // and a round trip whenever ten seconds pass without a round trip below its minimum, which on a
  // path the tunnel paces, with no queue to drain, is every ten seconds: the socket refuses the
  // tunnel's writes for about 280 ms, the flows queue behind it and an inner flow loses most of a
  // second. Started afresh it takes the socket's least round trip for its minimum and keeps the
  // socket's window.
  bool RefreshDue(uint16_t now) const;
  // The algorithm started afresh at `now` (a refresh, or a collapse's restart): its estimate
  // begins anew, and so do the peak that KernelEstimateCollapsed compares it with and the period
  // to the next refresh.
  void Refreshed(uint16_t now);
  // Takes the next reading; true when the choice changed. Counters that went back (another
  // socket behind the same connection) start the window again. `own_start`: the tunnel's own
  // control on the path is still in its start, whose growth may overshoot the path's buffer in a
  // burst that no smoothed round trip shows; a window holding such a reading takes a single
  // retransmitting step for that burst, not for the path's loss (loss in two steps still is),
  // and no step within the start that lost more than random loss takes (StartOvershoot).
  bool Update(const TcpPathReading& reading, bool own_start);
  // The socket's sent bytes at a read (sentBytes of the kernel's statistics); true when they grew
  // since the last such read: the socket carries traffic, and its algorithm's estimate is that
  // of the path now rather than where its last flow left it.
  bool SentSinceLastRead(uint64_t sent_bytes) {
    const bool grew = sent_bytes > last_read_sent_;
    last_read_sent_ = sent_bytes;
    return grew;
  }
  // Retransmitted over sent bytes of the current window (0 without sent bytes).
  double WindowLossRatio() const;
  // A smoothed round trip beyond the allowance of the least one: a queue. None before the least
  // round trip is known.
  static bool Queued(uint32_t srtt_us, uint32_t min_rtt_us);

 private:
  const TcpPathReading& Oldest() const;
  // The window's i-th reading, 0 the oldest.
  const TcpPathReading& At(size_t i) const;
  // The window's i-th step (from reading i - 1 to i) lies within the tunnel's own start and sent
  // again more than random loss takes of what it sent (kSingleStepPerMille): that start's
  // overshoot into a buffer whose queue the round trips missed, which judges no path. The
  // socket's own startup under the tunnel's pacing keeps a window of nearly three times the
  // path's round trip, and a shallow buffer overflows in every such step while the tunnel's
  // start keeps its flight above the path's.
  bool StartOvershoot(size_t i) const;
  // The window's loss makes a lossy path: enough of its bytes went again, in two steps or more,
  // or (where `single_step` allows) in one step that lost no more than random loss takes. The
  // start's overshoot counts neither way.
  bool LossyPath(bool single_step) const;
  // Every step of the window, its base included, kept the smoothed round trip within the
  // allowance of the least one. A full buffer shows its queue only around its overflow: the
  // sender's back-off drains it within a few round trips, and the round trips read at the
  // readings alone would take the overflow for a lossy path.
  bool NoQueueAtAnyStep() const;
  // A presumed-lossy socket's newest step, counted towards or against a clean path; true when it
  // completes one.
  bool CleanStretchDone();
  const TcpPathReading& Newest() const;

  std::array<TcpPathReading, kWindowReadings> readings_{};
  size_t count_ = 0;  // readings held, at most kWindowReadings
  size_t next_ = 0;   // where the next reading goes
  int calm_readings_ = 0;
  uint32_t step_peak_srtt_us_ = 0;  // NoteRoundTrip's largest since the last reading
  uint64_t clean_bytes_ = 0;        // a presumed socket's sent bytes since its last loss
  uint64_t start_sent_mark_ = 0;    // sent bytes at the last reading within the tunnel's own start
  uint64_t last_read_sent_ = 0;     // SentSinceLastRead's
  bool presumed_ = true;
  uint64_t peak_estimate_ = 0;  // the kernel algorithm's highest estimate since peak_time_
  uint16_t peak_time_ = 0;
  bool refreshed_ = false;  // the algorithm started afresh at refresh_time_ (Refreshed)
  uint16_t refresh_time_ = 0;
  TcpCcaValue choice_ = kTcpCcaLossyPathChoice;
};

}  // namespace brevanto

#endif  // NET_TCP_CCA_H_
