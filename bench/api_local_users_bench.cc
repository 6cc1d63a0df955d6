// The local API's per-connection user check: one exact socket-table lookup in the kernel,
// then the policy (the user database only for users other than root and the engine's own).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "app/api/local_user_admission.h"
#include "app/api/peer_credentials.h"
#include "procinfo/sock_diag.h"

namespace {

// A loopback TCP connection of this process: the client end and the accepted end.
class LoopbackPair {
 public:
  LoopbackPair() {
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener_, 1) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      return;
    }
    client_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(client_, reinterpret_cast<sockaddr*>(&address), length) != 0) return;
    accepted_ = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
  }
  ~LoopbackPair() {
    for (int fd : {accepted_, client_, listener_}) {
      if (fd >= 0) close(fd);
    }
  }
  int accepted() const { return accepted_; }

 private:
  int listener_ = -1;
  int client_ = -1;
  int accepted_ = -1;
};

void BM_PeerCredentials_LookupPeerSocketOwner(benchmark::State& state) {
  LoopbackPair pair;
  rtc::SockDiag diag;
  brevanto::PeerSocketOwner owner;
  std::string error;
  for (auto _ : state) {
    if (!brevanto::LookupPeerSocketOwner(&diag, pair.accepted(), &owner, &error)) {
      state.SkipWithError(error.c_str());
      break;
    }
    benchmark::DoNotOptimize(owner);
  }
}
BENCHMARK(BM_PeerCredentials_LookupPeerSocketOwner)->Unit(benchmark::kMicrosecond);

// The whole decision for a connection of the engine's own user: lookup and policy.
void BM_LocalUserAdmission_OwnUserConnection(benchmark::State& state) {
  LoopbackPair pair;
  int tag = 0;
  for (auto _ : state) {
    if (!brevanto::LocalUserAdmission::OnConnectionAccepted(&tag, pair.accepted())) {
      state.SkipWithError("refused");
      break;
    }
  }
  brevanto::LocalUserAdmission::OnConnectionDestroyed(&tag);
}
BENCHMARK(BM_LocalUserAdmission_OwnUserConnection)->Unit(benchmark::kMicrosecond);

// The user database's part for another user: an account that is not in the group, so its
// primary group and its group list are both read. Arg: the uid ("nobody" by default).
void BM_LocalUserAdmission_GroupMemberLookup(benchmark::State& state) {
  const uint32_t uid = static_cast<uint32_t>(state.range(0));
  constexpr uint32_t kOtherGroup = 54321;
  for (auto _ : state) benchmark::DoNotOptimize(brevanto::LocalUserAdmission::IsGroupMember(uid, kOtherGroup));
}
BENCHMARK(BM_LocalUserAdmission_GroupMemberLookup)->Arg(65534)->Unit(benchmark::kMicrosecond);

}  // namespace
