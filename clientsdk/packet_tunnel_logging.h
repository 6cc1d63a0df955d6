#ifndef CLIENTSDK_PACKET_TUNNEL_LOGGING_H_
#define CLIENTSDK_PACKET_TUNNEL_LOGGING_H_

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace brevanto {

// Sends a host process's system-log output (which also goes to standard error) into dated
// files "packetTunnelNSLogFile<UTC yyyyMMdd_HHmmss>.txt" in the folder "Brevanto" of the log
// folder, keeping the ten newest by creation date. Any thread; the steps of two threads may
// interleave, as the folder is shared with other processes anyway.
class PacketTunnelLogging {
 public:
  static constexpr char kFilePrefix[] = "packetTunnelNSLogFile";
  static constexpr char kFileSuffix[] = ".txt";
  static constexpr size_t kMaxLogFiles = 10;

  // The creation time of a file in microseconds since 1970; nullopt (with errno) when it
  // cannot be read.
  using CreationTimeReader = std::function<std::optional<int64_t>(const std::string& path)>;

  // The process's instance, made once.
  static PacketTunnelLogging& sharedInstance();

  // `creation_time` null: the file's birth time (statx), else its modification time.
  explicit PacketTunnelLogging(CreationTimeReader creation_time = nullptr);

  // The folder the log folder stands in for ("Documents").
  std::string homeDirectory() const;
  // homeDirectory() + "/Brevanto", made (0700, no parents) when missing; nullopt when that fails.
  std::optional<std::string> containerDirectoryURL() const;
  // Redirects standard error into a new file of the folder, then cleans up.
  void redirectLogToDocuments();
  // Deletes the files with the earliest creation dates until at most ten remain.
  void cleanupLogFiles();
  // Deletes the one file of the set with the earliest creation date that is not later than
  // now (of equal dates, the first listed). A date that cannot be read stops the step.
  void removeOldestFileFromDir(const std::string& folder);

 private:
  CreationTimeReader creation_time_;
};

}  // namespace brevanto

#endif  // CLIENTSDK_PACKET_TUNNEL_LOGGING_H_
