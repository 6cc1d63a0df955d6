#include "clientsdk/records/keyed_coding.h"

#include "clientsdk/WireFormat/typed_reads.h"

namespace brevanto::client {

KeyedDecoder::KeyedDecoder(const Json::Value& value) : object_(value) {
  if (!value.isObject()) fail(DecodingError::Kind::typeMismatch, "");
}

void KeyedDecoder::fail(DecodingError::Kind kind, std::string_view key) {
  if (!error_) error_ = DecodingError{kind, std::string(key)};
}

const Json::Value* KeyedDecoder::value(std::string_view key) {
  if (error_) return nullptr;
  const Json::Value* found = member(object_, key);
  if (!found) fail(DecodingError::Kind::keyNotFound, key);
  return found;
}

template <typename T, typename Read>
T KeyedDecoder::read(std::string_view key, Read read) {
  const Json::Value* found = value(key);
  if (!found) return T();
  std::optional<T> result = read(*found);
  if (!result) {
    fail(DecodingError::Kind::typeMismatch, key);
    return T();
  }
  return std::move(*result);
}

std::string KeyedDecoder::text(std::string_view key) { return read<std::string>(key, textValue); }

bool KeyedDecoder::flag(std::string_view key) { return read<bool>(key, flagValue); }

int64_t KeyedDecoder::wholeNumber(std::string_view key) { return read<int64_t>(key, wholeNumberValue); }

uint64_t KeyedDecoder::unsigned64(std::string_view key) { return read<uint64_t>(key, integerValue<uint64_t>); }

uint16_t KeyedDecoder::unsigned16(std::string_view key) { return read<uint16_t>(key, integerValue<uint16_t>); }

double KeyedDecoder::number(std::string_view key) { return read<double>(key, doubleValue); }

std::vector<std::string> KeyedDecoder::textList(std::string_view key) {
  return read<std::vector<std::string>>(key, textListValue);
}

bool KeyedDecoder::finish(DecodingError* error) const {
  if (!error_) return true;
  if (error) *error = *error_;
  return false;
}

}  // namespace brevanto::client
