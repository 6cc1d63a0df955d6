/*
 * Holds the process-wide folder paths and the user agent in one heap object, which the setters and
 * getters reach through one accessor. Getters hand out pointers into the stored strings.
 */
#include "base/process_paths.h"

#include <string>

namespace {

// Never destroyed, so that threads still running at process exit can read them.
struct ProcessPaths {
  std::string resource;
  std::string persistent_data;
  std::string temporary_data;
  std::string crash_dump;
  std::string private_data;
  std::string user_agent;
};

ProcessPaths& Paths() {
  // Initialised once on the first call, thread-safely, so use from another file's static
  // initialiser works too.
  static ProcessPaths* const paths = new ProcessPaths();
  return *paths;
}

// Assigning a null char pointer to a std::string is undefined behaviour, hence the test.
void Set(std::string& value, const char* text) { value = text ? text : ""; }

}  // namespace

void setResourcePath(const char* path) { Set(Paths().resource, path); }
const char* getResourcePath() { return Paths().resource.c_str(); }

void setPersistentDataPath(const char* path) { Set(Paths().persistent_data, path); }
const char* getPersistentDataPath() { return Paths().persistent_data.c_str(); }

void setTemporaryDataPath(const char* path) { Set(Paths().temporary_data, path); }
const char* getTemporaryDataPath() {
  const ProcessPaths& paths = Paths();
  // Both operands are lvalues, so this picks a stored string and c_str() does not point into a
  // temporary.
  return (paths.temporary_data.empty() ? paths.persistent_data : paths.temporary_data).c_str();
}

void setCrashDumpPath(const char* path) { Set(Paths().crash_dump, path); }
const char* getCrashDumpPath() {
  const ProcessPaths& paths = Paths();
  return (paths.crash_dump.empty() ? paths.persistent_data : paths.crash_dump).c_str();
}

void setPrivateDataPath(const char* path) { Set(Paths().private_data, path); }
const char* getPrivateDataPath() { return Paths().private_data.c_str(); }

void setUserAgent(const char* user_agent) { Set(Paths().user_agent, user_agent); }
const char* getUserAgent() { return Paths().user_agent.c_str(); }
