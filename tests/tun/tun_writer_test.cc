/*
 * Drives a TunWriter whose platform writes are replaced by an in-memory recorder, so that
 * queueing, waking, retry and drop behaviour can be checked without a device. Tests queue text
 * packets from their own thread, while Start and Stop run on a separate writer thread through
 * blocking calls. The recorder is shared by both threads, so its state is kept under one mutex and
 * tests wait on a condition variable instead of sleeping. To get a known number of waiting
 * buffers, a test holds the writer thread inside a task, queues, and then lets it go.
 */
#include "tun/tun_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/packet.h"
#include "rtc_base/thread.h"
#include "rtc_base/time_utils.h"
#include "support/log_capture.h"

namespace brevanto {
namespace {

// Records what reaches the platform; the first `refusals` attempts fail with `error`.
class RecordingWriter : public TunWriter {
 public:
  std::vector<std::string> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }
  int Attempts() {
    std::lock_guard<std::mutex> lock(mutex_);
    return attempts_;
  }
  void Refuse(int count, int error) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_ = count;
    error_ = error;
  }
  // Waits (bounded) until the platform was asked `count` times.
  bool WaitForAttempts(int count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return attempts_ >= count; });
  }
  // Waits (bounded) until `count` writes reached the platform.
  bool WaitForWritten(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return written_.size() >= count; });
  }

 protected:
  bool WriteInternal(uint64_t, const uint8_t* data, size_t length, int* error) override {
    // The attempt is counted and announced before the refusal is decided, so Attempts() includes
    // refused writes while Written() holds only accepted ones. `error` is set only on a refusal.
    std::lock_guard<std::mutex> lock(mutex_);
    ++attempts_;
    changed_.notify_all();
    if (refusals_ > 0) {
      --refusals_;
      *error = error_;
      return false;
    }
    written_.emplace_back(reinterpret_cast<const char*>(data), length);
    changed_.notify_all();
    return true;
  }
  bool WritePacketInternal(Packet* packet, int* error) override {
    // Packets go through the same recorder as raw data, so both kinds share one order, one attempt
    // count and one refusal budget.
    return WriteInternal(0, packet->GetPacketPayload(), packet->GetPayloadLength(), error);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> written_;
  int attempts_ = 0;
  int refusals_ = 0;
  int error_ = 0;
};

rtc::scoped_refptr<Packet> TextPacket(const std::string& text) {
  rtc::scoped_refptr<Packet> packet(Packet::Create(text.size() + Packet::HEADER_LENGTH + 16));
  packet->SetPacketPayload(text);
  return packet;
}

class TunWriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    thread_ = rtc::Thread::CreateWithSocketServer();
    thread_->SetName("tun-tx", nullptr);
    thread_->Start();
  }
  void TearDown() override {
    // Stop has to run on the writer thread, so it comes before the thread itself is stopped; a
    // blocking call needs a thread that still runs its tasks.
    thread_->BlockingCall([&] { writer_.Stop(); });
    thread_->Stop();
  }
  void Start() {
    thread_->BlockingCall([&] { writer_.Start(); });
  }
  void Write(const std::string& text) {
    // The local reference ends when this method returns, so a packet that is still queued lives on
    // only through a reference held by the writer.
    rtc::scoped_refptr<Packet> packet = TextPacket(text);
    // Starting at -1 makes the later check for 0 show that WritePacket set the value.
    int error = -1;
    EXPECT_TRUE(writer_.WritePacket(packet.get(), &error));
    EXPECT_EQ(error, 0);
  }
  // Runs `body` while the writer thread is held in a task, so that wakes pile up.
  template <class Body>
  void WhileWriterBusy(Body body) {
    std::mutex mutex;
    std::condition_variable released;
    bool go = false;
    bool holding = false;
    thread_->PostTask([&] {
      std::unique_lock<std::mutex> lock(mutex);
      holding = true;
      released.notify_all();
      released.wait_for(lock, std::chrono::seconds(10), [&] { return go; });
    });
    {
      // The writer thread must be inside the task before the body queues anything.
      std::unique_lock<std::mutex> lock(mutex);
      released.wait_for(lock, std::chrono::seconds(10), [&] { return holding; });
    }
    body();
    {
      std::lock_guard<std::mutex> lock(mutex);
      go = true;
    }
    released.notify_all();
    // The posted task uses this function's locals by reference. Tasks run in order, so this empty
    // call returns only after the holding task has ended, and the locals can then go out of scope.
    thread_->BlockingCall([] {});
  }

  std::unique_ptr<rtc::Thread> thread_;
  RecordingWriter writer_;
};

TEST_F(TunWriterTest, BurstWakesAtFirstPacketAndEveryTwentiethAndWritesInOrder) {
  Start();
  std::vector<std::string> expected;
  WhileWriterBusy([&] {
    for (int i = 0; i < 100; ++i) {
      expected.push_back("packet-" + std::to_string(i));
      Write(expected.back());
    }
    // The first packet, then 20, 40, 60, 80 and 100 while at least 20 wait.
    EXPECT_EQ(writer_.WakeCount(), 6u);
  });
  ASSERT_TRUE(writer_.WaitForWritten(100));
  EXPECT_EQ(writer_.Written(), expected);
}

TEST_F(TunWriterTest, RawDataIsCopiedAtQueueTime) {
  Start();
  std::string bytes = "from the proxy";
  int error = -1;
  EXPECT_TRUE(writer_.WriteData(0, reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &error));
  EXPECT_EQ(error, 0);
  // Overwriting the source with the same length changes the bytes in place, so a writer that had
  // kept only the pointer would write a row of x.
  bytes.assign(bytes.size(), 'x');
  ASSERT_TRUE(writer_.WaitForWritten(1));
  EXPECT_EQ(writer_.Written().front(), "from the proxy");
}

TEST_F(TunWriterTest, WritesQueuedBeforeStartAreDrainedByStart) {
  for (int i = 0; i < 5; ++i) Write("early-" + std::to_string(i));
  EXPECT_EQ(writer_.QueuedBuffers(), 5u);
  Start();
  ASSERT_TRUE(writer_.WaitForWritten(5));
  EXPECT_EQ(writer_.Written().front(), "early-0");
  EXPECT_EQ(writer_.QueuedBuffers(), 0u);
}

TEST_F(TunWriterTest, RefusedWriteStaysAtHeadAndIsRetriedAfterADelayWithoutSpinning) {
  // The fake clock is in place before Start, so the retry delay passes only when the test advances
  // it.
  rtc::ScopedFakeClock clock;
  Start();
  writer_.Refuse(1, EAGAIN);
  WhileWriterBusy([&] {
    Write("first");
    Write("second");
  });
  // The refusal ended the pass; nothing else was tried while the clock stands still.
  ASSERT_TRUE(writer_.WaitForAttempts(1));
  thread_->BlockingCall([] {});
  // A retry posted without delay during the first round trip would run before this second one
  // ends, and the attempt count below would show it.
  thread_->BlockingCall([] {});
  EXPECT_EQ(writer_.Attempts(), 1);
  EXPECT_EQ(writer_.QueuedBuffers(), 2u);

  clock.AdvanceTimeMillis(TunWriter::kRetryDelayMs);
  ASSERT_TRUE(writer_.WaitForWritten(2));
  EXPECT_EQ(writer_.Written(), (std::vector<std::string>{"first", "second"}));
  // Three attempts: "first" refused, "first" accepted, "second" accepted.
  EXPECT_EQ(writer_.Attempts(), 3);
}

TEST_F(TunWriterTest, OtherFailuresDropTheBufferWithAnErrorLine) {
  brevanto_test::LogCapture log;
  Start();
  writer_.Refuse(1, EIO);
  WhileWriterBusy([&] {
    Write("lost");
    Write("kept");
  });
  ASSERT_TRUE(writer_.WaitForWritten(1));
  EXPECT_EQ(writer_.Written(), std::vector<std::string>{"kept"});
  EXPECT_TRUE(log.Contains("Failed to write packet to TUN, error = " + std::string(std::strerror(EIO)) + "(" +
                           std::to_string(EIO) + ")"));
}

TEST_F(TunWriterTest, StatsAfterStopShowZeroCountersAndTheWaitingBuffers) {
  Start();
  Write("one");
  ASSERT_TRUE(writer_.WaitForWritten(1));
  // "one" was written before the stop, yet the stats below must report 0 packets written, so Stop
  // has to clear the counters.
  thread_->BlockingCall([&] { writer_.Stop(); });
  Write("waits");
  Write("waits too");
  brevanto_test::LogCapture log;
  writer_.LogStats();
  EXPECT_TRUE(log.Contains("-----Tun Writer-----"));
  // 14 bytes are "waits" (5) plus "waits too" (9); both were queued after Stop and stay unwritten.
  EXPECT_TRUE(log.Contains("Packets queued: 2, Bytes queued: 14"));
  EXPECT_TRUE(log.Contains("Packets written: 0, Bytes written: 0"));
  EXPECT_TRUE(log.Contains("Write queue size: 2, Last write time: "));
  EXPECT_EQ(writer_.Written().size(), 1u);
}

}  // namespace
}  // namespace brevanto
