// The flow service sub-client (registry name "flow"): the typed stubs of the schema `flow`.
#pragma once

#include <memory>

#include "flow/flow.grpc.pb.h"
#include "apiclient/subclient/subclient.h"

namespace apiclient::flow {

using FlowTaskServiceClient = conn::ServiceClient<::flow::FlowTaskService>;
using FlowServiceClient = conn::ServiceClient<::flow::FlowService>;
using FlowTriggerRecordServiceClient = conn::ServiceClient<::flow::FlowTriggerRecordService>;

inline constexpr char kRegistryName[] = "flow";

class Client : public subclient::Client<kRegistryName, ::flow::FlowTaskService, ::flow::FlowService, ::flow::FlowTriggerRecordService> {
 public:
  using subclient::Client<kRegistryName, ::flow::FlowTaskService, ::flow::FlowService, ::flow::FlowTriggerRecordService>::Client;

  std::shared_ptr<FlowTaskServiceClient> GetFlowTaskServiceClient() { return Get<::flow::FlowTaskService>(); }
  std::shared_ptr<FlowServiceClient> GetFlowServiceClient() { return Get<::flow::FlowService>(); }
  std::shared_ptr<FlowTriggerRecordServiceClient> GetFlowTriggerRecordServiceClient() { return Get<::flow::FlowTriggerRecordService>(); }
};

// NewClient(cfg, registry, cred, httpCred): stores them and makes no connection.
inline constexpr auto NewClient = subclient::New<Client>;

}  // namespace apiclient::flow
