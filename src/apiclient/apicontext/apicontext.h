// gRPC request metadata carried in our Context.
//
// gRPC's own incoming metadata is read-only, so the server copies it into the call's Context
// (NewIncomingContext) and the handlers read it from there; a middleware that replaces the
// caller's identity derives a child with other metadata (GetGrpcInContext). Outgoing metadata
// (GetGrpcContext) is what the client side copies into each call it makes.
//
// Keys are lower case, one value per key (the first one received).
#pragma once

#include <map>
#include <optional>
#include <string>

#include "kit/contextx/context.h"
#include "kit/contextx/values.h"

namespace apiclient::apicontext {

using kit::contextx::Context;
using kit::contextx::Metadata;

// A child whose outgoing gRPC metadata is exactly md, keys lower-cased; metadata the parent
// carried for outgoing calls is not kept.
Context GetGrpcContext(const Context& ctx, const std::map<std::string, std::string>& md);

// A child whose incoming gRPC metadata is exactly md, keys lower-cased; every other incoming key
// of the parent reads as absent in the child.
Context GetGrpcInContext(const Context& ctx, const std::map<std::string, std::string>& md);

// The incoming metadata of a call as the server received it (keys lower case, first values).
// Marks the context as made by the gRPC server even when md is empty.
Context NewIncomingContext(const Context& ctx, Metadata md);

// The incoming metadata, or none when the context was not made for an incoming gRPC call.
std::optional<Metadata> FromIncomingContext(const Context& ctx);

// A map with its keys lower-cased; of two keys that differ only in case the first (in the
// map's order) wins.
Metadata LowerKeys(const std::map<std::string, std::string>& md);

}  // namespace apiclient::apicontext
