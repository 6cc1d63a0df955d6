// Statistics payloads the size a busy client sees, shared by the client benchmarks: the
// connection statistics of 8 connections and 6 adapters with provider statistics.

#ifndef BENCH_CLIENT_PAYLOADS_H_
#define BENCH_CLIENT_PAYLOADS_H_

#include <json/value.h>

#include <string>

namespace bench_payloads {

inline Json::Value ConnectionStatsPayload() {
  Json::Value connections(Json::arrayValue);
  for (int i = 0; i < 8; ++i) {
    Json::Value connection(Json::objectValue);
    connection["cnnct"] = true;
    connection["guid"] = "5f2b8c1e-4d3a-4b7e-9c21-0a6d" + std::to_string(100000 + i);
    connection["bInF"] = 12000 + i;
    connection["bInFL"] = 262144;
    connection["ltMs"] = 23 + i;
    connection["localIp"] = "192.168.1." + std::to_string(20 + i);
    connection["lsR"] = 0.0125;
    connection["lsS"] = 0.004;
    connection["privateIp"] = "10.8.0." + std::to_string(2 + i);
    connection["protocol"] = i % 2 ? "tcp" : "udp";
    connection["numConns"] = 4;
    connection["remoteIp"] = "203.0.113." + std::to_string(9 + i);
    connection["zzz"] = false;
    connection["totBps"] = Json::Int64(95000000 + i);
    connection["key"] = "en" + std::to_string(i) + "-" + connection["protocol"].asString();
    connection["sndBps"] = Json::Int64(15000000 + i);
    connection["rcvBps"] = Json::Int64(80000000 + i);
    connection["sndEstMbps"] = 21.5;
    connection["rcvEstMbps"] = 118.25;
    connection["jtms"] = 3;
    connection["mos"] = 4;
    connection["sndBytes"] = Json::UInt64(81234567890ull + i);
    connection["rcvBytes"] = Json::UInt64(912345678901ull + i);
    connection["bondFilter"] = false;
    connection["slowConn"] = false;
    connection["poorConn"] = i == 7;
    connections.append(connection);
  }
  Json::Value payload(Json::objectValue);
  payload["connections"] = connections;
  return payload;
}

// The adapters as the engine lists them in "report_networks".
inline Json::Value AdapterList() {
  static const char* const kTypes[] = {"Wi-Fi", "Ethernet", "Cellular", "Bluetooth", "Ethernet", "Cellular"};
  Json::Value adapters(Json::arrayValue);
  for (int i = 0; i < 6; ++i) {
    Json::Value adapter(Json::objectValue);
    adapter["guid"] = "{8E3B0C4A-1F2D-4C5E-9A7B-" + std::to_string(100000000000 + i) + "}";
    adapter["connectionState"] = 2;
    adapter["offline"] = false;
    adapter["type"] = kTypes[i];
    adapter["priority"] = i == 5 ? 2 : 0;
    adapter["ssid"] = i == 0 ? "Home Network 5G" : "";
    adapter["bssid"] = i == 0 ? "a4:2b:b0:c1:d2:e3" : "";
    adapter["rateLimit"]["uploadBps"] = 0;
    adapter["rateLimit"]["downloadBps"] = 0;
    Json::Value& limits = adapter["limits"];
    limits["max"] = Json::Int64(50000000000);
    limits["resetDay"] = 1;
    limits["maxDaily"] = Json::Int64(2000000000);
    limits["boostDaily"] = 0;
    limits["overlimitRate"] = -1;
    limits["usageDaily"] = Json::Int64(123456789 + i);
    limits["usage"] = Json::Int64(9876543210 + i);
    adapter["workingPriority"] = i == 5 ? 2 : 0;
    adapter["isp"] = "Example Telecom " + std::to_string(i);
    adapter["ispType"] = i >= 2 ? "cellular" : "broadband";
    Json::Value& isp = adapter["isp_stats"];
    isp["asn"] = 64500 + i;
    isp["org"] = "Example Telecom AS" + std::to_string(64500 + i);
    isp["country"] = "DE";
    isp["city"] = "Berlin";
    isp["lat"] = 52.52;
    isp["lon"] = 13.405;
    isp["median_rtt_ms"] = 24.5;
    isp["median_down_mbps"] = 180.25;
    isp["median_up_mbps"] = 40.5;
    isp["samples"] = 1440;
    adapters.append(adapter);
  }
  return adapters;
}

}  // namespace bench_payloads

#endif  // BENCH_CLIENT_PAYLOADS_H_
