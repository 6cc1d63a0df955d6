#include "base/packet_trace_logging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "base/process_paths.h"
#include "support/temp_dir.h"

namespace brevanto {
namespace {

using brevanto_test::ReadFileText;
using brevanto_test::TempDir;
using brevanto_test::WriteFileText;

TEST(PacketTraceLoggingTest, CreatesBothTraceFilesWithTheirHeaderRows) {
  TempDir dir;
  setPersistentDataPath(dir.path().c_str());
  ASSERT_TRUE(WriteFileText(dir.File("rxlog.tsv"), "rows of an earlier run\n"));
  {
    Logging logging;
    Logging::Instance = &logging;
    logging.GetRXLog() << "1\tc1\n";
    logging.GetRXLog().flush();
  }
  EXPECT_EQ(Logging::Instance, nullptr);
  EXPECT_EQ(ReadFileText(dir.File("rxlog.tsv")),
            "time\tconnection\tlength\tpayload\tinband\tflow\tseqno\tconn seqno\tflags\trx time\ttx time\t"
            "total latency\trecv Mbps\tIP Proto\tSource\tDestination\n1\tc1\n");
  EXPECT_EQ(ReadFileText(dir.File("txlog.tsv")),
            "time\tconnection\tlength\tpayload\tinband\tflow\tseqno\tconn seqno\tflags\ttx time\ttotal latency\t"
            "bytes inflight\tinflight window\tsend Mbps\tIP Proto\tSource\tDestination\n");
  struct stat st;
  ASSERT_EQ(stat(dir.File("txlog.tsv").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  setPersistentDataPath("");
}

TEST(PacketTraceLoggingTest, UnopenableFilesLeaveFailedStreams) {
  TempDir dir;
  setPersistentDataPath(dir.File("missing").c_str());
  Logging logging;
  EXPECT_FALSE(logging.GetRXLog().is_open());
  EXPECT_FALSE(logging.GetTXLog().is_open());
  setPersistentDataPath("");
}

}  // namespace
}  // namespace brevanto
