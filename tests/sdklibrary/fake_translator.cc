/*
 * Translates {{KEY}} texts from a small built-in table and keeps the last product name under a
 * mutex, so that tests can read back what was set.
 */
#include "tests/sdklibrary/fake_translator.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "sdklibrary/translation.h"

namespace {

std::mutex g_mutex;
std::string g_product_name = "Brevanto";  // guarded by g_mutex

}  // namespace

namespace brevanto::localization {

// {{LOCATION.CITY.nyc}} gives New York. An unlisted location falls back to its last part, so
// {{LOCATION.CITY.new_orleans}} gives "new orleans"; other unknown keys come back whole, braces
// included.
std::string translate(const std::string& text) {
  static const std::map<std::string, std::string> kEnglish = {
      {"LOCATION.COUNTRY.de", "Germany"},
      {"LOCATION.COUNTRY.us", "USA"},
      {"LOCATION.CITY.frankfurt", "Frankfurt"},
      {"LOCATION.CITY.nyc", "New York"},
      {"SERVERFUNCTIONS.SELF_HOSTED", "Self-hosted"},
  };
  if (text.compare(0, 2, "{{") != 0) return text;
  const size_t end = text.find("}}", 2);
  if (end == std::string::npos) return text;
  const std::string key = text.substr(2, end - 2);
  const auto found = kEnglish.find(key);
  if (found != kEnglish.end()) return found->second;
  if (key.compare(0, 9, "LOCATION.") != 0) return text;
  // The prefix checked above ends in a dot, so rfind has one to find.
  std::string last = key.substr(key.rfind('.') + 1);
  std::replace(last.begin(), last.end(), '_', ' ');
  return last;
}

void setProductName(std::string name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_product_name = std::move(name);
}

}  // namespace brevanto::localization

// Nothing to load: the table is built on the first call of translate.
void load_sdklibraryTranslationTable() {}

namespace brevanto_test {

std::string FakeTranslatorProductName() {
  std::lock_guard<std::mutex> lock(g_mutex);
  return g_product_name;
}

}  // namespace brevanto_test
