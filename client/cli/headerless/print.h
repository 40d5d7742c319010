// What "stats" and the "show" commands print for a reply, apart from the
// calls that fetch it.
#pragma once

#include <ostream>
#include <string>

#include <google/protobuf/repeated_ptr_field.h>

#include "client/proto/cli.pb.h"
#include "corelib/base/err.h"

namespace client::cli::headerless {

// Unix seconds of a tunnel that is not connected (the zero time).
inline constexpr int64_t kNotConnected = -62135596800;

void printStats(std::ostream& out, const Stats& stats);

// "show config": the parts chosen by the seven switches, in a fixed order;
// all of them when none is set. fileConfig may be null.
struct InfoParts {
  bool version = false, status = false, managerAddr = false, username = false, network = false,
       serviceNode = false, file = false;
  bool none() const { return !(version || status || managerAddr || username || network || serviceNode || file); }
};
void printInfo(std::ostream& out, const InfoRes& info, const File::Config* fileConfig, InfoParts parts);
void printStatus(std::ostream& out, InfoRes::Status status);
void printManagerAddress(std::ostream& out, const std::string& managerAddr, bool managerTls);
void printUsername(std::ostream& out, const std::string& username);
void printNetwork(std::ostream& out, const std::string& selectedNetworkName);
void printServiceNode(std::ostream& out, const std::string& selectedServiceNodeName, bool autoSelected);
void printFileConfig(std::ostream& out, const File::Config* fileConfig);

void printAccount(std::ostream& out, const InfoRes& info, const User::Info& user);
void printSpaces(std::ostream& out, const google::protobuf::RepeatedPtrField<Space::Summary>& spaces);
void printNetworks(std::ostream& out, const google::protobuf::RepeatedPtrField<NetworkServiceNode::Info>& list);
// The nodes of the network named exactly name; "network not found" if none.
corelib::Result<void> printNodes(std::ostream& out,
                                 const google::protobuf::RepeatedPtrField<NetworkServiceNode::Info>& list,
                                 const std::string& name);

}  // namespace client::cli::headerless
