// Compiles every member package once, so that a mistake in the pattern shows at library build time.
#include "apiclient/subclient/core.h"
#include "apiclient/subclient/dataservice.h"
#include "apiclient/subclient/driver.h"
#include "apiclient/subclient/engine.h"
#include "apiclient/subclient/flow.h"
#include "apiclient/subclient/live.h"
#include "apiclient/subclient/report.h"
#include "apiclient/subclient/spm.h"
#include "apiclient/subclient/warning.h"

namespace apiclient::subclient {

template class Client<spm::kRegistryName, ::spm::ProjectService, ::spm::UserService, ::spm::SettingService>;

}  // namespace apiclient::subclient
