#ifndef BASE_VALUE_MESSAGE_DATA_H_
#define BASE_VALUE_MESSAGE_DATA_H_

// Records of one plain value for thread messages (the engine's, base/message_ids.h, and
// components' own). A record belongs to the message and is released with it.

#include <cstdint>
#include <string>
#include <utility>

#include "rtc_base/thread.h"

namespace brevanto {

// A record holding one value in `data`.
template <class T>
class ValueMessageData : public rtc::MessageData {
 public:
  ValueMessageData() : data() {}
  explicit ValueMessageData(T value) : data(std::move(value)) {}
  T data;
};

class StringMessageData : public ValueMessageData<std::string> {
 public:
  using ValueMessageData::ValueMessageData;
  std::string GetData() const { return data; }
};

class BoolMessageData : public ValueMessageData<bool> {
 public:
  using ValueMessageData::ValueMessageData;
};

class UIntMessageData : public ValueMessageData<uint32_t> {
 public:
  using ValueMessageData::ValueMessageData;
};

class UInt16MessageData : public ValueMessageData<uint16_t> {
 public:
  using ValueMessageData::ValueMessageData;
};

class UInt64MessageData : public ValueMessageData<uint64_t> {
 public:
  using ValueMessageData::ValueMessageData;
};

class DoubleMessageData : public ValueMessageData<double> {
 public:
  using ValueMessageData::ValueMessageData;
};

}  // namespace brevanto

#endif  // BASE_VALUE_MESSAGE_DATA_H_
