#ifndef BASE_PROCESS_PATHS_H_
#define BASE_PROCESS_PATHS_H_

// Process-wide folders and the HTTP user agent. The daemon sets the folders once at start,
// before the engine's other threads run, and the engine sets the user agent during its
// initialisation; afterwards every thread reads them without a lock.
//
// Each setter copies its text (a null pointer counts as empty). Each getter's text stays
// valid until the matching setter is called again.

void setResourcePath(const char* path);
const char* getResourcePath();

void setPersistentDataPath(const char* path);
const char* getPersistentDataPath();

// The getter falls back to the persistent-data folder while this one is empty.
void setTemporaryDataPath(const char* path);
const char* getTemporaryDataPath();

// The getter falls back to the persistent-data folder while this one is empty.
void setCrashDumpPath(const char* path);
const char* getCrashDumpPath();

void setPrivateDataPath(const char* path);
const char* getPrivateDataPath();

void setUserAgent(const char* user_agent);
const char* getUserAgent();

#endif  // BASE_PROCESS_PATHS_H_
