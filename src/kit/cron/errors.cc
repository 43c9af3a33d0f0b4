#include "kit/cron/errors.h"

#include "kit/errors/errors.h"

namespace kit::cron {

// A bad expression is the caller's input: a bad request, with the parser's text as message.
void ThrowParseError(std::string text) { throw errors::New400Response(400, "%s", text); }

}  // namespace kit::cron
