// Settings documents as any local program could leave them in the settings file: a plain JSON
// object, an enciphered envelope or a bare legacy text. Whatever the file holds, the store
// never throws, and a document it opens is saved to a file that reads back as the same
// document. Files live in a fresh folder, on /dev/shm where it exists (fast syncs).

#include <json/value.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/secret_encryption.h"
#include "settings/settings.h"

namespace {

std::string folder;
brevanto::settings* store = nullptr;

// The store stays: destroying it at exit would race the static objects it uses.
void RemoveFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

void Fail(const char* what) {
  std::fprintf(stderr, "settings document: %s\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  std::string pattern = (access("/dev/shm", W_OK) == 0 ? std::string("/dev/shm") : std::filesystem::temp_directory_path().string()) +
                        "/brevanto-fuzz-settings-XXXXXX";
  if (!mkdtemp(pattern.data())) Fail("no temporary folder");
  folder = pattern;
  std::atexit(RemoveFolder);
  // The device key that envelopes are enciphered with, made once in the folder.
  brevanto::setCryptoKeyFolder(folder);
  store = brevanto::settings::Instance(folder + "/settings.json", "");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input = folder + "/input.json";
  const std::string output = folder + "/output.json";
  {
    std::ofstream file(input, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const Json::Value document = store->read(input);
  if (document.isNull()) return 0;
  if (!document.isObject()) Fail("read gave something else than an object");
  if (!store->open(input)) Fail("a file that reads does not open");
  if (!store->saveImmediate(output, true)) Fail("an opened document does not save");
  if (store->read(output) != document) Fail("the saved file reads back as another document");
  store->deleteAll(output);
  return 0;
}
