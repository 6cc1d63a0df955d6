/*
 * Exercises signals and their receivers through a shared log of strings that records which slot
 * ran, in what order and with which arguments. The tests then end the life of either side, outside
 * and during an emission, and check that the other side has dropped the connection.
 */
#include "rtc_base/sigslot.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// The log is borrowed, so each test declares it before its receivers. The name prefix tells apart
// receivers that write to the same log.
class Receiver : public sigslot::has_slots<> {
 public:
  explicit Receiver(std::vector<std::string>* log, std::string name = "r") : log_(log), name_(std::move(name)) {}
  void OnZero() { log_->push_back(name_ + ":0"); }
  void OnTwo(int a, const std::string& b) { log_->push_back(name_ + ":" + std::to_string(a) + b); }
  void OnEight(int a, int b, int c, int d, int e, int f, int g, int h) {
    log_->push_back(name_ + ":" + std::to_string(a + b + c + d + e + f + g + h));
  }

 private:
  std::vector<std::string>* log_;
  std::string name_;
};

TEST(SigslotTest, SlotsRunInConnectionOrderWithTheirArguments) {
  std::vector<std::string> log;
  Receiver a(&log, "a");
  Receiver b(&log, "b");
  sigslot::signal0<> zero;
  sigslot::signal2<int, const std::string&> two;
  sigslot::signal8<int, int, int, int, int, int, int, int> eight;
  zero.connect(&a, &Receiver::OnZero);
  zero.connect(&b, &Receiver::OnZero);
  two.connect(&b, &Receiver::OnTwo);
  eight.connect(&a, &Receiver::OnEight);
  zero();
  two(7, "x");
  eight(1, 2, 3, 4, 5, 6, 7, 8);
  // The eight arguments add up to 36, so a dropped or repeated one would show in the sum.
  EXPECT_EQ(log, (std::vector<std::string>{"a:0", "b:0", "b:7x", "a:36"}));
}

TEST(SigslotTest, ReceiverDestructionDisconnects) {
  std::vector<std::string> log;
  sigslot::signal0<> signal;
  {
    Receiver gone(&log, "gone");
    signal.connect(&gone, &Receiver::OnZero);
    EXPECT_FALSE(signal.is_empty());
  }
  // Nothing disconnected explicitly; the receiver's destructor removed the connection from the
  // signal.
  EXPECT_TRUE(signal.is_empty());
  signal();
  EXPECT_TRUE(log.empty());
}

TEST(SigslotTest, SignalDestructionLeavesReceiverUsable) {
  std::vector<std::string> log;
  Receiver r(&log);
  {
    sigslot::signal0<> signal;
    signal.connect(&r, &Receiver::OnZero);
  }
  // The dead signal must have taken itself off r's list, because r's own destruction later goes
  // through the signals it still knows.
  sigslot::signal0<> other;
  other.connect(&r, &Receiver::OnZero);
  other();
  EXPECT_EQ(log.size(), 1u);
}

TEST(SigslotTest, SlotMayDisconnectTheNextSlotDuringEmission) {
  std::vector<std::string> log;
  sigslot::signal0<> signal;
  auto victim = std::make_unique<Receiver>(&log, "victim");
  // Kill runs first and destroys the receiver whose slot is next in line. The emission must cope
  // with that connection vanishing from the list it is walking.
  struct Killer : public sigslot::has_slots<> {
    void Kill() { victim->reset(); }
    std::unique_ptr<Receiver>* victim;
  } killer;
  killer.victim = &victim;
  signal.connect(&killer, &Killer::Kill);
  signal.connect(victim.get(), &Receiver::OnZero);
  signal();
  EXPECT_TRUE(log.empty()) << "the destroyed receiver is not called";
  // The killer's own connection is still there.
  EXPECT_FALSE(signal.is_empty());
}

TEST(SigslotTest, SingleThreadedPolicyWorksAlike) {
  struct Plain : public sigslot::has_slots<sigslot::single_threaded> {
    void On(int v) { sum += v; }
    int sum = 0;
  } plain;
  sigslot::signal1<int, sigslot::single_threaded> signal;
  signal.connect(&plain, &Plain::On);
  signal(2);
  signal(3);
  EXPECT_EQ(plain.sum, 5);
  // Disconnecting by receiver leaves the sum at 2 + 3 = 5 when 10 is emitted afterwards.
  signal.disconnect(&plain);
  signal(10);
  EXPECT_EQ(plain.sum, 5);
}

}  // namespace
