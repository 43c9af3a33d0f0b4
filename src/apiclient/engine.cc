// The flow engine: starting a flow, resuming or failing one element of a job. Its answers carry no
// status, so only the call itself can fail, always as "流程执行错误,<call error>"; the project goes
// into the metadata exactly as given, an empty one included.
#include "apiclient/apicontext/apicontext.h"
#include "apiclient/call.h"
#include "engine/engine.grpc.pb.h"

namespace apiclient {

namespace {

using ::engine::EngineService;
constexpr std::string_view kFlowFailure = "流程执行错误,";

std::string EncodeVariables(const JsonArg& variables) { return call::EncodeWithCause(variables, "序列化变量错误,"); }

std::shared_ptr<engine::EngineServiceClient> EngineStub(engine::Client& sub) {
  return call::Stub(sub, &engine::Client::GetDataServiceClient);
}

Context EngineContext(const Context& ctx, const std::string& projectId) {
  return apicontext::GetGrpcContext(ctx, {{"x-request-project", projectId}});
}

}  // namespace

::engine::RunResponse Client::Run(const Context& ctx, const std::string& projectId, const std::string& flowConfig,
                                  const std::string& elementB, const JsonArg& variables) {
  std::string vars = EncodeVariables(variables);
  auto stub = EngineStub(*FlowEngineClient);
  ::engine::RunRequest req;
  req.set_projectid(projectId);
  req.set_config(flowConfig);
  req.set_element(elementB);
  req.set_variables(std::move(vars));
  auto answer = call::Invoke(*stub, &EngineService::Stub::Run, EngineContext(ctx, projectId), req, kFlowFailure);
  ::engine::RunResponse out;
  out.set_job(answer.job());
  return out;
}

void Client::Resume(const Context& ctx, const std::string& projectId, const std::string& jobId,
                    const std::string& elementId, const JsonArg& variables) {
  std::string vars = EncodeVariables(variables);
  auto stub = EngineStub(*FlowEngineClient);
  ::engine::ResumeRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_variables(std::move(vars));
  call::Invoke(*stub, &EngineService::Stub::Resume, EngineContext(ctx, projectId), req, kFlowFailure);
}

void Client::Fail(const Context& ctx, const std::string& projectId, const std::string& jobId,
                  const std::string& elementId, const std::string& errMessage) {
  auto stub = EngineStub(*FlowEngineClient);
  ::engine::FailRequest req;
  req.set_projectid(projectId);
  req.set_jobid(jobId);
  req.set_elementid(elementId);
  req.set_errormessage(errMessage);
  call::Invoke(*stub, &EngineService::Stub::Fail, EngineContext(ctx, projectId), req, kFlowFailure);
}

}  // namespace apiclient
