// DNS messages through the parser, in both of its modes, and the CNAME tracker.

#include "dnsparser/dnsparser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include "packetfiltering/payload_builders.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto::packetfiltering {
namespace {

using namespace brevanto_test;  // NOLINT: the payload builders

// Writes every report as one line: "? type name" for a question, "address name [path]" for
// an answer.
class Recorder : public DnsParserListener {
 public:
  // inet_ntop writes the canonical text of an address. The expected lines must use that spelling,
  // for IPv6 the lower-case form with the longest zero run shortened, as in "2001:db8::8".
  void onDnsRec(in_addr address, const std::string& name, const std::string& path) override {
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &address, text, sizeof(text));
    add(text, name, path);
  }
  void onDnsRec(in6_addr address, const std::string& name, const std::string& path) override {
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &address, text, sizeof(text));
    add(text, name, path);
  }
  void onDnsReq(uint16_t questionType, const std::string& name) override {
    lines.push_back("? " + std::to_string(questionType) + " " + name);
  }

  // Grows over every parse that uses this recorder, in the order of the callbacks. A test that
  // reuses a recorder has to clear it between messages.
  std::vector<std::string> lines;

 private:
  // An empty path is dropped together with its space, so "address name" means that the parser gave
  // no path, while a path equal to the name shows the name twice.
  void add(const std::string& address, const std::string& name, const std::string& path) {
    lines.push_back(address + " " + name + (path.empty() ? "" : " " + path));
  }
};

Bytes A(const char* text) { return V4(text); }

// Selects the two flags given to DnsParserNew. kFirstName puts an address under the owner name of
// the first answer, even if its own record belongs to a CNAME target; kTracking follows the CNAME
// records back from the address's own owner and adds the path.
enum Mode { kFirstName, kTracking };

// One row of the table: `result` is what parse returns, 0 or -1, and `reports` the exact lines in
// order. The two are independent, since a message that fails may already have reported its earlier
// questions.
struct Case {
  const char* what;
  Mode mode;
  Bytes message;
  int result;
  std::vector<std::string> reports;
};

// Answer records whose owner is a pointer to the question name at offset 12.
Bytes AtQuestion(uint16_t type, const Bytes& data) { return DnsRecord(DnsPointer(12), type, data); }

// A response with one question for example.com whose second answer's owner is reached
// through `pointers` successive compression pointers; the first answer (an ignored TXT
// record) carries the chain.
Bytes PointerChain(int pointers) {
  // The owner of the second answer is itself a pointer, so the TXT data holds only `pointers` - 1
  // links. With 3 pointers the question ends at 12 + 13 + 4 = 29 and the chain starts at 41: the
  // link at 41 points to 12, the link at 43 points to 41, and the owner points to 43.
  Bytes message = Concat({DnsHeader(kDnsResponse, 1, 2), DnsQuestion(DnsName("example.com"), 1)});
  const size_t txt = message.size();
  const size_t chain_start = txt + 2 + 10;  // after the TXT record's pointer owner and fixed part
  Bytes chain;
  // The first link points at the question name, every further one at the link before it.
  for (int i = 0; i < pointers - 1; ++i) {
    // A link takes two bytes, so link i - 1 lies at chain_start + 2 * (i - 1). Every pointer thus
    // leads backwards; a forward one would be refused for its direction and the depth limit would
    // never be reached.
    const Bytes link = DnsPointer(i == 0 ? 12 : chain_start + 2 * (i - 1));
    chain.insert(chain.end(), link.begin(), link.end());
  }
  // The parser skips type 16 without interpreting its data, so the links can sit there as plain
  // bytes until the second owner leads into them.
  const Bytes first = DnsRecord(DnsPointer(12), 16, chain);
  message.insert(message.end(), first.begin(), first.end());
  // The last link has index `pointers` - 2. With a single pointer there is no link at all, and the
  // owner goes straight to the question name.
  const Bytes owner = DnsPointer(pointers == 1 ? 12 : chain_start + 2 * (pointers - 2));
  const Bytes second = DnsRecord(owner, 1, A("192.0.2.1"));
  message.insert(message.end(), second.begin(), second.end());
  return message;
}

// Runs one message through a new parser, so no tracker state passes from one call to the next.
// `result` must not be null. The parser gets the address of the local recorder, which is declared
// first and therefore outlives it.
std::vector<std::string> Parse(Mode mode, const Bytes& message, int* result) {
  Recorder recorder;
  // The second argument turns on the tracked paths, the third the first-name mode. These modes set
  // exactly one of them; a later test covers the case with both false.
  std::unique_ptr<DnsParser> parser = DnsParserNew(&recorder, mode == kTracking, mode == kFirstName);
  *result = parser->parse(reinterpret_cast<const char*>(message.data()), static_cast<int>(message.size()));
  return recorder.lines;
}

TEST(DnsParserTest, MessagesAndWhatTheyReport) {
  const Bytes chain =
      DnsResponse("shop.example.com", 1,
                  {{"shop.example.com", 5, DnsName("edge.example.net")}, {"edge.example.net", 1, A("192.0.2.7")}});
  const Bytes three_links = DnsResponse("a.example.com", 1,
                                        {{"a.example.com", 5, DnsName("b.cdn.example.net")},
                                         {"b.cdn.example.net", 5, DnsName("c.edge.example.net")},
                                         {"c.edge.example.net", 1, A("192.0.2.8")},
                                         {"c.edge.example.net", 28, V6("2001:db8::8")}});
  // The address belongs to b.example. Walking back gives a.example, whose own source is b.example
  // again; that name was already met, so the walk stops with a.example as the root and the path
  // a.example||b.example.
  const Bytes cycle = DnsResponse("a.example", 1,
                                  {{"a.example", 5, DnsName("b.example")},
                                   {"b.example", 5, DnsName("a.example")},
                                   {"b.example", 1, A("192.0.2.9")}});
  // Each record takes 13 bytes of owner name, 10 fixed bytes and 4 of address, 27 in all. Cutting
  // 27 + 5 bytes off the end removes the fourth record and leaves 22 bytes of the third, which
  // ends inside its data length field.
  const Bytes four_answers = DnsResponse("example.com", 1,
                                         {{"example.com", 1, A("192.0.2.1")},
                                          {"example.com", 1, A("192.0.2.2")},
                                          {"example.com", 1, A("192.0.2.3")},
                                          {"example.com", 1, A("192.0.2.4")}});
  // 63 characters is the longest label DNS allows. Two of them with a dot make 127 characters,
  // which an answer's owner may still have, because the 126 limit is checked before a label is
  // added and only 63 characters stand before the second. A third label, even of one character, is
  // then refused.
  const std::string l63a(63, 'a'), l63b(63, 'b');

  // Offsets in the rows are summed from the parts before them. 12 + 13 + 4 is header, question
  // name, and type with class, so it is where the first answer begins: a pointer placed there with
  // that value points to itself, and 2 more points just past it. Likewise 12 + 11 + 4 + 11 + 10 is
  // the start of the CNAME's own data, so that target refers to itself and can't be read.
  std::vector<Case> cases = {
      // Header and counts.
      {"empty 12-byte message", kFirstName, DnsHeader(kDnsResponse, 0, 0), 0, {}},
      {"11 bytes", kFirstName, Truncated(DnsHeader(kDnsResponse, 0, 0), 11), -1, {}},
      {"opcode 2 (status)", kFirstName, DnsResponse("example.com", 1, {}, 0x1000), -1, {}},
      {"opcode bits of an inverse query", kFirstName, DnsResponse("example.com", 1, {}, 0x0800), -1, {}},
      {"4 questions", kFirstName,
       Concat({DnsHeader(kDnsQuery, 4, 0), DnsQuestion(DnsName("a.example"), 1), DnsQuestion(DnsName("b.example"), 28),
               DnsQuestion(DnsName("c.example"), 65), DnsQuestion(DnsName("d.example"), 1)}),
       0, {"? 1 a.example", "? 28 b.example", "? 65 c.example", "? 1 d.example"}},
      {"5 questions", kFirstName,
       Concat({DnsHeader(kDnsQuery, 5, 0), DnsQuestion(DnsName("a.example"), 1), DnsQuestion(DnsName("b.example"), 1),
               DnsQuestion(DnsName("c.example"), 1), DnsQuestion(DnsName("d.example"), 1),
               DnsQuestion(DnsName("e.example"), 1)}),
       -1, {}},
      {"21 answers fail before any report", kFirstName,
       Concat({DnsHeader(kDnsResponse, 1, 21), DnsQuestion(DnsName("example.com"), 1),
               AtQuestion(1, A("192.0.2.1"))}),
       -1, {}},
      {"20 answers", kFirstName,
       [] {
         // 20 is the highest answer count the parser accepts; the row before has 21 and is refused
         // from the header alone.
         Bytes m = Concat({DnsHeader(kDnsResponse, 1, 20), DnsQuestion(DnsName("example.com"), 1)});
         for (int i = 0; i < 20; ++i) {
           const Bytes r = AtQuestion(1, {192, 0, 2, static_cast<uint8_t>(i)});
           m.insert(m.end(), r.begin(), r.end());
         }
         return m;
       }(),
       0,
       [] {
         std::vector<std::string> lines = {"? 1 example.com"};
         for (int i = 0; i < 20; ++i) lines.push_back("192.0.2." + std::to_string(i) + " example.com");
         return lines;
       }()},

      // Question names.
      {"query for example.com, type 28", kFirstName, DnsResponse("example.com", 28, {}, kDnsQuery), 0,
       {"? 28 example.com"}},
      {"question of the root name", kFirstName, Concat({DnsHeader(kDnsQuery, 1, 0), DnsQuestion({0}, 2)}), 0, {"? 2 "}},
      {"compressed question name", kFirstName,
       Concat({DnsHeader(kDnsQuery, 2, 0), DnsQuestion(DnsName("example.com"), 1), DnsQuestion(DnsPointer(12), 1)}),
       -1, {"? 1 example.com"}},
      {"label length byte 0x80", kFirstName, Concat({DnsHeader(kDnsQuery, 1, 0), DnsQuestion({0x80, 'a', 0}, 1)}), -1,
       {}},
      {"label longer than the message", kFirstName,
       Concat({DnsHeader(kDnsQuery, 1, 0), Bytes{9, 'a', 'b', 0, 0, 1, 0, 1}}),
       -1, {}},
      {"question without its class", kFirstName, Truncated(DnsResponse("example.com", 1, {}, kDnsQuery), 12 + 13 + 2),
       -1, {}},
      {"question count beyond the message", kFirstName,
       Concat({DnsHeader(kDnsQuery, 2, 0), DnsQuestion(DnsName("example.com"), 1)}), -1, {"? 1 example.com"}},
      {"a question name may pass 126 characters", kFirstName,
       DnsResponse(l63a + "." + l63b + ".example", 1, {}, kDnsQuery), 0, {"? 1 " + l63a + "." + l63b + ".example"}},

      // Answers in the first-name mode.
      {"one question, four answers", kFirstName, four_answers, 0,
       {"? 1 example.com", "192.0.2.1 example.com", "192.0.2.2 example.com", "192.0.2.3 example.com",
        "192.0.2.4 example.com"}},
      {"CNAME chain under the first name", kFirstName, chain, 0,
       {"? 1 shop.example.com", "192.0.2.7 shop.example.com"}},
      {"AAAA answer", kFirstName, DnsResponse("example.com", 28, {{"example.com", 28, V6("2001:db8::1")}}), 0,
       {"? 28 example.com", "2001:db8::1 example.com"}},
      {"owner through a pointer to the question", kFirstName,
       Concat({DnsHeader(kDnsResponse, 1, 1), DnsQuestion(DnsName("example.com"), 1), AtQuestion(1, A("192.0.2.1"))}),
       0,
       {"? 1 example.com", "192.0.2.1 example.com"}},
      {"owner as a label followed by a pointer", kFirstName,
       Concat({DnsHeader(kDnsResponse, 1, 1), DnsQuestion(DnsName("example.com"), 1),
               DnsRecord(Concat({Bytes{3, 'w', 'w', 'w'}, DnsPointer(12)}), 1, A("192.0.2.1"))}),
       0, {"? 1 example.com", "192.0.2.1 www.example.com"}},
      {"a query's answers are read alike", kFirstName,
       DnsResponse("example.com", 1, {{"example.com", 1, A("192.0.2.1")}}, kDnsQuery), 0,
       {"? 1 example.com", "192.0.2.1 example.com"}},
      {"A record with 2 data bytes is skipped", kFirstName,
       DnsResponse("example.com", 1, {{"example.com", 1, {1, 2}}, {"example.com", 1, A("192.0.2.2")}}), 0,
       {"? 1 example.com", "192.0.2.2 example.com"}},
      {"other record types are skipped", kFirstName,
       DnsResponse("example.com", 1, {{"example.com", 16, Text("\x04text")}, {"example.com", 1, A("192.0.2.2")}}), 0,
       {"? 1 example.com", "192.0.2.2 example.com"}},
      {"answers without a question", kFirstName,
       Concat({DnsHeader(kDnsResponse, 0, 1), DnsRecord(DnsName("example.com"), 1, A("192.0.2.1"))}), 0,
       {"192.0.2.1 example.com"}},
      {"answer section cut inside the third record", kFirstName,
       Truncated(four_answers, four_answers.size() - 27 - 5), 0,
       {"? 1 example.com", "192.0.2.1 example.com", "192.0.2.2 example.com"}},
      {"data length beyond the message", kFirstName,
       [&] {
         Bytes m = DnsResponse("example.com", 1,
                               {{"example.com", 1, A("192.0.2.1")}, {"example.com", 1, A("192.0.2.2")}});
         // The message ends with two length bytes and four address bytes, so size - 5 is the low
         // byte of the length. It changes from 4 to 40 with only 4 bytes left, and the record is
         // dropped while the first one stays reported.
         m[m.size() - 5] = 40;  // the second record's data length
         return m;
       }(),
       0, {"? 1 example.com", "192.0.2.1 example.com"}},
      {"owner pointer to itself", kFirstName,
       Concat({DnsHeader(kDnsResponse, 1, 1), DnsQuestion(DnsName("example.com"), 1),
               DnsRecord(DnsPointer(12 + 13 + 4), 1, A("192.0.2.1"))}),
       0, {"? 1 example.com"}},
      {"owner pointer forwards", kFirstName,
       Concat({DnsHeader(kDnsResponse, 1, 1), DnsQuestion(DnsName("example.com"), 1),
               DnsRecord(DnsPointer(12 + 13 + 4 + 2), 1, A("192.0.2.1"))}),
       0, {"? 1 example.com"}},
      {"root owner", kFirstName,
       Concat({DnsHeader(kDnsResponse, 1, 1), DnsQuestion(DnsName("example.com"), 1),
               DnsRecord({0}, 1, A("192.0.2.1"))}),
       0, {"? 1 example.com"}},
      {"owner read through 15 pointers", kTracking, PointerChain(15), 0,
       {"? 1 example.com", "192.0.2.1 example.com example.com"}},
      {"owner read through 16 pointers", kTracking, PointerChain(16), 0, {"? 1 example.com"}},
      {"owner of two 63-character labels", kFirstName,
       DnsResponse("x.example", 1, {{l63a + "." + l63b, 1, A("192.0.2.1")}}), 0,
       {"? 1 x.example", "192.0.2.1 " + l63a + "." + l63b}},
      {"owner whose text passes 126 characters before a label", kFirstName,
       DnsResponse("x.example", 1, {{l63a + "." + l63b + ".c", 1, A("192.0.2.1")}}), 0, {"? 1 x.example"}},
      {"owner label of 127 characters", kFirstName,
       DnsResponse("x.example", 1, {{std::string(127, 'z'), 1, A("192.0.2.1")}}), 0, {"? 1 x.example"}},

      // The tracking mode.
      {"CNAME chain with its path", kTracking, chain, 0,
       {"? 1 shop.example.com", "192.0.2.7 shop.example.com shop.example.com||edge.example.net"}},
      {"three-name chain with its path", kTracking, three_links, 0,
       {"? 1 a.example.com", "192.0.2.8 a.example.com a.example.com||b.cdn.example.net||c.edge.example.net",
        "2001:db8::8 a.example.com a.example.com||b.cdn.example.net||c.edge.example.net"}},
      {"a CNAME cycle ends", kTracking, cycle, 0, {"? 1 a.example", "192.0.2.9 a.example a.example||b.example"}},
      {"CNAME to itself is ignored", kTracking,
       DnsResponse("a.example", 1, {{"a.example", 5, DnsName("a.example")}, {"a.example", 1, A("192.0.2.1")}}), 0,
       {"? 1 a.example", "192.0.2.1 a.example a.example"}},
      {"CNAME whose target cannot be read is ignored", kTracking,
       Concat({DnsHeader(kDnsResponse, 1, 2), DnsQuestion(DnsName("a.example"), 1),
               DnsRecord(DnsName("a.example"), 5, DnsPointer(12 + 11 + 4 + 11 + 10)),
               DnsRecord(DnsName("b.example"), 1, A("192.0.2.1"))}),
       0, {"? 1 a.example", "192.0.2.1 b.example b.example"}},
      {"an address of an unrelated name keeps that name", kTracking,
       DnsResponse("a.example", 1, {{"a.example", 5, DnsName("b.example")}, {"other.example", 1, A("192.0.2.1")}}), 0,
       {"? 1 a.example", "192.0.2.1 other.example other.example"}},
  };

  // The table fixes a difference between the sections: a bad header or question makes parse return
  // -1, whereas a damaged answer only ends or thins out the reports and the result stays 0.
  // Reports made before the damage stand in both cases.
  for (const Case& c : cases) {
    // 99 is neither of the parser's results, so it can't pass for one.
    int result = 99;
    const std::vector<std::string> reports = Parse(c.mode, c.message, &result);
    EXPECT_EQ(result, c.result) << c.what;
    EXPECT_EQ(reports, c.reports) << c.what;
  }
}

// With both flags false the tracker still finds the root of the chain but yields an empty path, so
// the address line has only two fields.
TEST(DnsParserTest, TrackingWithoutPathsNamesTheRoot) {
  const Bytes chain =
      DnsResponse("shop.example.com", 1,
                  {{"shop.example.com", 5, DnsName("edge.example.net")}, {"edge.example.net", 1, A("192.0.2.7")}});
  Recorder recorder;
  std::unique_ptr<DnsParser> parser = DnsParserNew(&recorder, false, false);
  EXPECT_EQ(parser->parse(reinterpret_cast<const char*>(chain.data()), static_cast<int>(chain.size())), 0);
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"? 1 shop.example.com", "192.0.2.7 shop.example.com"}));

  // The tracker starts afresh with every answer section.
  const Bytes plain = DnsResponse("edge.example.net", 1, {{"edge.example.net", 1, A("192.0.2.7")}});
  recorder.lines.clear();
  EXPECT_EQ(parser->parse(reinterpret_cast<const char*>(plain.data()), static_cast<int>(plain.size())), 0);
  EXPECT_EQ(recorder.lines, (std::vector<std::string>{"? 1 edge.example.net", "192.0.2.7 edge.example.net"}));

  // Without a listener the message is still parsed to its end and the result is the same; only the
  // reports are left out.
  std::unique_ptr<DnsParser> silent = DnsParserNew(nullptr, true, false);
  EXPECT_EQ(silent->parse(reinterpret_cast<const char*>(chain.data()), static_cast<int>(chain.size())), 0);
}

// addCname takes the owner first and its target second, and the tracker looks links up by target,
// which lets it go from an address's name back to the name that was asked for. The flag decides
// whether paths are built.
TEST(DnsParserTest, CnameTrackerWalksBackToTheRoot) {
  std::unique_ptr<CnameTracker> tracker = CnameTrackerNew(true);
  tracker->addCname("a", "b");
  tracker->addCname("b", "c");
  // A target keeps one source only. This replaces b as the source of c, so c leads to x and no
  // longer through b to a, while the link from a to b is untouched.
  tracker->addCname("x", "c");  // a later record for the same target wins
  EXPECT_EQ(tracker->getWithPath("c").root, "x");
  EXPECT_EQ(tracker->getWithPath("c").path, "x||c");
  EXPECT_EQ(tracker->getWithPath("b").path, "a||b");
  // A name that no CNAME leads to is its own root, and its path is that name alone.
  EXPECT_EQ(tracker->getWithPath("unknown").root, "unknown");
  EXPECT_EQ(tracker->getWithPath("unknown").path, "unknown");

  // A longer cycle ends at the first name met twice.
  tracker->clear();
  tracker->addCname("p", "q");
  tracker->addCname("q", "r");
  tracker->addCname("r", "p");
  // From r the walk goes to q and then p. The source of p is r, where the walk began, so it stops
  // there and p counts as the root, although the cycle has no real one.
  const name_path_tuple named = tracker->getWithPath("r");
  EXPECT_EQ(named.root, "p");
  EXPECT_EQ(named.path, "p||q||r");
  // With paths off the path is empty even for an unknown name, where the other tracker returns the
  // name itself.
  EXPECT_EQ(CnameTrackerNew(false)->getWithPath("r").path, "");
}

TEST(DnsParserTest, NameHelpers) {
  const Bytes name = DnsName("www.example.com");
  // The result is the encoded length: 1 + 3, 1 + 7 and 1 + 3 bytes for the labels and 1 for the
  // closing zero make 17. With 16 bytes available the zero is out of reach and the name is
  // refused.
  EXPECT_EQ(skip_name(name.data(), static_cast<int>(name.size())), 17);
  EXPECT_EQ(skip_name(name.data(), 16), -1);
  const Bytes pointer = DnsPointer(12);
  // skip_name accepts plain labels only and doesn't follow pointers, even one that is complete.
  // This is why a compressed question name makes the whole message fail.
  EXPECT_EQ(skip_name(pointer.data(), 2), -1);
  std::string text(name.begin(), name.end());
  // Works in place and keeps the size: each length byte becomes a dot, hence the leading one, and
  // the closing zero remains. The expected text needs the explicit '\0' to reach the same 17
  // characters.
  reDotName(text.data(), static_cast<int>(text.size()));
  EXPECT_EQ(text, std::string(".www.example.com") + '\0');

  // The old content shows that the output string is emptied even when the read fails, so a caller
  // never sees a stale name.
  std::string read = "left over";
  EXPECT_EQ(dnsReadName(read, 0, name.data(), static_cast<int>(name.size()), 0), -1) << "offset 0";
  EXPECT_TRUE(read.empty());
  // Offset 0 is refused, so a filler byte moves the name to offset 1.
  const Bytes message = Concat({Bytes{0xFF}, name});
  // Unlike skip_name, this returns the length of the dotted text, 15 here, and not the 17 bytes
  // the name takes in the message.
  EXPECT_EQ(dnsReadName(read, 1, message.data(), static_cast<int>(message.size()), 0), 15);
  EXPECT_EQ(read, "www.example.com");
  // The last argument is the depth of followed pointers, and 16 is already too deep. It matches
  // the table, where an owner behind 15 pointers is read and one behind 16 is not.
  EXPECT_EQ(dnsReadName(read, 1, message.data(), static_cast<int>(message.size()), 16), -1) << "depth";
  EXPECT_EQ(dnsReadName(read, 1, message.data(), static_cast<int>(message.size()) - 1, 0), -1) << "no zero byte";
}

// The line went to standard output, where a flood of such questions could fill the host's
// pipe and block the engine. It goes to the log, once a second at most.
TEST(DnsParserTest, CompressedQuestionsAreLoggedAtMostOncePerSecond) {
  // Time stands still unless the test advances it, so all 50 messages below arrive at the same
  // instant however slowly the test runs.
  rtc::ScopedFakeClock clock;
  LogCapture log(rtc::LS_WARNING);
  const Bytes compressed =
      Concat({DnsHeader(kDnsQuery, 2, 0), DnsQuestion(DnsName("example.com"), 1), DnsQuestion(DnsPointer(12), 1)});
  std::unique_ptr<DnsParser> parser = DnsParserNew(nullptr, false, true);
  // Has to be paired with GetCapturedStdout, which ends the capture; the comparison at the end
  // shows that nothing was printed in between.
  testing::internal::CaptureStdout();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(parser->parse(reinterpret_cast<const char*>(compressed.data()), static_cast<int>(compressed.size())), -1);
  }
  EXPECT_EQ(log.Count("skip_name not linear!"), 1u);
  // One millisecond short of the limit the line is still held back. The next step brings the total
  // to exactly 1000 and the line appears, so the limit runs from the last logged line and the
  // attempt at 999 doesn't extend it.
  clock.AdvanceTimeMillis(999);
  parser->parse(reinterpret_cast<const char*>(compressed.data()), static_cast<int>(compressed.size()));
  EXPECT_EQ(log.Count("skip_name not linear!"), 1u);
  clock.AdvanceTimeMillis(1);
  parser->parse(reinterpret_cast<const char*>(compressed.data()), static_cast<int>(compressed.size()));
  EXPECT_EQ(log.Count("skip_name not linear!"), 2u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// Mutated and random messages, each in a heap buffer of exactly its size, under the address
// sanitizer.
TEST(DnsParserTest, RandomMessagesNeverReadPastTheirEnd) {
  // The seeds are well-formed so that small changes get past the header into names and records. In
  // the second one offset 29 is the first answer, whose owner is itself a pointer, so the AAAA
  // owner is read through two pointers.
  const std::vector<Bytes> seeds = {
      DnsResponse("shop.example.com", 1,
                  {{"shop.example.com", 5, DnsName("edge.example.net")}, {"edge.example.net", 1, A("192.0.2.7")}}),
      Concat({DnsHeader(kDnsResponse, 1, 2), DnsQuestion(DnsName("example.com"), 28),
              DnsRecord(DnsPointer(12), 5, Concat({Bytes{3, 'c', 'd', 'n'}, DnsPointer(12)})),
              DnsRecord(DnsPointer(29), 28, V6("2001:db8::1"))}),
      PointerChain(6),
  };
  // The fixed seed gives the same sequence in every run, so a failing round can be repeated.
  std::mt19937 random(20260303);
  Recorder recorder;
  // Both parsers live through all rounds, so whatever a damaged message leaves in them meets the
  // next one.
  std::unique_ptr<DnsParser> tracking = DnsParserNew(&recorder, true, false);
  std::unique_ptr<DnsParser> first = DnsParserNew(&recorder, false, true);
  for (int round = 0; round < 20000; ++round) {
    Bytes bytes = seeds[random() % seeds.size()];
    // Every fifth round uses purely random bytes, the others a changed seed. As the parser
    // alternates by odd and even rounds, both parsers get both kinds: round 0 is random for the
    // first-name one, round 5 for the tracking one.
    if (round % 5 == 0) {
      bytes.resize(random() % 200);
      for (uint8_t& b : bytes) b = static_cast<uint8_t>(random());
      // The header is patched only if byte 7, the last one touched, exists; shorter messages stay
      // random.
      if (bytes.size() > 7) {
        // Clears the four opcode bits, since any other opcode is refused at once. The counts are
        // then held to 0 to 4 questions and 0 to 20 answers, the accepted ranges, so that random
        // bytes reach the name and record code.
        bytes[2] &= 0x87;
        bytes[4] = bytes[6] = 0;
        bytes[5] = static_cast<uint8_t>(random() % 5);
        bytes[7] = static_cast<uint8_t>(random() % 21);
      }
    } else {
      // Changes up to three bytes. A seed has at least its 12-byte header, so the modulo never
      // divides by zero.
      for (int n = random() % 4; n > 0; --n) bytes[random() % bytes.size()] = static_cast<uint8_t>(random());
      // About half of these messages are cut to a random length from 0 to the full size.
      bytes.resize(random() % 2 ? random() % (bytes.size() + 1) : bytes.size());
    }
    // A shrunk vector keeps its larger allocation, where a read past the end could go unnoticed.
    // In a block of the message's own size the sanitizer catches the first byte too far.
    std::unique_ptr<char[]> exact(new char[bytes.size() ? bytes.size() : 1]);
    std::memcpy(exact.get(), bytes.data(), bytes.size());
    DnsParser& parser = round % 2 ? *tracking : *first;
    const int result = parser.parse(exact.get(), static_cast<int>(bytes.size()));
    // The contents are arbitrary, so no particular reports can be expected; what must hold is that
    // parse returns one of its two results.
    EXPECT_TRUE(result == 0 || result == -1);
    recorder.lines.clear();
  }
}

}  // namespace
}  // namespace brevanto::packetfiltering
