/*
 * Opens two tab-separated trace files in the temporary-data folder and writes a flushed header row
 * to each. Both stay open for the object's lifetime; the destructor withdraws the shared instance
 * pointer before it closes them.
 */
#include "base/packet_trace_logging.h"

#include <initializer_list>
#include <string>

#include "base/private_file.h"
#include "base/process_paths.h"

namespace brevanto {
namespace {

void OpenWithHeader(std::ofstream& stream, const char* name, std::initializer_list<const char*> columns) {
  OpenPrivateFile(stream, std::string(getTemporaryDataPath()) + "/" + name, std::ios::out | std::ios::trunc);
  if (!stream.is_open()) return;
  // The separator is empty before the first column and a tab afterwards, so the row neither starts
  // nor ends with a tab.
  const char* separator = "";
  for (const char* column : columns) {
    stream << separator << column;
    separator = "\t";
  }
  stream << "\n";
  stream.flush();
}

}  // namespace

Logging* Logging::Instance = nullptr;

Logging::Logging() {
  OpenWithHeader(rx_, "rxlog.tsv",
                 {"time", "connection", "length", "payload", "inband", "flow", "seqno", "conn seqno", "flags",
                  "rx time", "tx time", "total latency", "recv Mbps", "IP Proto", "Source", "Destination"});
  OpenWithHeader(tx_, "txlog.tsv",
                 {"time", "connection", "length", "payload", "inband", "flow", "seqno", "conn seqno", "flags",
                  "tx time", "total latency", "bytes inflight", "inflight window", "send Mbps", "IP Proto",
                  "Source", "Destination"});
}

Logging::~Logging() {
  // The test leaves the pointer alone when it names a different logger.
  if (Instance == this) Instance = nullptr;
  // A failed close leaves the stream marked failed; nothing else is to be done about it.
  if (rx_.is_open()) rx_.close();
  if (tx_.is_open()) tx_.close();
}

}  // namespace brevanto
