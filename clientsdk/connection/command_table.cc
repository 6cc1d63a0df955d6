/*
 * Encodes three records as JSON objects with members of their own; CommandSender reaches them
 * through the overloaded wire(), chosen by argument type. The member names go out as written here,
 * so renaming a C++ field must not change them.
 */
#include "clientsdk/connection/command_table.h"

namespace brevanto::client::commands {

Json::Value wire(const Subnet& subnet) {
  Json::Value object(Json::objectValue);
  object["address"] = subnet.ipAddress;
  object["prefix_length"] = Json::UInt(subnet.prefixLength);
  return object;
}

Json::Value wire(const ForwardedPort& port) {
  Json::Value object(Json::objectValue);
  object[kProtoKey] = wire(port.portProtocol);
  object[kPortKey] = Json::Int64(port.port);
  return object;
}

Json::Value wire(const DaemonLogSettings& settings) {
  Json::Value object(Json::objectValue);
  object["file_size"] = Json::Int64(settings.fileSize);
  object["files_per_daemon"] = Json::Int64(settings.filesPerDaemon);
  object["total_files"] = Json::Int64(settings.totalFiles);
  object["log_level"] = wire(settings.logLevel);
  return object;
}

}  // namespace brevanto::client::commands
