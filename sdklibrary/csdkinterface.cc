/*
 * Exposes the C++ client to C callers as flat functions on a handle whose definition stays here.
 * Creation allocates a handle with one client inside it; the functions that act on a client take
 * the handle first and forward their arguments to it without checking them. Results come back by
 * value, and callbacks are typed with the same result type and travel with an untouched context
 * pointer. Apart from destruction, which accepts null, the functions dereference the handle, so it
 * must be non-null and not yet destroyed. Destruction, starting and stopping safe browsing are the
 * only entries that do more than forward one call.
 */
#include "sdklibrary/csdkinterface.h"

#include "rtc_base/logging.h"
#include "sdklibrary/brevantosdk.h"
#include "sdklibrary/websockets.h"

// The handle owns the client object.
struct BrevantoSDK {
  // Builds the client in place from the caller's settings. Being explicit, it keeps a settings
  // object from turning into a handle by accident.
  explicit BrevantoSDK(const BrevantoSDK_CreateSettings& settings) : client(settings) {}
  // The namespace has to be spelled out: inside this struct the plain name means the handle
  // itself. The client is held by value, so it is built and destroyed together with the handle.
  brevantosdk::BrevantoSDK client;
};

extern "C" {

// The caller owns the returned handle and must give it back to BrevantoSDK_Destroy. The settings
// arrive by value, so the struct itself may be a temporary on the caller's side.
BrevantoSDK* BrevantoSDK_CreateWithSettings(BrevantoSDK_CreateSettings settings) {
  return new BrevantoSDK(settings);
}

// Frees the handle and, with it, the client. After a successful call, the pointer and functions
// taking it must no longer be used.
void BrevantoSDK_Destroy(BrevantoSDK* sdk) {
  // A null handle is ignored, so cleanup code may call this without knowing whether creation ever
  // took place.
  if (sdk == nullptr) return;
  // Callbacks run on the reader thread, and destroying the client there would tear it down
  // underneath the code that is still calling back. The request is logged and dropped, so the
  // handle stays alive and the caller must destroy it later from another thread.
  if (brevantosdk::WebsocketImpl::isInReaderThread()) {
    RTC_LOG(LS_ERROR) << "Client library: a client cannot be destroyed from inside a callback";
    return;
  }
  delete sdk;
}

// Takes the numeric ID of a registration, not the function pointer, and reports nothing back to
// the caller.
void BrevantoSDK_UnregisterCallback(BrevantoSDK* sdk, uint64_t callbackId) {
  sdk->client.unregisterCallback(callbackId);
}

// The callback and context parameters are unnamed because they are not used: the outcome is only
// in the return value, and a caller waiting for the callback would wait in vain. The count is 8
// bits wide and describes the periods array.
BrevantoSDK_BaseResult BrevantoSDK_EnableStatUpdates(BrevantoSDK* sdk, bool enable, uint8_t count,
                                                     const uint32_t* periods,
                                                     BrevantoSDK_Callback<BrevantoSDK_BaseResult>,
                                                     void*) {
  return sdk->client.enableStatUpdates(enable, count, periods);
}

// As with the stat updates, the callback and context are accepted but not used, so the return
// value is the only answer.
BrevantoSDK_BaseResult BrevantoSDK_DaemonExit(BrevantoSDK* sdk,
                                              BrevantoSDK_Callback<BrevantoSDK_BaseResult>, void*) {
  return sdk->client.daemonExit();
}

// Has no callback parameter at all; the base result returned here is the whole report.
BrevantoSDK_BaseResult BrevantoSDK_EraseAllLogFiles(BrevantoSDK* sdk) {
  return sdk->client.eraseAllLogFiles();
}

// Combines two client calls into one entry: safe browsing is switched on first and then
// initialised with the given configuration.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_StartSafeBrowsing(
    BrevantoSDK* sdk, const char* config,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context) {
  // The return value of this first call is dropped, but it gets the same callback and context as
  // the second, so the callback has to cope with results from either request.
  sdk->client.setSafeBrowsingEnabled(true, callback, context);
  // Only the result of the initialisation is returned to the caller.
  return sdk->client.initSafeBrowsing(config, callback, context);
}

// Mirrors the start function, with the same two calls in the same order and the flag set to false.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_StopSafeBrowsing(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback,
    void* context) {
  // Here too the callback and context are shared by both calls, and this call's own return value
  // is not passed on.
  sdk->client.setSafeBrowsingEnabled(false, callback, context);
  return sdk->client.initSafeBrowsing("", callback, context);
}

// The order of arguments changes on the way: C callers give the numbers before the callback, while
// the client takes them after the context. The three numbers are all integers, so a mix-up of
// retries, delay and timeout would still compile.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_ReportSafeBrowsingHomeNetworkWithParameters(
    BrevantoSDK* sdk, uint32_t retries, uint64_t delay, uint64_t timeout,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context) {
  return sdk->client.reportSafeBrowsingHomeNetwork(callback, context, retries, delay, timeout);
}

// Reorders its arguments in the same way as the home-network report above; keep the two in step
// when either changes.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SendSafeBrowsingReportWithParameters(
    BrevantoSDK* sdk, uint32_t retries, uint64_t delay, uint64_t timeout,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context) {
  return sdk->client.sendSafeBrowsingReport(callback, context, retries, delay, timeout);
}

// A representative forward: the callback and the context are handed on together, and the state
// result returned by the client is passed back as it is.
BrevantoSDK_StateResult BrevantoSDK_GetState(BrevantoSDK* sdk,
                                             BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
                                             void* context) {
  return sdk->client.getState(callback, context);
}

BrevantoSDK_StateResult BrevantoSDK_Disconnect(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_StateResult> callback, void* context) {
  return sdk->client.disconnect(callback, context);
}

// The variant of disconnect that carries a reason text; both variants return the same state
// result.
BrevantoSDK_StateResult BrevantoSDK_DisconnectWithReason(
    BrevantoSDK* sdk, const char* reason, BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
    void* context) {
  return sdk->client.disconnectWithReason(reason, callback, context);
}

// Username and password are both plain C strings, so the compiler can't notice if they are
// swapped; keep their order the same as in the client method.
BrevantoSDK_StateResult BrevantoSDK_Login(BrevantoSDK* sdk, const char* username,
                                          const char* password,
                                          BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
                                          void* context) {
  return sdk->client.login(username, password, callback, context);
}

// Takes a token in place of a username and password, and answers with the same state result as the
// password login.
BrevantoSDK_StateResult BrevantoSDK_LoginOAuth(
    BrevantoSDK* sdk, const char* token, BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
    void* context) {
  return sdk->client.loginOAuth(token, callback, context);
}

// Has the same signature as the OAuth login, so only the function name separates replacing a token
// from logging in with one.
BrevantoSDK_StateResult BrevantoSDK_RefreshOAuthToken(
    BrevantoSDK* sdk, const char* token, BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
    void* context) {
  return sdk->client.refreshOAuthToken(token, callback, context);
}

BrevantoSDK_StateResult BrevantoSDK_Logout(BrevantoSDK* sdk,
                                           BrevantoSDK_Callback<BrevantoSDK_StateResult> callback,
                                           void* context) {
  return sdk->client.logout(callback, context);
}

BrevantoSDK_VersionResult BrevantoSDK_GetVersion(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_VersionResult> callback, void* context) {
  return sdk->client.getVersion(callback, context);
}

// Shares its enum type with BrevantoSDK_SetConnectMethodAuto. That one goes to the client's
// connect-method setting, while this one goes to its connect call and returns a connect result.
BrevantoSDK_ConnectResult BrevantoSDK_ConnectAuto(
    BrevantoSDK* sdk, BrevantoSDK_AutoConnectMethod method,
    BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context) {
  return sdk->client.connectAuto(method, callback, context);
}

// The connect functions take the same country, city and number arguments as the connect-method
// setters further down, but they answer with a connect result and not with server settings.
BrevantoSDK_ConnectResult BrevantoSDK_ConnectCountry(
    BrevantoSDK* sdk, const char* country, BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback,
    void* context) {
  return sdk->client.connectCountry(country, callback, context);
}

// Country comes before city, in the same order as in the other place functions. Both are C
// strings, so a swap would go unnoticed by the compiler.
BrevantoSDK_ConnectResult BrevantoSDK_ConnectCity(
    BrevantoSDK* sdk, const char* country, const char* city,
    BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context) {
  return sdk->client.connectCity(country, city, callback, context);
}

// The number is a signed 32-bit value and goes to the client as given.
BrevantoSDK_ConnectResult BrevantoSDK_ConnectServer(
    BrevantoSDK* sdk, const char* country, const char* city, int32_t num,
    BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context) {
  return sdk->client.connectServer(country, city, num, callback, context);
}

// Has the same parameters as BrevantoSDK_ConnectServer; the choice between the two is made only by
// which client method is called.
BrevantoSDK_ConnectResult BrevantoSDK_ConnectServerExact(
    BrevantoSDK* sdk, const char* country, const char* city, int32_t num,
    BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context) {
  return sdk->client.connectServerExact(country, city, num, callback, context);
}

// Needs no place or method argument, unlike the country, city and server variants.
BrevantoSDK_ConnectResult BrevantoSDK_ConnectProxy(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context) {
  return sdk->client.connectProxy(callback, context);
}

BrevantoSDK_ConnectResult BrevantoSDK_ConnectIgnoreLast(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context) {
  return sdk->client.connectIgnoreLast(callback, context);
}

// Returns the same type as the connect functions, so one callback can serve both for connecting
// and for asking which server is in use.
BrevantoSDK_ConnectResult BrevantoSDK_GetConnectedServer(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectResult> callback, void* context) {
  return sdk->client.getConnectedServer(callback, context);
}

BrevantoSDK_ActivationCodeResult BrevantoSDK_GetActivationCode(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ActivationCodeResult> callback,
    void* context) {
  return sdk->client.getActivationCode(callback, context);
}

// Takes no arguments besides the callback pair; the update function below returns the same
// directory result, so their callbacks are interchangeable.
BrevantoSDK_DirectoryResult BrevantoSDK_GetDirectory(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectoryResult> callback, void* context) {
  return sdk->client.getDirectory(callback, context);
}

BrevantoSDK_DirectoryResult BrevantoSDK_UpdateDirectory(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectoryResult> callback, void* context) {
  return sdk->client.updateDirectory(callback, context);
}

BrevantoSDK_AccountingResult BrevantoSDK_GetAccountingData(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_AccountingResult> callback, void* context) {
  return sdk->client.getAccountingData(callback, context);
}

// The adapter setters that follow also return an adapters result, so a single callback can handle
// this query and those changes.
BrevantoSDK_AdaptersResult BrevantoSDK_GetAdapters(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.getAdapters(callback, context);
}

// The adapter is chosen by its ID string. Despite the plural in the name, one call carries one
// priority for one adapter.
BrevantoSDK_AdaptersResult BrevantoSDK_SetConnectionPriorities(
    BrevantoSDK* sdk, const char* adapterID, BrevantoSDK_ConnectionPriority priority,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.setConnectionPriorities(adapterID, priority, callback, context);
}

// The upload mode comes first and the download mode second. Both have the same enum type, so a
// swap compiles; the rate limits below use the opposite order.
BrevantoSDK_AdaptersResult BrevantoSDK_SetConnectionDirectionalMode(
    BrevantoSDK* sdk, const char* adapterID, BrevantoSDK_ConnectionDirectionalMode upload,
    BrevantoSDK_ConnectionDirectionalMode download,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.setConnectionDirectionalMode(adapterID, upload, download, callback, context);
}

// Here download comes before upload, the reverse of the directional modes above. Both values are
// 64-bit and in bits per second, so a limit of 10 megabits is 10000000. The client method has the
// singular name setConnectionRateLimit.
BrevantoSDK_AdaptersResult BrevantoSDK_SetConnectionRateLimits(
    BrevantoSDK* sdk, const char* adapterID, int64_t downloadBps, int64_t uploadBps,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.setConnectionRateLimit(adapterID, downloadBps, uploadBps, callback, context);
}

// The limit and the reset day are both 64-bit integers, so the compiler can't catch a swap.
// Lifting the limit has its own function, which needs only the adapter ID.
BrevantoSDK_AdaptersResult BrevantoSDK_SetAdapterMonthlyDataLimit(
    BrevantoSDK* sdk, const char* adapterID, int64_t limit, int64_t resetDay,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.setAdapterMonthlyDataLimit(adapterID, limit, resetDay, callback, context);
}

BrevantoSDK_AdaptersResult BrevantoSDK_DisableAdapterMonthlyDataLimit(
    BrevantoSDK* sdk, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.disableAdapterMonthlyDataLimit(adapterID, callback, context);
}

// Unlike the monthly limit, this one takes no reset day.
BrevantoSDK_AdaptersResult BrevantoSDK_SetAdapterDailyDataLimit(
    BrevantoSDK* sdk, const char* adapterID, int64_t limit,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.setAdapterDailyDataLimit(adapterID, limit, callback, context);
}

// The daily and monthly limits are switched off by separate functions, so disabling one does not
// ask the client to disable the other.
BrevantoSDK_AdaptersResult BrevantoSDK_DisableAdapterDailyDataLimit(
    BrevantoSDK* sdk, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.disableAdapterDailyDataLimit(adapterID, callback, context);
}

// Passes an amount to the client's boost method; the daily limit itself has its own setter above.
BrevantoSDK_AdaptersResult BrevantoSDK_AddAdapterDailyDataLimitBoost(
    BrevantoSDK* sdk, const char* adapterID, int64_t boost,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.addAdapterDailyDataLimitBoost(adapterID, boost, callback, context);
}

// The client spells this method with a small l in Ratelimit, so searching for the C name will not
// find it. The rate is in bits per second.
BrevantoSDK_AdaptersResult BrevantoSDK_SetAdapterOverlimitRateLimit(
    BrevantoSDK* sdk, const char* adapterID, int64_t bps,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.setAdapterOverlimitRatelimit(adapterID, bps, callback, context);
}

// Addresses a single adapter by its ID; there is no form here that covers several adapters in one
// call.
BrevantoSDK_AdaptersResult BrevantoSDK_ResetAdapterUsage(
    BrevantoSDK* sdk, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.resetAdapterUsage(adapterID, callback, context);
}

BrevantoSDK_AdaptersResult BrevantoSDK_RemoveAdapter(
    BrevantoSDK* sdk, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_AdaptersResult> callback, void* context) {
  return sdk->client.removeAdapter(adapterID, callback, context);
}

// The connect-method setters below produce the same result type, read from the same event, so
// their callbacks can share one handler.
BrevantoSDK_ServerSettingsResult BrevantoSDK_GetServerSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback,
    void* context) {
  return sdk->client.getServerSettings(callback, context);
}

// A method value outside the five known constants is refused by the client as an invalid argument,
// so C callers may pass an unchecked integer without a request being sent.
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodAuto(
    BrevantoSDK* sdk, BrevantoSDK_AutoConnectMethod method,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  return sdk->client.setConnectMethodAuto(method, callback, context);
}

// A null country is refused by the client. The text is sent as given, so it may be a place string
// that the caller has already joined.
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodCountry(
    BrevantoSDK* sdk, const char* country,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  return sdk->client.setConnectMethodCountry(country, callback, context);
}

// The client refuses null for either string and joins the two, so US and Dallas are sent as
// US|Dallas.
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodCity(
    BrevantoSDK* sdk, const char* country, const char* city,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  return sdk->client.setConnectMethodCity(country, city, callback, context);
}

// With US, Dallas and 3 the client sends the place US|Dallas|3 under the country method.
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodServer(
    BrevantoSDK* sdk, const char* country, const char* city, int32_t num,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  return sdk->client.setConnectMethodServer(country, city, num, callback, context);
}

// Sends the same place text as BrevantoSDK_SetConnectMethodServer but under the method exact.
BrevantoSDK_ServerSettingsResult BrevantoSDK_SetConnectMethodServerExact(
    BrevantoSDK* sdk, const char* country, const char* city, int32_t num,
    BrevantoSDK_Callback<BrevantoSDK_ServerSettingsResult> callback, void* context) {
  return sdk->client.setConnectMethodServerExact(country, city, num, callback, context);
}

// The setters from here to the connection settings' end share this result type, so a caller can
// watch the settings and change them with the same callback.
BrevantoSDK_SettingsResult BrevantoSDK_GetSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context) {
  return sdk->client.getSettings(callback, context);
}

BrevantoSDK_SettingsResult BrevantoSDK_SetJumboPackets(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setJumboPackets(enable, callback, context);
}

// Applies without naming an adapter; BrevantoSDK_SetConnectionEncryption is the form for a single
// adapter.
BrevantoSDK_SettingsResult BrevantoSDK_SetTunnelEncrypted(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setTunnelEncrypted(enable, callback, context);
}

BrevantoSDK_SettingsResult BrevantoSDK_SetPacketAggregation(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setPacketAggregation(enable, callback, context);
}

BrevantoSDK_SettingsResult BrevantoSDK_SetEnableDefaultRoute(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setEnableDefaultRoute(enable, callback, context);
}

BrevantoSDK_SettingsResult BrevantoSDK_SetHeaderCompression(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setHeaderCompression(enable, callback, context);
}

// Modes other than streaming and redundant are sent as SP, so an unknown number does not lead to
// an error at this level.
BrevantoSDK_SettingsResult BrevantoSDK_SetMode(
    BrevantoSDK* sdk, BrevantoSDK_BondingMode mode,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context) {
  return sdk->client.setMode(mode, callback, context);
}

BrevantoSDK_SettingsResult BrevantoSDK_SetStartupConnect(
    BrevantoSDK* sdk, bool connect, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setStartupConnect(connect, callback, context);
}

// The proxy and share transports are refused as invalid arguments, even though the enum contains
// them. On a client without a websocket that error is reported first.
BrevantoSDK_SettingsResult BrevantoSDK_SetConnectionTransportMode(
    BrevantoSDK* sdk, BrevantoSDK_TransportMode mode,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context) {
  return sdk->client.setConnectionTransportMode(mode, callback, context);
}

BrevantoSDK_SettingsResult BrevantoSDK_SetTcpCca(
    BrevantoSDK* sdk, BrevantoSDK_TcpCca cca,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context) {
  return sdk->client.setTcpCca(cca, callback, context);
}

// Upload comes first here, as in the directional modes and unlike the rate limits. Both are signed
// 32-bit numbers, and the client does not check their range before sending.
BrevantoSDK_SettingsResult BrevantoSDK_SetTargetNumberOfConnections(
    BrevantoSDK* sdk, int32_t upload, int32_t download,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context) {
  return sdk->client.setTargetNumberOfConnections(upload, download, callback, context);
}

// The destinations array may be null; if not, it runs parallel to the ports, with rows of 46
// characters. Entries need a non-zero port and a zero range end, otherwise the whole call is
// refused. Entries after the twentieth are not read.
BrevantoSDK_SettingsResult BrevantoSDK_SetForwardPortsWithDestination(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    const char (*destinations)[46], BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setForwardPortsWithDestination(count, ports, destinations, callback, context);
}

// The array stays the caller's: the client copies the entries into its request during the call. No
// more than 20 subnets are read.
BrevantoSDK_SettingsResult BrevantoSDK_SetDownstreamSubnets(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_Subnet* subnets,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context) {
  return sdk->client.setDownstreamSubnets(count, subnets, callback, context);
}

// A null adapter ID is refused by the client; it does not fall back to the setting for the whole
// tunnel.
BrevantoSDK_SettingsResult BrevantoSDK_SetConnectionEncryption(
    BrevantoSDK* sdk, const char* adapterID, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback, void* context) {
  return sdk->client.setConnectionEncryption(adapterID, enable, callback, context);
}

// The speed is a double in megabits per second, while the adapter rate limits above are whole bits
// per second.
BrevantoSDK_SettingsResult BrevantoSDK_SetOverflowThreshold(
    BrevantoSDK* sdk, double speedMbps, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setOverflowThreshold(speedMbps, callback, context);
}

// Takes the same unit as the plain overflow threshold but is sent as a separate request, so
// setting one does not set the other.
BrevantoSDK_SettingsResult BrevantoSDK_SetPriorityOverflowThreshold(
    BrevantoSDK* sdk, double speedMbps, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setPriorityOverflowThreshold(speedMbps, callback, context);
}

BrevantoSDK_SettingsResult BrevantoSDK_SetMaxRedundantSends(
    BrevantoSDK* sdk, uint32_t count, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setMaxRedundantSends(count, callback, context);
}

// The delay is unsigned, so a negative number from a C caller would arrive as a very large one: -1
// becomes 4294967295 milliseconds.
BrevantoSDK_SettingsResult BrevantoSDK_SetFixedDelay(
    BrevantoSDK* sdk, uint32_t delayMs, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setFixedDelay(delayMs, callback, context);
}

// This and the two functions after it have identical signatures, so only the name of the client
// method tells connect retries, transport retries and rotation minutes apart.
BrevantoSDK_SettingsResult BrevantoSDK_SetMaximumConnectRetry(
    BrevantoSDK* sdk, uint32_t value, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setMaximumConnectRetry(value, callback, context);
}

BrevantoSDK_SettingsResult BrevantoSDK_SetMaximumTransportRetry(
    BrevantoSDK* sdk, uint32_t value, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setMaximumTransportRetry(value, callback, context);
}

// The value is a number of minutes, unlike the fixed delay, which is in milliseconds.
BrevantoSDK_SettingsResult BrevantoSDK_SetTransportRotationMinutes(
    BrevantoSDK* sdk, uint32_t value, BrevantoSDK_Callback<BrevantoSDK_SettingsResult> callback,
    void* context) {
  return sdk->client.setTransportRotationMinutes(value, callback, context);
}

// Directory settings have a result type separate from that of the directory itself, so this
// callback can't be shared with BrevantoSDK_GetDirectory.
BrevantoSDK_DirectorySettingsResult BrevantoSDK_GetDirectorySettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback,
    void* context) {
  return sdk->client.getDirectorySettings(callback, context);
}

BrevantoSDK_DirectorySettingsResult BrevantoSDK_SetESNIEnabled(
    BrevantoSDK* sdk, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback, void* context) {
  return sdk->client.setESNIEnabled(enable, callback, context);
}

// Going back to the default domain is done with the separate reset function, which takes no domain
// text.
BrevantoSDK_DirectorySettingsResult BrevantoSDK_SetDirectoryDomain(
    BrevantoSDK* sdk, const char* domain,
    BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback, void* context) {
  return sdk->client.setDirectoryDomain(domain, callback, context);
}

BrevantoSDK_DirectorySettingsResult BrevantoSDK_ResetDirectoryDomain(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback,
    void* context) {
  return sdk->client.resetDirectoryDomain(callback, context);
}

// The gateway address has its own setter and reset, independent of the directory domain's pair;
// all four report the same directory settings type.
BrevantoSDK_DirectorySettingsResult BrevantoSDK_SetDirectoryGatewayURI(
    BrevantoSDK* sdk, const char* uri,
    BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback, void* context) {
  return sdk->client.setDirectoryGatewayURI(uri, callback, context);
}

BrevantoSDK_DirectorySettingsResult BrevantoSDK_ResetDirectoryGatewayURI(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DirectorySettingsResult> callback,
    void* context) {
  return sdk->client.resetDirectoryGatewayURI(callback, context);
}

// The privacy setters below return this type as well, including the DNS and residential proxy
// ones.
BrevantoSDK_PrivacySettingsResult BrevantoSDK_GetPrivacySettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context) {
  return sdk->client.getPrivacySettings(callback, context);
}

BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetAdvancedIspStats(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context) {
  return sdk->client.setAdvancedIspStats(enable, callback, context);
}

BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetAppAnalytics(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context) {
  return sdk->client.setAppAnalytics(enable, callback, context);
}

// The flag is forwarded without inversion, so true means that the request to disable is turned on.
BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetRequestToDisableDoH(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context) {
  return sdk->client.setRequestToDisableDoH(enable, callback, context);
}

// The client method has the shorter name setDNSServers. Each server is a row of 100 characters,
// twice the width of the domain rows used elsewhere, so the two kinds of array can't be passed for
// each other.
BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetDNSServerAddresses(
    BrevantoSDK* sdk, uint16_t count, const char (*servers)[100],
    BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback, void* context) {
  return sdk->client.setDNSServers(count, servers, callback, context);
}

BrevantoSDK_PrivacySettingsResult BrevantoSDK_SetResidentialProxyEnabled(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_PrivacySettingsResult> callback,
    void* context) {
  return sdk->client.setResidentialProxyEnabled(enable, callback, context);
}

// Live statistics; the historic function below has the same signature and result type but demands
// a callback.
BrevantoSDK_ConnectionStatsResult BrevantoSDK_GetConnectionStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectionStatsResult> callback,
    void* context) {
  return sdk->client.getConnectionStats(callback, context);
}

// A null callback is refused, since the snapshots of the last five minutes arrive one at a time
// through it. The callback must therefore expect several calls for one request, each with the next
// snapshot.
BrevantoSDK_ConnectionStatsResult BrevantoSDK_GetHistoricConnectionStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_ConnectionStatsResult> callback,
    void* context) {
  return sdk->client.getHistoricConnectionStats(callback, context);
}

BrevantoSDK_SessionStatsResult BrevantoSDK_GetSessionStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SessionStatsResult> callback,
    void* context) {
  return sdk->client.getSessionStats(callback, context);
}

BrevantoSDK_StreamingStatsResult BrevantoSDK_GetStreamingStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_StreamingStatsResult> callback,
    void* context) {
  return sdk->client.getStreamingStats(callback, context);
}

// The result describes a disconnect event and has its own type, separate from the state result
// that BrevantoSDK_Disconnect returns.
BrevantoSDK_DisconnectEventResult BrevantoSDK_GetLastDisconnectEvent(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DisconnectEventResult> callback,
    void* context) {
  return sdk->client.getLastDisconnectEvent(callback, context);
}

BrevantoSDK_SystemDataResult BrevantoSDK_GetSystemData(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SystemDataResult> callback, void* context) {
  return sdk->client.getSystemData(callback, context);
}

BrevantoSDK_CaptivePortalCheckResult BrevantoSDK_CheckForCaptivePortals(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_CaptivePortalCheckResult> callback,
    void* context) {
  return sdk->client.checkForCaptivePortals(callback, context);
}

// The flag comes before the adapter ID here, whereas BrevantoSDK_SetConnectionEncryption takes the
// ID first.
BrevantoSDK_CaptivePortalLoginResult BrevantoSDK_SetCaptivePortalLoginMode(
    BrevantoSDK* sdk, bool enable, const char* adapterID,
    BrevantoSDK_Callback<BrevantoSDK_CaptivePortalLoginResult> callback, void* context) {
  return sdk->client.setCaptivePortalLoginMode(enable, adapterID, callback, context);
}

// The local proxy setters below share this result type. Their lists have the same element types as
// the firewall and streaming lists, so only the function name decides which list is changed.
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_GetLocalProxySettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback,
    void* context) {
  return sdk->client.getLocalProxySettings(callback, context);
}

BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyEnabled(
    BrevantoSDK* sdk, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context) {
  return sdk->client.setLocalProxyEnabled(enable, callback, context);
}

// The switch for the watchlists as a whole; the function that takes a title, further down,
// addresses a single one.
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyGlobalDomainWatchlistEnable(
    BrevantoSDK* sdk, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context) {
  return sdk->client.setLocalProxyGlobalDomainWatchlistEnable(enable, callback, context);
}

// The domains form one block of rows, 50 characters each, so domain number 3, counted from 0,
// starts at byte 150. An array of char pointers has a different layout and can't be used.
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyDomains(
    BrevantoSDK* sdk, uint16_t count, const char (*domains)[50],
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context) {
  return sdk->client.setLocalProxyDomains(count, domains, callback, context);
}

// The addresses are binary in_addr structures, not text. The count is in elements, not bytes.
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyIPv4(
    BrevantoSDK* sdk, uint16_t count, const struct in_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context) {
  return sdk->client.setLocalProxyIPv4(count, addresses, callback, context);
}

BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyIPv6(
    BrevantoSDK* sdk, uint16_t count, const struct in6_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context) {
  return sdk->client.setLocalProxyIPv6(count, addresses, callback, context);
}

// Takes the port pair struct that the forwarding function also uses, but goes to a client method
// of its own.
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context) {
  return sdk->client.setLocalProxyPorts(count, ports, callback, context);
}

// The title selects the watchlist, so it comes before the flag, as IDs do in the adapter
// functions.
BrevantoSDK_LocalProxySettingsResult BrevantoSDK_SetLocalProxyDomainWatchlistEnable(
    BrevantoSDK* sdk, const char* title, bool enable,
    BrevantoSDK_Callback<BrevantoSDK_LocalProxySettingsResult> callback, void* context) {
  return sdk->client.setLocalProxyDomainWatchlistEnable(title, enable, callback, context);
}

// The firewall mode and its lists are set by separate calls, and each of those reports the same
// firewall settings type.
BrevantoSDK_FirewallSettingsResult BrevantoSDK_GetFirewallSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback,
    void* context) {
  return sdk->client.getFirewallSettings(callback, context);
}

BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallMode(
    BrevantoSDK* sdk, BrevantoSDK_FirewallMode mode,
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context) {
  return sdk->client.setFirewallMode(mode, callback, context);
}

// The count is 16 bits wide, so a C caller's larger number is reduced without an error: 70000
// arrives as 4464.
BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallDomains(
    BrevantoSDK* sdk, uint16_t count, const char (*domains)[50],
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context) {
  return sdk->client.setFirewallDomains(count, domains, callback, context);
}

BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallIPv4(
    BrevantoSDK* sdk, uint16_t count, const struct in_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context) {
  return sdk->client.setFirewallIPv4(count, addresses, callback, context);
}

// IPv6 addresses have their own function because the element size differs from IPv4, and with it
// the step through the array.
BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallIPv6(
    BrevantoSDK* sdk, uint16_t count, const struct in6_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context) {
  return sdk->client.setFirewallIPv6(count, addresses, callback, context);
}

BrevantoSDK_FirewallSettingsResult BrevantoSDK_SetFirewallPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_Callback<BrevantoSDK_FirewallSettingsResult> callback, void* context) {
  return sdk->client.setFirewallPorts(count, ports, callback, context);
}

// The initialisation on its own. BrevantoSDK_StartSafeBrowsing makes this same client call after
// first switching safe browsing on.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_InitSafeBrowsing(
    BrevantoSDK* sdk, const char* config,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context) {
  return sdk->client.initSafeBrowsing(config, callback, context);
}

// Hands over a configuration string through a different client method than the initialisation
// does, so the two are not interchangeable even though their parameters match.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingConfig(
    BrevantoSDK* sdk, const char* config,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context) {
  return sdk->client.setSafeBrowsingConfig(config, callback, context);
}

// Only passes on the flag; the start and stop functions pair it with an initialisation.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingEnabled(
    BrevantoSDK* sdk, bool enable, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback,
    void* context) {
  return sdk->client.setSafeBrowsingEnabled(enable, callback, context);
}

BrevantoSDK_SafeBrowsingResult BrevantoSDK_GetSafeBrowsing(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback,
    void* context) {
  return sdk->client.getSafeBrowsing(callback, context);
}

BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingLogLevel(
    BrevantoSDK* sdk, BrevantoSDK_SafeBrowsingLogLevel level,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context) {
  return sdk->client.setSafeBrowsingLogLevel(level, callback, context);
}

// A token for safe browsing alone, separate from the one given to BrevantoSDK_RefreshOAuthToken,
// which returns a state result.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_RefreshSafeBrowsingToken(
    BrevantoSDK* sdk, const char* token,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context) {
  return sdk->client.refreshSafeBrowsingToken(token, callback, context);
}

// The flag and the interval travel together, so an interval has to be supplied even when automatic
// reports are being switched off.
BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingAutoReport(
    BrevantoSDK* sdk, bool enable, uint32_t interval,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context) {
  return sdk->client.setSafeBrowsingAutoReport(enable, interval, callback, context);
}

BrevantoSDK_SafeBrowsingResult BrevantoSDK_SetSafeBrowsingSafeNetworkOverride(
    BrevantoSDK* sdk, BrevantoSDK_SafeBrowsingSafeNetworkOverride networkOverride,
    BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingResult> callback, void* context) {
  return sdk->client.setSafeBrowsingSafeNetworkOverride(networkOverride, callback, context);
}

// Statistics have their own result type, so the callback used for the safe browsing settings does
// not fit here.
BrevantoSDK_SafeBrowsingStatsResult BrevantoSDK_GetSafeBrowsingStats(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingStatsResult> callback,
    void* context) {
  return sdk->client.getSafeBrowsingStats(callback, context);
}

// Asks for no change and only passes a callback to the client, so the context must stay valid for
// as long as that callback may be called.
BrevantoSDK_SafeBrowsingErrorResult BrevantoSDK_ListenForSafeBrowsingError(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingErrorResult> callback,
    void* context) {
  return sdk->client.listenForSafeBrowsingError(callback, context);
}

// Separate from the error listener above: blocks and errors have different result types and need
// one registration each.
BrevantoSDK_SafeBrowsingBlockResult BrevantoSDK_ListenForSafeBrowsingBlock(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SafeBrowsingBlockResult> callback,
    void* context) {
  return sdk->client.listenForSafeBrowsingBlock(callback, context);
}

BrevantoSDK_LogSettingsResult BrevantoSDK_GetLogSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_LogSettingsResult> callback, void* context) {
  return sdk->client.getLogSettings(callback, context);
}

// The settings struct is passed by value, so the caller's copy may change or go away after the
// call.
BrevantoSDK_LogSettingsResult BrevantoSDK_SetDaemonLogSettings(
    BrevantoSDK* sdk, BrevantoSDK_DaemonLogSettings settings,
    BrevantoSDK_Callback<BrevantoSDK_LogSettingsResult> callback, void* context) {
  return sdk->client.setDaemonLogSettings(settings, callback, context);
}

// Three C strings in a row, which the compiler can't tell apart: the email address, then the
// message, then the file path.
BrevantoSDK_LogReportResult BrevantoSDK_SendLogReport(
    BrevantoSDK* sdk, const char* email, const char* message, const char* filePath,
    BrevantoSDK_Callback<BrevantoSDK_LogReportResult> callback, void* context) {
  return sdk->client.sendLogReport(email, message, filePath, callback, context);
}

// The four streaming setters below give back the full streaming settings through this same type,
// not just the list that was changed.
BrevantoSDK_StreamingSettingsResult BrevantoSDK_GetStreamingSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback,
    void* context) {
  return sdk->client.getStreamingSettings(callback, context);
}

// The client refuses a missing list before it builds a request; the rows are 50 characters wide.
BrevantoSDK_StreamingSettingsResult BrevantoSDK_SetStreamingDomains(
    BrevantoSDK* sdk, uint16_t count, const char (*domains)[50],
    BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback, void* context) {
  return sdk->client.setStreamingDomains(count, domains, callback, context);
}

BrevantoSDK_StreamingSettingsResult BrevantoSDK_SetStreamingIPv4(
    BrevantoSDK* sdk, uint16_t count, const struct in_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback, void* context) {
  return sdk->client.setStreamingIPv4(count, addresses, callback, context);
}

BrevantoSDK_StreamingSettingsResult BrevantoSDK_SetStreamingIPv6(
    BrevantoSDK* sdk, uint16_t count, const struct in6_addr* addresses,
    BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback, void* context) {
  return sdk->client.setStreamingIPv6(count, addresses, callback, context);
}

// Port ranges are not refused on this path, in contrast to the forwarding function, which accepts
// single ports only.
BrevantoSDK_StreamingSettingsResult BrevantoSDK_SetStreamingPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_Callback<BrevantoSDK_StreamingSettingsResult> callback, void* context) {
  return sdk->client.setStreamingPorts(count, ports, callback, context);
}

// Delivers the stored list of results, while the two start functions below keep only the newest
// one.
BrevantoSDK_SpeedTestResult BrevantoSDK_GetSpeedTestResults(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_SpeedTestResult> callback, void* context) {
  return sdk->client.getSpeedTestResults(callback, context);
}

// A null guid is allowed here and means that no adapter is named in the request. The client sets a
// limit of 60 seconds for the call.
BrevantoSDK_SpeedTestResult BrevantoSDK_StartSpeedTest(
    BrevantoSDK* sdk, const char* guid, BrevantoSDK_Callback<BrevantoSDK_SpeedTestResult> callback,
    void* context) {
  return sdk->client.startSpeedTest(guid, callback, context);
}

// Follows the same rules for the guid as the speed test, with a limit of 200 seconds, so a
// caller's own waiting time should not be shared between the two.
BrevantoSDK_SpeedTestResult BrevantoSDK_StartStreamTest(
    BrevantoSDK* sdk, const char* guid, BrevantoSDK_Callback<BrevantoSDK_SpeedTestResult> callback,
    void* context) {
  return sdk->client.startStreamTest(guid, callback, context);
}

// The fixed-delay and residential proxy lists below answer with this type, although related on-off
// and delay settings belong to the privacy and connection settings.
BrevantoSDK_TrafficRulesResult BrevantoSDK_GetTrafficRules(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback,
    void* context) {
  return sdk->client.getTrafficRules(callback, context);
}

// The change method comes after the list and tells the client how to apply it; the streaming,
// proxy and firewall lists have no such argument.
BrevantoSDK_TrafficRulesResult BrevantoSDK_SetFixedDelayDomains(
    BrevantoSDK* sdk, uint16_t count, const char (*domains)[50],
    BrevantoSDK_TrafficRuleChangeMethod method,
    BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback, void* context) {
  return sdk->client.setFixedDelayDomains(count, domains, method, callback, context);
}

// These addresses are text in rows of 46 characters, unlike the binary address structures of the
// streaming, proxy and firewall functions.
BrevantoSDK_TrafficRulesResult BrevantoSDK_SetFixedDelayIPs(
    BrevantoSDK* sdk, uint16_t count, const char (*addresses)[46],
    BrevantoSDK_TrafficRuleChangeMethod method,
    BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback, void* context) {
  return sdk->client.setFixedDelayIPs(count, addresses, method, callback, context);
}

BrevantoSDK_TrafficRulesResult BrevantoSDK_SetFixedDelayPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_TrafficRuleChangeMethod method,
    BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback, void* context) {
  return sdk->client.setFixedDelayPorts(count, ports, method, callback, context);
}

// Changes a traffic rule; switching the residential proxy itself on or off is done by
// BrevantoSDK_SetResidentialProxyEnabled, which reports privacy settings.
BrevantoSDK_TrafficRulesResult BrevantoSDK_SetResidentialProxyPorts(
    BrevantoSDK* sdk, uint16_t count, const BrevantoSDK_ProtocolPortPair* ports,
    BrevantoSDK_TrafficRuleChangeMethod method,
    BrevantoSDK_Callback<BrevantoSDK_TrafficRulesResult> callback, void* context) {
  return sdk->client.setResidentialProxyPorts(count, ports, method, callback, context);
}

BrevantoSDK_DSCPSettingsResult BrevantoSDK_GetDSCPSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_DSCPSettingsResult> callback,
    void* context) {
  return sdk->client.getDSCPSettings(callback, context);
}

// The count is only 8 bits wide, so at most 255 queues can be given, and 300 from a C caller would
// arrive as 44.
BrevantoSDK_DSCPSettingsResult BrevantoSDK_SetDSCPQueues(
    BrevantoSDK* sdk, uint8_t count, const BrevantoSDK_DSCPQueue* queues,
    BrevantoSDK_Callback<BrevantoSDK_DSCPSettingsResult> callback, void* context) {
  return sdk->client.setDSCPQueues(count, queues, callback, context);
}

// The tags are single bytes, so here the count equals the size of the array in bytes.
BrevantoSDK_DSCPSettingsResult BrevantoSDK_SetDSCPMonitoringTags(
    BrevantoSDK* sdk, uint8_t count, const uint8_t* tags,
    BrevantoSDK_Callback<BrevantoSDK_DSCPSettingsResult> callback, void* context) {
  return sdk->client.setDSCPMonitoringTags(count, tags, callback, context);
}

// Client and host roles are switched separately below, and both switches report through this one
// settings type.
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_GetNetworkSharingSettings(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback,
    void* context) {
  return sdk->client.getNetworkSharingSettings(callback, context);
}

BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingClientEnabled(
    BrevantoSDK* sdk, bool enabled,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context) {
  return sdk->client.setNetworkSharingClientEnabled(enabled, callback, context);
}

BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingHostEnabled(
    BrevantoSDK* sdk, bool enabled,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context) {
  return sdk->client.setNetworkSharingHostEnabled(enabled, callback, context);
}

// The limit is an unsigned 64-bit number, whereas the adapter rate limits are signed, so a
// negative value can't be expressed here.
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingHostTunnelRateLimit(
    BrevantoSDK* sdk, uint64_t rateLimit,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context) {
  return sdk->client.setNetworkSharingHostTunnelRateLimit(rateLimit, callback, context);
}

BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingDisplayName(
    BrevantoSDK* sdk, const char* name,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context) {
  return sdk->client.setNetworkSharingDisplayName(name, callback, context);
}

// The pair-request and auto-pair behaviours are different enum types, so a C++ caller can't pass
// one to the other's function without a cast.
BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingPairRequestBehavior(
    BrevantoSDK* sdk, BrevantoSDK_NetworkSharingPairRequestBehavior behavior,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context) {
  return sdk->client.setNetworkSharingPairRequestBehavior(behavior, callback, context);
}

BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingAutoPairBehavior(
    BrevantoSDK* sdk, BrevantoSDK_NetworkSharingAutoPairBehavior behavior,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context) {
  return sdk->client.setNetworkSharingAutoPairBehavior(behavior, callback, context);
}

BrevantoSDK_NetworkSharingSettingsResult BrevantoSDK_SetNetworkSharingAlwaysOnDiscovery(
    BrevantoSDK* sdk, bool enabled,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingSettingsResult> callback, void* context) {
  return sdk->client.setNetworkSharingAlwaysOnDiscovery(enabled, callback, context);
}

// Starting discovery and reading it are separate calls with the same result type, so one callback
// can be used for both.
BrevantoSDK_NetworkSharingDiscoveryResult BrevantoSDK_StartNetworkSharingDiscovery(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingDiscoveryResult> callback,
    void* context) {
  return sdk->client.startNetworkSharingDiscovery(callback, context);
}

BrevantoSDK_NetworkSharingDiscoveryResult BrevantoSDK_GetNetworkSharingDiscovery(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingDiscoveryResult> callback,
    void* context) {
  return sdk->client.getNetworkSharingDiscovery(callback, context);
}

// Identifies the other side by a connect code; the reconnect function below takes a uuid instead.
// Both are plain strings, so the compiler won't catch one passed for the other.
BrevantoSDK_NetworkSharingConnectionResult BrevantoSDK_ConnectToNetworkShareViaConnectCode(
    BrevantoSDK* sdk, const char* code,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingConnectionResult> callback, void* context) {
  return sdk->client.connectToNetworkShareViaConnectCode(code, callback, context);
}

BrevantoSDK_NetworkSharingConnectionResult BrevantoSDK_ReconnectToNetworkShare(
    BrevantoSDK* sdk, const char* uuid,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingConnectionResult> callback, void* context) {
  return sdk->client.reconnectToNetworkShare(uuid, callback, context);
}

// Reports with the type that the two connect functions return, so the outcome of connecting and
// later status changes can go to one callback.
BrevantoSDK_NetworkSharingConnectionResult BrevantoSDK_ListenForNetworkSharePeerStatusChange(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingConnectionResult> callback,
    void* context) {
  return sdk->client.listenForNetworkSharePeerStatusChange(callback, context);
}

// The per-peer permissions that follow also answer with this type.
BrevantoSDK_NetworkSharingAvailableSharesResult BrevantoSDK_GetNetworkSharesAvailable(
    BrevantoSDK* sdk,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context) {
  return sdk->client.getNetworkSharesAvailable(callback, context);
}

// The three peer setters have identical signatures; reconnecting, acting as host and acting as
// client are told apart only by the client method that each one names.
BrevantoSDK_NetworkSharingAvailableSharesResult BrevantoSDK_SetNetworkSharingPeerAutoReconnect(
    BrevantoSDK* sdk, const char* uuid, bool allow,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context) {
  return sdk->client.setNetworkSharingPeerAutoReconnect(uuid, allow, callback, context);
}

BrevantoSDK_NetworkSharingAvailableSharesResult BrevantoSDK_SetNetworkSharingPeerAllowAsHost(
    BrevantoSDK* sdk, const char* uuid, bool allow,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context) {
  return sdk->client.setNetworkSharingPeerAllowAsHost(uuid, allow, callback, context);
}

BrevantoSDK_NetworkSharingAvailableSharesResult BrevantoSDK_SetNetworkSharingPeerAllowAsClient(
    BrevantoSDK* sdk, const char* uuid, bool allow,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingAvailableSharesResult> callback, void* context) {
  return sdk->client.setNetworkSharingPeerAllowAsClient(uuid, allow, callback, context);
}

// Works on the uuid of one peer. The pair functions below share this result type, so a callback
// used for several of them can't tell from the type which one it is answering.
BrevantoSDK_NetworkSharingPairResult BrevantoSDK_UnpairNetworkSharingPeer(
    BrevantoSDK* sdk, const char* uuid,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback, void* context) {
  return sdk->client.unpairNetworkSharingPeer(uuid, callback, context);
}

BrevantoSDK_NetworkSharingPairResult BrevantoSDK_RequestNetworkSharingPair(
    BrevantoSDK* sdk, const char* uuid,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback, void* context) {
  return sdk->client.requestNetworkSharingPair(uuid, callback, context);
}

// The flag carries the decision, so refusing a pairing goes through this function too, with false.
BrevantoSDK_NetworkSharingPairResult BrevantoSDK_AllowNetworkSharingPair(
    BrevantoSDK* sdk, const char* uuid, bool allow,
    BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback, void* context) {
  return sdk->client.allowNetworkSharingPair(uuid, allow, callback, context);
}

// Registers for incoming requests; the answer to one is given with
// BrevantoSDK_AllowNetworkSharingPair.
BrevantoSDK_NetworkSharingPairResult BrevantoSDK_ListenForNetworkSharePairRequest(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback,
    void* context) {
  return sdk->client.listenForNetworkSharePairRequest(callback, context);
}

// Has the same signature as the pair-request listener above, so use different callbacks or
// contexts if the two kinds of news must be told apart.
BrevantoSDK_NetworkSharingPairResult BrevantoSDK_ListenForNetworkShareNewPeerAvailable(
    BrevantoSDK* sdk, BrevantoSDK_Callback<BrevantoSDK_NetworkSharingPairResult> callback,
    void* context) {
  return sdk->client.listenForNetworkShareNewPeerAvailable(callback, context);
}

}  // extern "C"
