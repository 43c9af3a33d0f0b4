// The live-video service: pulling an RTSP stream. Failed answers come in the code form.
#include "apiclient/call.h"
#include "live/live.grpc.pb.h"

namespace apiclient {

std::string Client::RtspPull(const Context& ctx, const std::string& projectId, const JsonArg& createData) {
  call::CheckPresent(createData, "插入数据为空");
  auto stub = call::Stub(*LiveClient, &live::Client::GetLiveServiceClient);
  ::api::CreateRequest req;
  req.set_data(call::EncodeData(createData, call::kCreateData));
  // The answer is text for the caller, not JSON to decode.
  auto resp = call::Finish(*stub, &::live::LiveService::Stub::Create, call::ProjectContext(ctx, projectId), req,
                           call::FailForm::kCode, nullptr);
  return std::move(*resp.mutable_result());
}

}  // namespace apiclient
