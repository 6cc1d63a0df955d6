// brevanto_test_usage_writer: opens a usage database and writes tagged batches of speed-test
// results to it, each in one transaction, until it is killed, so that a test can check what
// a kill at any moment leaves in the file. Test code only.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <json/value.h>

#include "app/usage/brevanto_db.h"
#include "rtc_base/logging.h"

namespace {

constexpr char kUsage[] =
    "usage: brevanto_test_usage_writer --db FILE [--temp FILE] [--mode open|write|copy]\n"
    "                                  [--run R] [--batch-size N] [--batches N] [--pause-at TEXT]\n"
    "                                  [--max-seconds N]\n"
    "\n"
    "Opens the usage database FILE (with the working copy FILE given by --temp) and then:\n"
    "  open   closes it again (an upgrade or a copy at the start is all it does);\n"
    "  write  writes batches of N results, each in one transaction, plus one result on its own,\n"
    "         printing \"committed B\" once batch B is in the file;\n"
    "  copy   as write, and copies the working copy back after each batch.\n"
    "Every result carries R (default 0) as \"run\". --batches stops after that many batches (default: until killed). --pause-at stops the\n"
    "program, printing \"paused\", at the first log line that holds TEXT. The program ends by\n"
    "itself after --max-seconds (default 60).\n";

// Stops the program where a log line shows that it reached a chosen point, to be killed there.
class PauseAtLine : public rtc::LogSink {
 public:
  explicit PauseAtLine(std::string text) : text_(std::move(text)) {}
  void OnLogMessage(const std::string& message) override {
    if (message.find(text_) == std::string::npos) return;
    std::printf("paused\n");
    std::fflush(stdout);
    while (true) pause();
  }

 private:
  std::string text_;
};

void Say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string db_path, temp_path, mode = "write", pause_at;
  long run = 0, batch_size = 20, batches = -1, max_seconds = 60;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (i + 1 >= argc) {
      std::fprintf(stderr, "%s needs a value\n%s", arg.c_str(), kUsage);
      return 2;
    }
    const std::string value = argv[++i];
    if (arg == "--db") {
      db_path = value;
    } else if (arg == "--temp") {
      temp_path = value;
    } else if (arg == "--mode") {
      mode = value;
    } else if (arg == "--pause-at") {
      pause_at = value;
    } else if (arg == "--run") {
      run = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--batch-size") {
      batch_size = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--batches") {
      batches = std::strtol(value.c_str(), nullptr, 10);
    } else if (arg == "--max-seconds") {
      max_seconds = std::strtol(value.c_str(), nullptr, 10);
    } else {
      std::fprintf(stderr, "unknown option %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (db_path.empty() || (mode != "open" && mode != "write" && mode != "copy") || batch_size < 1 ||
      max_seconds < 1) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  alarm(static_cast<unsigned>(max_seconds));

  PauseAtLine pauser(pause_at);
  if (!pause_at.empty()) rtc::LogMessage::AddLogToStream(&pauser, rtc::LS_INFO);

  using brevanto::BrevantoDb;
  BrevantoDb::Init(rtc::Pathname(db_path), temp_path.empty() ? rtc::Pathname() : rtc::Pathname(temp_path));
  BrevantoDb* db = BrevantoDb::_instance.load();
  if (!db->db()) {
    std::fprintf(stderr, "could not open %s\n", db_path.c_str());
    BrevantoDb::Deinit();
    return 1;
  }
  Say("started");
  for (long batch = 1; mode != "open" && batch != batches + 1; ++batch) {
    {
      BrevantoDb::Transaction transaction = db->transaction();
      for (long index = 0; index < batch_size; ++index) {
        Json::Value result(Json::objectValue);
        result["kind"] = "batch";
        result["run"] = Json::Int64(run);
        result["batch"] = Json::Int64(batch);
        result["index"] = Json::Int64(index);
        result["size"] = Json::Int64(batch_size);
        db->addSpeedtestResult(result);
      }
    }
    Json::Value single(Json::objectValue);
    single["kind"] = "single";
    single["run"] = Json::Int64(run);
    single["batch"] = Json::Int64(batch);
    db->addSpeedtestResult(single);
    if (mode == "copy") db->thread()->Post(RTC_FROM_HERE, db, BrevantoDb::MSG_COPY_TO_PERSISTENT);
    db->thread()->BlockingCall([] {});
    Say("committed " + std::to_string(batch));
  }
  BrevantoDb::Deinit();
  if (!pause_at.empty()) rtc::LogMessage::RemoveLogToStream(&pauser);
  Say("closed");
  return 0;
}
