#include "localization/translator.h"

#include <json/json.h>

#include <algorithm>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>
#include <vector>

namespace brevanto::localization {
namespace {

constexpr std::string_view kKeyOpen = "{{";
constexpr std::string_view kKeyClose = "}}";
constexpr std::string_view kLocationPrefix = "{{LOCATION.";
constexpr char kVariablesSeparator = '|';
constexpr char kProductNameVariable[] = "brevantoProductName";
constexpr char kBaseLanguage[] = "en";

struct TranslatorState {
  // Guards every member below, for the whole of each lookup (variable parsing included).
  // Not recursive: nothing that runs under it may call back into the translator.
  std::mutex translationTablesMutex;
  std::vector<const TranslationTable*> translationTables;
  std::string usedLanguage = kBaseLanguage;
  std::string productName = "Brevanto";
};

// Created on first use and never destroyed, so that neither the order of static
// initialisation nor a lookup on another thread during process exit can meet it half-made
// or gone.
TranslatorState& State() {
  static TranslatorState* const state = new TranslatorState;
  return *state;
}

// The value of a variable as it is put into a text.
std::string VariableText(const Json::Value& value) {
  switch (value.type()) {
    case Json::stringValue:
    case Json::intValue:
    case Json::uintValue:
    case Json::realValue:  // 17 significant digits, as the JSON library writes reals
    case Json::booleanValue:
      return value.asString();
    default:  // null, array, object
      return {};
  }
}

// The variables part of `input` (the JSON object after a '|' that directly follows the
// key's "}}"). Text that does not parse keeps whatever the reader built before the error;
// anything but an object counts as no variables.
Json::Value ParseVariables(const std::string& input, size_t keyEnd) {
  Json::Value variables;
  const size_t bar = input.find(kVariablesSeparator);
  if (bar == std::string::npos || bar != keyEnd + kKeyClose.size()) return variables;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    reader->parse(input.data() + bar + 1, input.data() + input.size(), &variables, &errors);
  } catch (const std::exception&) {
    // The reader throws on nesting deeper than its stack limit.
    variables = Json::Value();
  }
  if (!variables.isObject()) variables = Json::Value(Json::objectValue);
  return variables;
}

// Fills the variables of `input` and the product name into `found`. Runs under the lock.
std::string variableReplacements(const std::string& input, size_t keyEnd, std::string found,
                                 const std::string& productName) {
  Json::Value variables = ParseVariables(input, keyEnd);
  variables[kProductNameVariable] = productName;
  std::vector<std::string> names = variables.getMemberNames();
  // A value may hold the placeholder of a name later in this order, which is then filled in
  // as well; the order is part of the result.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    ReplaceAll(found, "{" + name + "}", VariableText(variables[name]));
  }
  return found;
}

// Looks up a text that translate() accepted: "{{" at the start and a "}}" after it.
std::string lookupString(const std::string& input) {
  TranslatorState& state = State();
  std::lock_guard<std::mutex> lock(state.translationTablesMutex);
  const size_t keyEnd = input.find(kKeyClose, kKeyOpen.size());
  const std::string_view key = std::string_view(input).substr(kKeyOpen.size(), keyEnd - kKeyOpen.size());

  // Table order comes before language order: an earlier table's "en" text wins over a
  // later table's text in the used language.
  for (const TranslationTable* table : state.translationTables) {
    for (std::string_view language :
         {std::string_view(state.usedLanguage), std::string_view(kBaseLanguage)}) {
      auto strings = table->find(language);
      if (strings == table->end()) continue;
      auto text = strings->second.find(key);
      if (text != strings->second.end()) {
        return variableReplacements(input, keyEnd, text->second, state.productName);
      }
    }
  }

  if (input.starts_with(kLocationPrefix)) {
    const size_t lastDot = key.rfind('.');
    std::string word(key.substr(lastDot + 1));
    std::replace(word.begin(), word.end(), '_', ' ');
    return word;
  }
  return input;
}

}  // namespace

void registerTranslationTable(const TranslationTable* table) {
  if (table == nullptr) return;
  TranslatorState& state = State();
  std::lock_guard<std::mutex> lock(state.translationTablesMutex);
  if (std::find(state.translationTables.begin(), state.translationTables.end(), table) ==
      state.translationTables.end()) {
    state.translationTables.push_back(table);
  }
}

void setProductName(std::string name) {
  TranslatorState& state = State();
  std::lock_guard<std::mutex> lock(state.translationTablesMutex);
  state.productName = std::move(name);
}

#ifndef BREVANTO_TRANSLATOR_FIXED_LANGUAGE
void setUsedLanguage(std::string language) {
  TranslatorState& state = State();
  std::lock_guard<std::mutex> lock(state.translationTablesMutex);
  state.usedLanguage = std::move(language);
}

std::string getUsedLanguage() {
  TranslatorState& state = State();
  std::lock_guard<std::mutex> lock(state.translationTablesMutex);
  return state.usedLanguage;
}

bool isLanguageSupported(const std::string& language) {
  TranslatorState& state = State();
  std::lock_guard<std::mutex> lock(state.translationTablesMutex);
  return std::any_of(state.translationTables.begin(), state.translationTables.end(),
                     [&](const TranslationTable* table) { return table->contains(language); });
}
#endif

std::string translate(const std::string& text) {
  if (text.starts_with(kKeyOpen) && text.find(kKeyClose, kKeyOpen.size()) != std::string::npos) {
    return lookupString(text);
  }
  return text;
}

void ReplaceAll(std::string& text, const std::string& find, const std::string& replacement) {
  if (find.empty()) return;
  for (size_t pos = text.find(find); pos != std::string::npos;
       pos = text.find(find, pos + replacement.size())) {
    text.replace(pos, find.size(), replacement);
  }
}

}  // namespace brevanto::localization
