#ifndef NET_TCP_CCA_H_
#define NET_TCP_CCA_H_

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

// What "auto" puts on a tunnel socket: an algorithm that leaves the pacing to the tunnel's
// own congestion control.
constexpr TcpCcaValue kTcpCcaAutoChoice = TcpCcaValue::kCubic;

// Puts the algorithm on TCP socket `fd`. Nothing is done (empty result) for a negative fd or
// for "system", which keeps the kernel's default. "auto" (and any value outside the
// enumeration) puts kTcpCcaAutoChoice where the kernel allows it and otherwise does nothing,
// silently. A refusal of a named algorithm is logged and reported with status kFailed and
// its errno.
TcpCcaResult TcpCcaApply(int fd, TcpCcaContext context, TcpCcaValue value);

// Applies the choice of the setting "connection_settings"."tcp_cca" (a value that is not a
// string counts as "auto"). An unknown name is logged once per process and does nothing.
TcpCcaResult TcpCcaApplyFromSettings(int fd);

}  // namespace brevanto

#endif  // NET_TCP_CCA_H_
