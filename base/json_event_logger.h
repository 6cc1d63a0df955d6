#ifndef BASE_JSON_EVENT_LOGGER_H_
#define BASE_JSON_EVENT_LOGGER_H_

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "rtc_base/sigslot.h"

namespace brevanto {

// Writes structured events as JSON lines into one file per UTC day, named
// prefix_MMDDYY.ext, adding the context members and a UTC "time" to every event, and
// announces each finished day's file. Also finds finished files that were not reported
// yet and prunes the caller's list of uploaded date stamps.
// Not thread-safe: one thread at a time (the engine's "main"). Nothing is written to disk
// while doNotLogToFiles is set.
class JsonEventLogger {
 public:
  // Full path of each finished file mapped to its MMDDYY date stamp.
  using CompleteLogs = std::map<std::string, std::string>;

  JsonEventLogger();
  ~JsonEventLogger();
  JsonEventLogger(const JsonEventLogger&) = delete;
  JsonEventLogger& operator=(const JsonEventLogger&) = delete;

  // Opens (for appending) today's file prefix_MMDDYY.extension in folder `path`.
  void Initialize(const std::string& path, const std::string& prefix, const std::string& extension);
  // Opens the file at `filename` for appending, creating it (0600) when missing.
  void Initialize(const std::string& filename);
  // Sets the file date stamp to today's UTC MMDDYY and returns the joined file path.
  std::string ConstructFilename(const std::string& path, const std::string& prefix, const std::string& extension);
  // The YYYY-MM-DD part of a UTC time stamp.
  static std::string ExtractDateFromTimestamp(const std::string& timestamp);

  // `key` must outlive the logger: the context keeps the pointer, not a copy.
  void SetContext(const Json::StaticString& key, const Json::Value& value);
  // A copy of the member, or null.
  Json::Value GetContext(const Json::StaticString& key) const;
  void RemoveContext(const Json::StaticString& key);

  // Adds the context members the event lacks and the current "time", moves to a new file
  // when the UTC date changed, and writes the event as one line.
  void WriteEvent(Json::Value& event);
  // Copies every context member that the event lacks into it.
  void ApplyContext(Json::Value& event) const;
  // Closes the day's file, opens the new day's and announces the old one.
  void RotateFile();
  // Writes one line when a file is open.
  void WriteJsonToFile(const Json::Value& event);
  void Close();

  // Announces, in one emission (also when empty), the files of this logger's naming form
  // in its folder that are not today's, are dated after `last_reported` (any date when it
  // is empty) and whose stamps are not in `uploaded`.
  void CheckForCompleteLogs(const std::string& last_reported, const std::vector<std::string>& uploaded);
  // Removes from `uploaded` every stamp for which no file exists any more.
  void PruneUploadedFileList(std::vector<std::string>& uploaded);

  sigslot::signal1<const CompleteLogs&, sigslot::single_threaded> SignalCompleteEventLogs;

 private:
  void InitializeAt(int64_t utc_micros);
  // The MMDDYY stamp of a file of this logger's naming form, or an empty text.
  std::string StampOf(const std::string& name) const;

  Json::Value context_;
  std::ofstream file_;
  std::string path_;
  std::string prefix_;
  std::string extension_;
  std::string file_date_;        // YYYY-MM-DD (UTC) at which the open file was started
  std::string file_date_stamp_;  // MMDDYY (UTC) in the open file's name
  std::string filename_;
  std::unique_ptr<Json::StreamWriter> writer_;
};

}  // namespace brevanto

#endif  // BASE_JSON_EVENT_LOGGER_H_
