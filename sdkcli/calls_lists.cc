// Lists that the program edits entry by entry. The engine only takes a list as a whole, so an
// addition or removal reads the list, changes it here and writes the whole list back.

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "sdkcli/arguments.h"
#include "sdkcli/calls.h"
#include "sdkcli/jsonprinter.h"
#include "sdklibrary/csdkinterface.h"

namespace {

bool sameEntry(const DomainSlot& a, const DomainSlot& b) {
  return std::strncmp(a, b, sizeof(DomainSlot)) == 0;
}
bool sameEntry(const in_addr& a, const in_addr& b) { return a.s_addr == b.s_addr; }
bool sameEntry(const in6_addr& a, const in6_addr& b) {
  return std::memcmp(&a, &b, sizeof(in6_addr)) == 0;
}
bool sameEntry(const BrevantoSDK_ProtocolPortPair& a, const BrevantoSDK_ProtocolPortPair& b) {
  return a.protocol == b.protocol && a.port == b.port && a.portRangeEnd == b.portRangeEnd;
}
// A queue is known by its DSCP value alone.
bool sameEntry(const BrevantoSDK_DSCPQueue& a, const BrevantoSDK_DSCPQueue& b) {
  return a.dscp == b.dscp;
}

void copyEntry(DomainSlot& to, const DomainSlot& from) {
  std::snprintf(to, sizeof(DomainSlot), "%.*s", static_cast<int>(sizeof(DomainSlot) - 1), from);
}
template <typename Entry>
void copyEntry(Entry& to, const Entry& from) {
  to = from;
}

// An added queue whose value is listed already replaces that queue's settings in place.
template <typename Entry>
constexpr bool kReplacesInPlace = false;
template <>
constexpr bool kReplacesInPlace<BrevantoSDK_DSCPQueue> = true;

template <typename R>
uint32_t inexactLists(const R& record) {
  if constexpr (requires { record.inexactLists; }) {
    return record.inexactLists;
  } else {
    return 0;
  }
}

// The record bit of a list member, by its entry type; DSCP queues have none.
template <typename Entry>
uint32_t listBit() {
  if constexpr (std::is_same_v<Entry, DomainSlot>) return BrevantoSDK_TrafficList_Domains;
  if constexpr (std::is_same_v<Entry, in_addr>) return BrevantoSDK_TrafficList_IPv4;
  if constexpr (std::is_same_v<Entry, in6_addr>) return BrevantoSDK_TrafficList_IPv6;
  if constexpr (std::is_same_v<Entry, BrevantoSDK_ProtocolPortPair>) {
    return BrevantoSDK_TrafficList_Ports;
  }
  return 0;
}

template <typename R, typename Entry, size_t N, typename Count>
struct EditedList {
  const char* name;
  R (*read)(BrevantoSDK*, BrevantoSDK_Callback<R>, void*);
  R (*write)(BrevantoSDK*, Count, const Entry*, BrevantoSDK_Callback<R>, void*);
  void (*print)(const R*);
  Entry (R::*list)[N];
  Count R::*count;
};

// A refusal of the program's own, printed as the library prints its errors.
int refuse(const char* list, const char* why) {
  BrevantoSDK_BaseResult refusal{};
  refusal.error = true;
  refusal.errorType = BrevantoSDK_ErrorType_SdkError;
  std::snprintf(refusal.errorMessage, sizeof(refusal.errorMessage), "The %s list %s", list, why);
  printError(&refusal);
  return 1;
}

// The list as read, or null after printing why it cannot be edited.
template <typename R, typename Entry, size_t N, typename Count>
std::unique_ptr<R> readList(const EditedList<R, Entry, N, Count>& l) {
  std::unique_ptr<R> record(new R(l.read(sdk, nullptr, nullptr)));
  if (record->error) {
    printError(record.get());
    return nullptr;
  }
  if ((inexactLists(*record) & listBit<Entry>()) != 0) {
    refuse(l.name, "was not read exactly as the engine holds it, so it is not written back");
    return nullptr;
  }
  return record;
}

template <typename R, typename Entry, size_t N, typename Count>
int writeList(const EditedList<R, Entry, N, Count>& l, size_t count, const Entry* entries) {
  const std::unique_ptr<R> answer(
      new R(l.write(sdk, static_cast<Count>(count), entries, nullptr, nullptr)));
  if (answer->error) {
    printError(answer.get());
    return 1;
  }
  l.print(answer.get());
  return 0;
}

template <typename R, typename Entry, size_t N, typename Count>
int addEntries(const EditedList<R, Entry, N, Count>& l, int count, const Entry* entries) {
  const std::unique_ptr<R> record = readList(l);
  if (!record) return 1;
  Entry(&list)[N] = (*record).*(l.list);
  size_t n = std::min<size_t>((*record).*(l.count), N);
  for (int given = 0; given < count; ++given) {
    const Entry& entry = entries[given];
    size_t found = 0;
    while (found < n && !sameEntry(list[found], entry)) ++found;
    if (found < n) {
      if constexpr (kReplacesInPlace<Entry>) copyEntry(list[found], entry);
      continue;
    }
    if (n == N) {
      char why[64];
      std::snprintf(why, sizeof(why), "holds at most %zu entries, so nothing is added", N);
      return refuse(l.name, why);
    }
    copyEntry(list[n++], entry);
  }
  return writeList(l, n, list);
}

template <typename R, typename Entry, size_t N, typename Count>
int removeEntries(const EditedList<R, Entry, N, Count>& l, int count, const Entry* entries) {
  const std::unique_ptr<R> record = readList(l);
  if (!record) return 1;
  const Entry(&list)[N] = (*record).*(l.list);
  const size_t n = std::min<size_t>((*record).*(l.count), N);
  struct Kept {
    Entry entries[N];
  };
  const auto kept = std::make_unique<Kept>();
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) {
    bool stays = true;
    for (int given = 0; given < count && stays; ++given)
      stays = !sameEntry(list[i], entries[given]);
    if (stays) copyEntry(kept->entries[k++], list[i]);
  }
  return writeList(l, k, kept->entries);
}

template <typename R, typename Entry, size_t N, typename Count>
EditedList<R, Entry, N, Count> editedList(
    const char* name, R (*read)(BrevantoSDK*, BrevantoSDK_Callback<R>, void*),
    R (*write)(BrevantoSDK*, Count, const Entry*, BrevantoSDK_Callback<R>, void*),
    void (*print)(const R*), Entry (R::*list)[N], Count R::*count) {
  return {name, read, write, print, list, count};
}

}  // namespace

#define SDKCLI_DEFINE_EDIT(add, rem, Entry, title, R, read, write, print, listMember, countMember) \
  int add(int count, const Entry* entries) {                                                       \
    return addEntries(editedList(title, read, write, print, &R::listMember, &R::countMember),      \
                      count, entries);                                                             \
  }                                                                                                \
  int rem(int count, const Entry* entries) {                                                       \
    return removeEntries(editedList(title, read, write, print, &R::listMember, &R::countMember),   \
                         count, entries);                                                          \
  }
SDKCLI_EDITED_LISTS(SDKCLI_DEFINE_EDIT)
#undef SDKCLI_DEFINE_EDIT
