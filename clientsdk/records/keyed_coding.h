#ifndef CLIENTSDK_RECORDS_KEYED_CODING_H_
#define CLIENTSDK_RECORDS_KEYED_CODING_H_

#include <json/value.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The keyed form of a few client records: the JSON object the application writes for its
// user interface and the local-proxy watch-list sender puts on the wire. Unlike the event
// decoders, decoding a keyed form is strict and reports what was wrong.

namespace brevanto::client {

// Why a keyed form did not decode.
struct DecodingError {
  enum class Kind {
    keyNotFound,    // a member the record needs is absent
    typeMismatch,   // a member (or the value itself) is of the wrong kind, null included
    dataCorrupted,  // the kind is right but the value names no case
  };
  Kind kind = Kind::dataCorrupted;
  // The member at fault; empty when the value itself is.
  std::string key;

  bool operator==(const DecodingError&) const = default;
};

// Reads the members of one keyed object in turn. The first failure is kept and every later
// read gives a default value, so a decoder reads all its members and then asks finish().
class KeyedDecoder {
 public:
  // A value that is not an object fails with typeMismatch and an empty key.
  explicit KeyedDecoder(const Json::Value& value);

  std::string text(std::string_view key);
  bool flag(std::string_view key);
  int64_t wholeNumber(std::string_view key);
  uint64_t unsigned64(std::string_view key);
  uint16_t unsigned16(std::string_view key);
  // Any JSON number.
  double number(std::string_view key);
  std::vector<std::string> textList(std::string_view key);
  // The member itself, for kinds of their own; keyNotFound when absent.
  const Json::Value* value(std::string_view key);
  // The member decoded by the decodeKeyed of its own kind; its failure is kept at `key`.
  template <typename T>
  void nested(std::string_view key, T* decoded) {
    const Json::Value* found = value(key);
    DecodingError inner;
    if (found && !decodeKeyed(*found, decoded, &inner)) fail(inner.kind, key);
  }
  // Records a failure at `key` unless an earlier one is already kept.
  void fail(DecodingError::Kind kind, std::string_view key);

  bool ok() const { return !error_; }
  // True when every read succeeded; otherwise stores the first failure in `error` (when
  // given) and returns false.
  bool finish(DecodingError* error) const;

 private:
  template <typename T, typename Read>
  T read(std::string_view key, Read read);

  const Json::Value& object_;
  std::optional<DecodingError> error_;
};

}  // namespace brevanto::client

#endif  // CLIENTSDK_RECORDS_KEYED_CODING_H_
