#ifndef SDKCLI_ARGUMENTS_INTERNAL_H_
#define SDKCLI_ARGUMENTS_INTERNAL_H_

// What the parts of the action routing share: the words of one action and the checks that
// every action uses.

#include <cstddef>
#include <cstring>

namespace arguments {

// The words of one action: w(0) is the action word, w(1) to w(n) the words after it. Parsers
// may write into them (a port word is cut at "/" and "-", a secret is wiped).
struct Words {
  int n;
  char** words;

  char* w(int i) const { return words[i]; }
  // Whether there is a word i and it equals `text` exactly.
  bool is(int i, const char* text) const { return i <= n && std::strcmp(words[i], text) == 0; }
  // The words from w(first) on.
  char** from(int first) const { return words + first; }
};

// "on" gives true, "off" false; any other word is no switch word.
bool onOff(const char* word, bool* on);

// The usage text on standard error; 4.
int unknownAction();

// Value words of an enumeration: the word's value, or false when it names none.
struct Named {
  const char* word;
  int value;
};
template <size_t N>
bool namedValue(const Named (&names)[N], const char* word, int* value) {
  for (const Named& named : names) {
    if (std::strcmp(named.word, word) == 0) {
      *value = named.value;
      return true;
    }
  }
  return false;
}

// The actions whose words are lists.
int dnsAction(const Words& words);
int forwardPortsAction(const Words& words);
int subnetsAction(const Words& words);
int firewallAction(const Words& words);
int streamingAction(const Words& words);
int streamingBypassAction(const Words& words);
int fixedDelayAction(const Words& words);
int residentialProxyAction(const Words& words);
int dscpAction(const Words& words);

// The actions with sub-commands.
int adapterAction(const Words& words);
int networkSharingAction(const Words& words);
int safeBrowsingAction(const Words& words);

}  // namespace arguments

#endif  // SDKCLI_ARGUMENTS_INTERNAL_H_
