// The record a service instance keeps in the etcd service registry, under
// "<namespace>/<name>/<id>" (namespace "/microservices"), as JSON
// {"id", "name", "version", "metadata", "endpoints"}. Written by the runner's registration and
// read by the platform API client's discovery.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "kit/json/fields.h"

namespace kit::etcd {

struct ServiceInstance {
  std::string ID;
  std::string Name;
  std::string Version;
  std::map<std::string, std::string> Metadata;
  std::vector<std::string> Endpoints;  // URLs: "http://10.0.0.5:8080", "grpc://10.0.0.5:9090"

  KIT_FIELDS(ServiceInstance,
             KIT_FIELD(ID, "id"),
             KIT_FIELD(Name, "name"),
             KIT_FIELD(Version, "version"),
             KIT_FIELD(Metadata, "metadata"),
             KIT_FIELD(Endpoints, "endpoints"))
};

}  // namespace kit::etcd
