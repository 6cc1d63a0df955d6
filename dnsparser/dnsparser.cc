#include "dnsparser/dnsparser.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <vector>

#include "rtc_base/logging.h"
#include "rtc_base/time_utils.h"

namespace brevanto::packetfiltering {
namespace {

constexpr int kHeaderLength = 12;
constexpr int kMaxQuestions = 4;
constexpr int kMaxAnswers = 20;
constexpr uint8_t kOpcodeMask = 0x78;
constexpr uint8_t kPointerBits = 0xC0;
// Fixed part of a resource record after its owner name: type, class, TTL, data length.
constexpr int kRecordFixedLength = 10;
constexpr int kMinRecordLength = 13;
constexpr int kMaxPointerDepth = 15;
constexpr size_t kMaxLabelText = 126;
constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeCname = 5;
constexpr uint16_t kTypeAaaa = 28;
// A flood of compressed questions must not flood the log.
constexpr int64_t kNotLinearLogIntervalMs = 1000;
constexpr char kNotLinearLine[] = "skip_name not linear!";

uint16_t ReadBE16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

bool IsPointer(uint8_t byte) { return (byte & kPointerBits) == kPointerBits; }

int SkipName(const uint8_t* data, int length, bool& compressed) {
  compressed = false;
  int i = 0;
  while (i < length) {
    const uint8_t label = data[i];
    if (label == 0) return i + 1;
    if (IsPointer(label)) {
      compressed = true;
      return -1;
    }
    if (label & 0x80) return -1;
    // The label and at least the zero byte after it must follow.
    if (label >= length - i - 1) return -1;
    i += label + 1;
  }
  return -1;
}

// Appends the name at `offset` to `name`; returns the length of what this call appended (the
// text of its labels and of the names its pointers lead to), or -1.
int AppendName(std::string& name, int offset, const uint8_t* message, int length, int depth) {
  if (offset <= 0 || offset >= length || depth > kMaxPointerDepth) return -1;
  const size_t start = name.size();
  int i = offset;
  // Every step moves forwards inside the message; pointers only go backwards and are
  // bounded by the depth, so the walk ends.
  for (;;) {
    const uint8_t label = message[i];
    if (label == 0) return static_cast<int>(name.size() - start);
    if (IsPointer(label)) {
      if (i + 1 >= length) return -1;
      const int target = ((label & 0x3F) << 8) | message[i + 1];
      if (target >= i) return -1;
      const bool joined = name.size() > start;
      if (joined) name.push_back('.');
      const int appended = AppendName(name, target, message, length, depth + 1);
      if (appended < 0) return -1;
      if (joined && appended == 0) name.pop_back();
      return static_cast<int>(name.size() - start);
    }
    // The label's bytes and the byte after them lie inside the message.
    if (i + 1 + label >= length) return -1;
    if (name.size() - start + label > kMaxLabelText) return -1;
    if (name.size() > start) name.push_back('.');
    name.append(reinterpret_cast<const char*>(message + i + 1), label);
    i += label + 1;
  }
}

// Bytes that the owner name at `offset` takes in its record: its labels up to and including
// the zero byte or a two-byte pointer. -1 when it runs past the message.
int EncodedNameLength(const uint8_t* message, int length, int offset) {
  int i = offset;
  while (i < length) {
    const uint8_t label = message[i];
    if (label == 0) return i + 1 - offset;
    if (IsPointer(label)) return i + 1 < length ? i + 2 - offset : -1;
    i += label + 1;
  }
  return -1;
}

class CnameTrackerImpl : public CnameTracker {
 public:
  explicit CnameTrackerImpl(bool trackPaths) : trackPaths_(trackPaths) {}

  void addCname(const std::string& owner, const std::string& target) override {
    if (owner == target) return;
    aliases_[target] = owner;
  }

  name_path_tuple getWithPath(const std::string& name) override {
    const auto memo = memo_.find(name);
    if (memo != memo_.end()) return memo->second;
    name_path_tuple result;
    auto push = [&](const std::string& step) {
      if (!trackPaths_) return;
      result.path = result.path.empty() ? step : step + PATH_SEP + result.path;
    };
    // Each step adds a name not seen before, so the walk ends within the alias map's size.
    std::vector<const std::string*> visited{&name};
    const std::string* current = &name;
    for (;;) {
      const auto alias = aliases_.find(*current);
      if (alias == aliases_.end()) break;
      const std::string& owner = alias->second;
      if (std::any_of(visited.begin(), visited.end(), [&](const std::string* seen) { return *seen == owner; })) break;
      push(*current);
      current = &owner;
      visited.push_back(current);
    }
    push(*current);
    result.root = *current;
    memo_[name] = result;
    return result;
  }

  void clear() override {
    aliases_.clear();
    memo_.clear();
  }

 private:
  // CNAME target -> the owner whose record points at it.
  std::map<std::string, std::string> aliases_;
  std::map<std::string, name_path_tuple> memo_;
  const bool trackPaths_;
};

class DnsParserImpl : public DnsParser {
 public:
  DnsParserImpl(DnsParserListener* listener, std::unique_ptr<CnameTracker> tracker, bool firstNameOnly)
      : listener_(listener), firstNameOnly_(firstNameOnly), tracker_(std::move(tracker)) {}

  int parse(const char* message, int length) override {
    const auto* m = reinterpret_cast<const uint8_t*>(message);
    if (!m || length < kHeaderLength || (m[2] & kOpcodeMask) != 0) return -1;
    const int questions = ReadBE16(m + 4);
    const int answers = ReadBE16(m + 6);
    if (questions > kMaxQuestions || answers > kMaxAnswers) return -1;
    int end = kHeaderLength;
    if (questions > 0) {
      const int consumed = readQuestions(m, length, questions);
      if (consumed < 0 || kHeaderLength + consumed > length) return -1;
      end += consumed;
    }
    if (answers > 0) readAnswers(m, length, end, answers);
    return 0;
  }

 private:
  int readQuestions(const uint8_t* m, int length, int count) {
    int remaining = length - kHeaderLength;
    int p = kHeaderLength;
    for (int i = 0; i < count; ++i) {
      if (remaining <= 0) return -1;
      bool compressed = false;
      const int size = SkipName(m + p, remaining, compressed);
      if (size < 0) {
        if (compressed) logNotLinear();
        return -1;
      }
      const int zero = size - 1;
      // Type and class follow the zero byte.
      if (zero + 5 > remaining) return -1;
      if (listener_) {
        question_.assign(reinterpret_cast<const char*>(m + p), size);
        reDotName(question_.data(), size);
        // Drop the zero byte and the leading dot.
        question_.pop_back();
        if (!question_.empty()) question_.erase(0, 1);
        listener_->onDnsReq(ReadBE16(m + p + zero + 1), question_);
      }
      p += zero + 5;
      remaining -= zero + 5;
    }
    return length - kHeaderLength - remaining;
  }

  int readAnswers(const uint8_t* m, int length, int start, int count) {
    tracker_->clear();
    first_.clear();
    int pos = start;
    for (int i = 0; i < count; ++i) {
      const int left = length - pos;
      if (left < kMinRecordLength) return -1;
      const int encoded = IsPointer(m[pos]) ? 2 : EncodedNameLength(m, length, pos);
      if (encoded < 0) return -1;
      // A leading pointer must point before the record; the name reader checks that.
      if (dnsReadName(owner_, pos, m, length, 0) <= 0) return -1;
      if (encoded + kRecordFixedLength > left) return -1;
      const uint8_t* fixed = m + pos + encoded;
      const uint16_t type = ReadBE16(fixed);
      const int dataLength = ReadBE16(fixed + 8);
      if (encoded + kRecordFixedLength + dataLength > left) return -1;
      if (first_.empty()) first_ = owner_;
      const uint8_t* data = fixed + kRecordFixedLength;
      if (type == kTypeA && dataLength >= 4) {
        in_addr address;
        std::memcpy(&address, data, sizeof(address));
        report(address);
      } else if (type == kTypeAaaa && dataLength >= 16) {
        in6_addr address;
        std::memcpy(&address, data, sizeof(address));
        report(address);
      } else if (type == kTypeCname && !firstNameOnly_) {
        const int dataOffset = pos + encoded + kRecordFixedLength;
        if (dnsReadName(target_, dataOffset, m, length, 0) > 0 && target_ != owner_)
          tracker_->addCname(owner_, target_);
      }
      pos += encoded + kRecordFixedLength + dataLength;
    }
    return pos - start;
  }

  template <typename Address>
  void report(const Address& address) {
    if (!listener_) return;
    if (firstNameOnly_) {
      listener_->onDnsRec(address, first_, empty_);
      return;
    }
    const name_path_tuple named = tracker_->getWithPath(owner_);
    listener_->onDnsRec(address, named.root, named.path);
  }

  void logNotLinear() {
    const int64_t now = rtc::TimeMillis();
    if (logged_ && now - lastNotLinearLogMs_ < kNotLinearLogIntervalMs) return;
    logged_ = true;
    lastNotLinearLogMs_ = now;
    RTC_LOG(LS_WARNING) << kNotLinearLine;
  }

  DnsParserListener* const listener_;
  const bool firstNameOnly_;
  std::unique_ptr<CnameTracker> tracker_;
  // Scratch texts, reused from message to message.
  std::string question_;
  std::string owner_;
  std::string first_;
  std::string target_;
  const std::string empty_;
  bool logged_ = false;
  int64_t lastNotLinearLogMs_ = 0;
};

}  // namespace

std::unique_ptr<DnsParser> DnsParserNew(DnsParserListener* listener, bool trackPaths, bool firstNameOnly) {
  return std::make_unique<DnsParserImpl>(listener, CnameTrackerNew(trackPaths), firstNameOnly);
}

std::unique_ptr<CnameTracker> CnameTrackerNew(bool trackPaths) {
  return std::make_unique<CnameTrackerImpl>(trackPaths);
}

int skip_name(const uint8_t* data, int length) {
  bool compressed;
  return data ? SkipName(data, length, compressed) : -1;
}

void reDotName(char* data, int length) {
  int i = 0;
  while (i < length) {
    const auto label = static_cast<uint8_t>(data[i]);
    if (label == 0) return;
    data[i] = '.';
    i += label + 1;
  }
}

int dnsReadName(std::string& name, int offset, const uint8_t* message, int length, int depth) {
  name.clear();
  if (!message) return -1;
  return AppendName(name, offset, message, length, depth);
}

}  // namespace brevanto::packetfiltering
