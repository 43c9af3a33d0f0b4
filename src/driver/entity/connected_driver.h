// One connected driver as users see it in the driver list.
#pragma once

#include <string>

#include "kit/json/fields.h"

namespace drvsvc::entity {

struct Driver {
  std::string Id;    // the driver type the service declared
  std::string Name;  // its display name; may be empty

  KIT_FIELDS(Driver,
             KIT_FIELD(Id, "id"),
             KIT_FIELD(Name, "name"))

  friend bool operator==(const Driver&, const Driver&) = default;
};

}  // namespace drvsvc::entity
