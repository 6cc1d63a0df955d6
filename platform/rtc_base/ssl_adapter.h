#ifndef PLATFORM_RTC_BASE_SSL_ADAPTER_H_
#define PLATFORM_RTC_BASE_SSL_ADAPTER_H_

namespace rtc {

// Sets up the TLS library for the process (error texts, algorithms) before any thread uses
// it. False when the library cannot be initialised.
bool InitializeSSL();

}  // namespace rtc

#endif  // PLATFORM_RTC_BASE_SSL_ADAPTER_H_
