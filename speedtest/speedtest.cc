#include "speedtest/speedtest.h"

namespace brevanto {

Speedtest::Speedtest() = default;
Speedtest::~Speedtest() = default;

void Speedtest::OnMessage(rtc::Message*) {}

}  // namespace brevanto
