#include "peer/peer_admin.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "peer/peer_channel.h"
#include "peer/program_support.h"
#include "webrtc/brevanto_connection.h"

namespace brevanto_test {
namespace {

// A decimal number in [low, high] and nothing else.
bool ParseNumber(const std::string& text, long low, long high, long* value) {
  if (text.empty() || text.size() > 6) return false;
  long result = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    result = result * 10 + (c - '0');
  }
  if (result < low || result > high) return false;
  *value = result;
  return true;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  if (text == "-") return true;
  if (text.empty() || text.size() % 2 != 0) return false;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < text.size(); i += 2) {
    const int high = nibble(text[i]);
    const int low = nibble(text[i + 1]);
    if (high < 0 || low < 0) return false;
    bytes->push_back(static_cast<uint8_t>(high * 16 + low));
  }
  return true;
}

std::string ListAnswer(PeerChannel* channel) {
  std::string answer = "{\"connections\":[";
  bool first = true;
  for (const auto& c : channel->connections()) {
    answer += first ? "" : ",";
    first = false;
    answer += "{\"id\":" + std::to_string(c->Id()) + ",\"remote_id\":" + std::to_string(c->RemoteId()) +
              ",\"protocol\":\"" + channel->ListenerOf(c.get()) + "\",\"remote\":\"" +
              c->remote_candidate().address().ToString() + "\",\"usable\":" + (c->IsUsable() ? "true" : "false") +
              ",\"sockets\":" + std::to_string(c->number_internal_write_connections()) + CongestionFields(*c) + "}";
  }
  answer += "],\"rules_pending\":" + std::to_string(channel->pending_packet_rules()) +
            ",\"dropped\":" + std::to_string(channel->packets_dropped()) +
            ",\"delayed\":" + std::to_string(channel->packets_delayed()) +
            ",\"withheld\":" + std::to_string(channel->control_messages_withheld()) + "}\n";
  return answer;
}

}  // namespace

bool ParseAdminCommand(const std::string& line, AdminCommand* command, std::string* error) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string word; in >> word && words.size() < 8;) words.push_back(word);
  *command = AdminCommand();
  long a = 0, b = 0, c = 0;
  if (words.empty()) {
    *error = "empty command";
    return false;
  }
  const std::string& verb = words[0];
  if (verb == "list" && words.size() == 1) {
    command->kind = AdminCommand::Kind::kList;
    return true;
  }
  if (verb == "inject" && (words.size() == 3 || words.size() == 4)) {
    if (!ParseNumber(words[1], 0, 255, &a) || !ParseHex(words[2], &command->payload) ||
        (words.size() == 4 && !ParseNumber(words[3], 1, 255, &b))) {
      *error = "usage: inject CODE HEX|- [CONN]";
      return false;
    }
    command->kind = AdminCommand::Kind::kInject;
    command->code = static_cast<uint8_t>(a);
    command->connection_id = static_cast<uint8_t>(b);
    return true;
  }
  if ((verb == "drop" && words.size() == 3) || (verb == "delay" && words.size() == 4)) {
    if (!ParseNumber(words[1], 0, 65535, &a) || !ParseNumber(words[2], 0, 65535, &b) ||
        (verb == "delay" && !ParseNumber(words[3], 1, 10000, &c))) {
      *error = verb == "drop" ? "usage: drop FLOW SEQ" : "usage: delay FLOW SEQ MS";
      return false;
    }
    command->kind = verb == "drop" ? AdminCommand::Kind::kDrop : AdminCommand::Kind::kDelay;
    command->flow = static_cast<uint16_t>(a);
    command->sequence = static_cast<uint16_t>(b);
    command->delay_ms = static_cast<int>(c);
    return true;
  }
  if (verb == "withhold" && words.size() == 3 && words[1] == "echoes" && (words[2] == "on" || words[2] == "off")) {
    command->kind = AdminCommand::Kind::kWithholdEchoes;
    command->on = words[2] == "on";
    return true;
  }
  *error = "unknown command";
  return false;
}

std::string RunAdminCommand(const AdminCommand& command, PeerChannel* channel) {
  switch (command.kind) {
    case AdminCommand::Kind::kList:
      return ListAnswer(channel);
    case AdminCommand::Kind::kInject:
      if (!channel->InjectControlMessage(command.code, command.payload, command.connection_id)) {
        return "{\"error\":\"no such connection\"}\n";
      }
      return "{\"ok\":\"inject\",\"code\":" + std::to_string(command.code) +
             ",\"bytes\":" + std::to_string(command.payload.size()) + "}\n";
    case AdminCommand::Kind::kDrop:
    case AdminCommand::Kind::kDelay: {
      const bool drop = command.kind == AdminCommand::Kind::kDrop;
      channel->AddPacketRule(command.flow, command.sequence,
                             drop ? PeerChannel::PacketAction::kDrop : PeerChannel::PacketAction::kDelay,
                             command.delay_ms);
      return std::string("{\"ok\":\"") + (drop ? "drop" : "delay") + "\",\"flow\":" + std::to_string(command.flow) +
             ",\"sequence\":" + std::to_string(command.sequence) + "}\n";
    }
    case AdminCommand::Kind::kWithholdEchoes:
      channel->set_withhold_echoes(command.on);
      return std::string("{\"ok\":\"withhold\",\"echoes\":") + (command.on ? "true" : "false") + "}\n";
  }
  return "{\"error\":\"unknown command\"}\n";
}

AdminSocket::~AdminSocket() {
  thread_->Clear(this);
  if (fd_ >= 0) close(fd_);
  if (!path_.empty()) unlink(path_.c_str());
}

bool AdminSocket::Open(const std::string& path) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return false;
  fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return false;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const mode_t old_mask = umask(077);
  const bool bound = bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  umask(old_mask);
  if (!bound || listen(fd_, 4) != 0) return false;
  path_ = path;
  thread_->PostDelayed(RTC_FROM_HERE, kPollMs, this);
  return true;
}

void AdminSocket::OnMessage(rtc::Message*) {
  for (int i = 0; i < 8; ++i) {
    const int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) break;
    Serve(client);
    close(client);
  }
  thread_->PostDelayed(RTC_FROM_HERE, kPollMs, this);
}

void AdminSocket::Serve(int client) {
  pollfd p{client, POLLIN, 0};
  char line[512] = {};
  if (poll(&p, 1, 500) != 1) return;
  const ssize_t n = read(client, line, sizeof(line) - 1);
  if (n <= 0) return;
  std::string text(line, static_cast<size_t>(n));
  text = text.substr(0, text.find_first_of("\r\n"));
  AdminCommand command;
  std::string error;
  std::string answer;
  if (!ParseAdminCommand(text, &command, &error)) {
    answer = "{\"error\":\"" + error + "\"}\n";
  } else if (!channel_) {
    answer = "{\"error\":\"between sessions\"}\n";
  } else {
    answer = RunAdminCommand(command, channel_);
  }
  (void)write(client, answer.data(), answer.size());
}

int SendAdminCommand(const std::string& path, const std::string& command) {
  sockaddr_un address{};
  if (path.size() >= sizeof(address.sun_path)) return std::fputs("admin path too long\n", stderr), 1;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.c_str(), path.size());
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    return std::fprintf(stderr, "cannot reach the peer at %s\n", path.c_str()), 1;
  }
  const std::string line = command + "\n";
  std::string answer;
  if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
    pollfd p{fd, POLLIN, 0};
    char buffer[4096];
    for (int i = 0; i < 64 && poll(&p, 1, 2000) == 1; ++i) {
      const ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      answer.append(buffer, static_cast<size_t>(n));
    }
  }
  close(fd);
  std::fputs(answer.c_str(), stdout);
  return answer.empty() ? 1 : 0;
}

}  // namespace brevanto_test
